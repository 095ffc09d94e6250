// Bounding oversized operation results to the response limit. The list case
// holds N entries of about 60 bytes (100,000 entries is about 6 MB of JSON,
// of which all but about 1,900 entries are dropped); the text case holds N
// bytes in stdout. Target: time close to linear in N (a few milliseconds at
// 100,000 entries), where writing the whole value again after every removed
// entry would take minutes. The reference rewrite is measured on small N
// only, to show the quadratic growth it avoids.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "base/json_writer.hpp"
#include "operations/agent_lookup/operation_result.hpp"

namespace ostrel::core::agent_lookup {
namespace {

json::Value listing(std::int64_t count) {
  json::Array entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    entries.push_back(json::Object{{"modified_ms", 1700000000000 + i},
                                   {"name", "file-" + std::to_string(i) + ".log"},
                                   {"size", i * 131}});
  }
  return json::Object{{"entries", std::move(entries)}, {"path", "C:\\Logs"}};
}

void BM_BoundResultEntries(benchmark::State& state) {
  const json::Value original = listing(state.range(0));
  for (auto _ : state) {
    json::Value bounded = bound_result(original);
    benchmark::DoNotOptimize(bounded);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BoundResultEntries)
    ->RangeMultiplier(10)
    ->Range(10000, 100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_BoundResultStdout(benchmark::State& state) {
  const json::Value original =
      json::Object{{"exit_code", 0},
                   {"stderr", std::string(1000, 'e')},
                   {"stdout", std::string(static_cast<std::size_t>(state.range(0)), 'o')}};
  for (auto _ : state) {
    json::Value bounded = bound_result(original);
    benchmark::DoNotOptimize(bounded);
  }
}
BENCHMARK(BM_BoundResultStdout)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

// Removing one entry and writing the whole value again, for comparison.
void BM_BoundResultRewriteEachStep(benchmark::State& state) {
  const json::Value original = listing(state.range(0));
  for (auto _ : state) {
    json::Value value = original;
    json::Array& entries = value.find("entries")->as_array();
    while (json::write_canonical(value)->size() > kResponseLimit && !entries.empty()) {
      entries.pop_back();
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BoundResultRewriteEachStep)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core::agent_lookup
