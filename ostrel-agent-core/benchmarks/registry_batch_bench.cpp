// Trimming the largest lookup batch to the response limit: 16 listings of 100
// values, each with 4096 bytes of data (about 9 MB of JSON). Target: well
// under a second, where rewriting the result after every removal would take
// minutes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "operations/agent_lookup/registry_batch.hpp"
#include "operations/agent_lookup/registry_lookup.hpp"

namespace ostrel::core::agent_lookup {
namespace {

json::Value full_batch() {
  const std::vector<std::uint8_t> data(windows_collect::kDataBufferBytes, 0x5A);
  json::Array items;
  for (std::size_t item = 0; item < kBatchItemLimit; ++item) {
    json::Array entries;
    for (int i = 0; i < 100; ++i) {
      entries.push_back(json::Object{{"data", windows_collect::decode_value(3, data)},
                                     {"kind", "value"},
                                     {"name", "Value" + std::to_string(i)},
                                     {"type", 3}});
    }
    json::Value result = json::Object{
        {"entries", std::move(entries)}, {"hive", "HKLM"},    {"key", "SOFTWARE\\Vendor"},
        {"status", "available"},         {"truncated", true}, {"view", "64"}};
    items.push_back(
        json::Object{{"index", item}, {"result", std::move(result)}, {"status", "completed"}});
  }
  return json::Object{{"items", std::move(items)}};
}

void BM_TrimFullLookupBatch(benchmark::State& state) {
  const json::Value original = full_batch();
  for (auto _ : state) {
    json::Value result = original;
    trim_lookup_batch_result(result);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TrimFullLookupBatch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core::agent_lookup
