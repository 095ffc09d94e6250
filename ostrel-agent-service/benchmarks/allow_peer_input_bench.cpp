// Cost of the peer-input gate that the data-channel dispatcher asks before
// every controlled message: allow_peer_input reads the screenshot marker's
// absence, the room file, the console user's binding (session table and
// tokens) and the Agent policy (one Ed25519 verification). Goal: well under
// 0.5 ms. The parts are measured alone to show where the time goes.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "support_room_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace sr = ostrel::service::support_runtime;
using ostrel::benchmarks::fixture;

void BM_AllowPeerInput(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sr::allow_peer_input("media-session-5b1c9e", "17", 3));
}
BENCHMARK(BM_AllowPeerInput)->Unit(benchmark::kMicrosecond);

void BM_RoomViewAllowed(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sr::room_view_allowed("room-7f3a"));
}
BENCHMARK(BM_RoomViewAllowed)->Unit(benchmark::kMicrosecond);

void BM_ReadRoom(benchmark::State& state) {
  const fs::path path = (*sr::config())->state_path();
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sr::read_state(path));
}
BENCHMARK(BM_ReadRoom)->Unit(benchmark::kMicrosecond);

void BM_ActiveUserBinding(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sr::windows_ui::active_user_binding());
}
BENCHMARK(BM_ActiveUserBinding)->Unit(benchmark::kMicrosecond);

void BM_PolicyFlags(benchmark::State& state) {
  fixture();
  for (auto _ : state) benchmark::DoNotOptimize(sr::policy_flags());
}
BENCHMARK(BM_PolicyFlags)->Unit(benchmark::kMicrosecond);

}  // namespace
