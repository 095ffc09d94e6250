#include "second_process.hpp"

#include <chrono>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::testing {

std::optional<std::uint32_t> run_second_process(const std::vector<std::string>& arguments) {
  namespace pf = ostrel::platform;
  pf::ProcessOptions options;
  options.executable = OSTREL_PROCESS_TEST_CHILD;
  options.arguments = arguments;
  options.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + pf::host_root().string()};
  auto job = pf::Job::create();
  if (!job) return std::nullopt;
  auto started = pf::start_process(options, &*job);
  if (!started) return std::nullopt;
  if (started->process.wait_for(std::chrono::seconds(60)) != pf::WaitOutcome::kExited) return std::nullopt;
  return started->process.wait().code;
}

}  // namespace ostrel::testing
