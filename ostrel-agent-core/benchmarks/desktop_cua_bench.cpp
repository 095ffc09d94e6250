// Bounding the largest computer-use result a worker can build: 128 windows
// with 256-character titles of four-byte characters and 128 elements with
// 128-character names of four-byte characters, about 200 KB of JSON that
// loses every element and about half the windows. Goal: into_bounded_value
// at least 10 times faster than writing the whole value again after every
// single removal (the second benchmark, same run), with identical bytes.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_writer.hpp"
#include "computer_use/desktop_cua.hpp"

namespace ostrel::core::desktop_cua {
namespace {

std::string four_byte_text(std::size_t characters) {
  std::string out;
  for (std::size_t i = 0; i < characters; ++i) out += "\xF0\x9F\x98\x80";
  return out;
}

DesktopCuaResult largest_result() {
  DesktopCuaResult r = DesktopCuaResult::failure("expectation_not_met", true);
  r.context_id = std::string(64, 'c');
  for (std::uint64_t i = 0; i < 128; ++i) r.observation.windows.push_back({4242, 0x10000 + i, four_byte_text(256)});
  for (int i = 0; i < 128; ++i) r.observation.elements.push_back({"Edit", four_byte_text(128)});
  r.steps.assign(16, DesktopCuaStepResult{"completed", "set_value", true});
  r.applied_steps = 16;
  return r;
}

void BM_CuaIntoBoundedValue(benchmark::State& state) {
  const DesktopCuaResult original = largest_result();
  const auto fast = json::write_compact(DesktopCuaResult(original).into_bounded_value());
  const auto plain = json::write_compact(bounded_value_by_rewriting(original));
  if (!fast || !plain || *fast != *plain) {
    state.SkipWithError("the bounded bytes differ from the rewriting reference");
    return;
  }
  for (auto _ : state) {
    DesktopCuaResult copy = original;
    json::Value bounded = std::move(copy).into_bounded_value();
    benchmark::DoNotOptimize(bounded);
  }
  state.counters["bytes"] = static_cast<double>(fast->size());
}
BENCHMARK(BM_CuaIntoBoundedValue)->Unit(benchmark::kMillisecond);

void BM_CuaBoundedValueByRewriting(benchmark::State& state) {
  const DesktopCuaResult original = largest_result();
  for (auto _ : state) {
    json::Value bounded = bounded_value_by_rewriting(original);
    benchmark::DoNotOptimize(bounded);
  }
}
BENCHMARK(BM_CuaBoundedValueByRewriting)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::core::desktop_cua
