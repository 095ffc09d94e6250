// The benchmarks' entry point. The computer-use executor starts its own
// executable as the worker, so this program plays the service executable's
// worker role when started with that switch; otherwise it runs the
// benchmarks as Google Benchmark's own entry point does.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent_loop/process_entry.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == ostrel::service::kCuaWorkerSwitch) {
    const std::vector<std::string> arguments(argv, argv + argc);
    return ostrel::service::run_process(arguments, ostrel::service::default_process_entries());
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
