// Resident cost of the agent's HTTPS clients: pooled clients as the
// heartbeat, policy, update and ICE requests each hold one, every client
// with one open connection to the test control plane on loopback. The
// anchors (the system bundle, the machine root store, the extra CA file) are
// parsed once per process into one shared store, so the first client pays
// for that and every further one only for its connection. Goal: each client
// beyond the first under 100 KiB.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_signer.hpp"
#include "control_plane.hpp"
#include "identity/heartbeat_transport.hpp"
#include "resident_memory.hpp"

namespace {

using ostrel::benchmarks::check;
using ostrel::benchmarks::status_kib;
namespace core = ostrel::core;

constexpr int kFurtherClients = 16;

std::shared_ptr<core::HeartbeatHttpAgent> connected_client(const std::string& url, const std::string& ca_file) {
  core::HeartbeatHttpOptions options;
  options.extra_ca_file = ca_file;
  auto client = std::make_shared<core::HeartbeatHttpAgent>(options);
  auto reply = client->post_json(url, "{}");
  if (!reply.ok()) std::fprintf(stderr, "https clients bench: %s\n", reply.error().c_str());
  check(reply.ok());
  check(client->idle_connection_count() == 1);
  return client;
}

void BM_ResidentCostOfEachHttpsClient(benchmark::State& state) {
  auto started = ostrel::testing::ControlPlane::start();
  check(started.ok());
  auto plane = std::move(started).value();
  const std::string url = plane->origin() + "/__test/interop/echo";
  auto scripted = plane->script("POST /__test/interop/echo", "[]", R"({"status":200,"body":"{}"})");
  if (!scripted.ok()) std::fprintf(stderr, "https clients bench: %s\n", scripted.error().c_str());
  check(scripted.ok());
  for (auto _ : state) {
    const std::uint64_t before = status_kib("VmRSS");
    std::vector<std::shared_ptr<core::HeartbeatHttpAgent>> clients;
    clients.push_back(connected_client(url, plane->ca_file()));
    const std::uint64_t one = status_kib("VmRSS");
    for (int i = 0; i < kFurtherClients; ++i) clients.push_back(connected_client(url, plane->ca_file()));
    const std::uint64_t all = status_kib("VmRSS");
    state.counters["first_client_KiB"] = static_cast<double>(one - before);
    state.counters["each_further_client_KiB"] = static_cast<double>(all - one) / kFurtherClients;
  }
}
// One round: the second would find the process's store already parsed.
BENCHMARK(BM_ResidentCostOfEachHttpsClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
