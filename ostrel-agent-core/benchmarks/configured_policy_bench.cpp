// Cost of one configured_policy call as every consumer pays it: the bounded
// read of agent-policy.json, the JSON parse, one Ed25519 verification and the
// body read; and of ConsolePolicy::configured, which adds the marker fast
// path (an unchanged console marker is read, not written). Both must stay far
// below a millisecond: the input broker asks once per injected event.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "bench_signer.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/console_policy.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "temp_dir.hpp"

namespace {

using ostrel::benchmarks::Signer;
using ostrel::benchmarks::check;

namespace fs = std::filesystem;
namespace rap = ostrel::core::remote_agent_policy;
namespace encoding = ostrel::core::encoding;

// A data directory with a freshly accepted policy of two Gateway candidates,
// and the environment configured_policy reads.
struct Fixture {
  ostrel::testing::ScopedHostRoot host;  // its drive table names the directory
  Signer signer;
  fs::path directory;
  std::uint64_t now = ostrel::core::unix_ms_saturating(std::chrono::system_clock::now());

  Fixture() {
    std::random_device random;
    directory = fs::temp_directory_path() / ("ostrel-policy-bench-" + std::to_string(random()));
    fs::create_directories(directory);
    const std::string body =
        R"({"schema_version":1,"defaults_version":1,"revision":42,"effective":{"gateway":{"gateways":[)"
        R"({"id":"gw-eu-1","public_url":"https://gw-eu-1.example.net","priority":10,"enabled":true,"turn_profile_id":"turn-eu"},)"
        R"({"id":"gw-us-1","public_url":"https://gw-us-1.example.net:8443","priority":20,"enabled":true,"turn_profile_id":null}]},)"
        R"("tray":{"mode":"enabled"},"console":{"allow_login_input":true,"allow_secure_desktop_input":false},)"
        R"("remote_support":{"require_local_confirmation":true,"show_session_window_when_tray_active":false},)"
        R"("ai_sessions":{"max_session_ttl_seconds":3600}}})";
    const std::string payload = R"({"device_id":"8f14e45f-ceea-467f-a0e6-0c2a1b7c9d31","message_id":"policy-42-a1b2c3",)"
                                R"("issued_at_ms":)" + std::to_string(now) + R"(,"expires_at_ms":)" +
                                std::to_string(now + 120'000) + R"(,"kind":"agent_policy","body":)" + body + "}";
    ostrel::core::SignedEnvelope envelope;
    envelope.version = 2;
    envelope.key_id = "admin-signing-2026";
    envelope.payload_b64 = encoding::base64url_encode(payload);
    envelope.signature_b64 = encoding::base64url_encode(signer.sign(std::string("ostrel/admin/v2", 15) + '\0' + payload));
    auto text = rap::write_record(rap::Record{now, envelope});
    check(text.ok());
    std::ofstream(directory / rap::kCacheFileName, std::ios::binary) << *text;

    ostrel::platform::set_env("OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(directory));
    ostrel::platform::set_env("OSTREL_DEVICE_ID", "8f14e45f-ceea-467f-a0e6-0c2a1b7c9d31");
    ostrel::platform::set_env("OSTREL_ADMIN_SIGNING_KEY_ID", "admin-signing-2026");
    ostrel::platform::set_env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY", signer.public_key_b64);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(directory, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ConfiguredPolicy(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    auto configured = rap::configured_policy();
    check(configured.ok() && configured->state == rap::ConfiguredPolicyState::kActive);
    benchmark::DoNotOptimize(configured);
  }
}
BENCHMARK(BM_ConfiguredPolicy)->Unit(benchmark::kMicrosecond);

void BM_ConsolePolicyConfigured(benchmark::State& state) {
  fixture();
  (void)ostrel::core::ConsolePolicy::configured();  // writes the console marker once
  for (auto _ : state) {
    auto policy = ostrel::core::ConsolePolicy::configured();
    check(policy.allow_login_input);
    benchmark::DoNotOptimize(policy);
  }
}
BENCHMARK(BM_ConsolePolicyConfigured)->Unit(benchmark::kMicrosecond);

}  // namespace
