// Sealed HTTP framing against the raw HPKE calls in crypto_primitives_bench:
// a ~1 KiB payload sealed into a request envelope (JSON plaintext, request
// id, associated data, Base64), and a ~1 KiB sealed reply opened.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/hpke.hpp"

namespace {

namespace core = ostrel::core;
namespace hpke = ostrel::core::hpke;

constexpr std::size_t kPayloadBytes = 1024;
constexpr std::string_view kDevice = "3f1e9c52-7a1b-4c3d-9e8f-0a1b2c3d4e5f";
constexpr std::string_view kPath = "/api/v2/agents/3f1e9c52-7a1b-4c3d-9e8f-0a1b2c3d4e5f/heartbeat";

void check(bool ok) {
  if (!ok) std::abort();
}

hpke::KeyPair fresh_pair() {
  auto pair = hpke::generate_key_pair();
  check(pair.ok());
  return *pair;
}

core::AgentE2eKey agent_key(const hpke::KeyPair& pair) {
  auto key = core::AgentE2eKey::from_private_key(pair.private_key);
  check(key.ok());
  return *key;
}

// A heartbeat-like document of about kPayloadBytes when written compact.
core::json::Value payload() {
  return core::json::Object{{"status", "online"},
                            {"agent_version", "0.2.132"},
                            {"inventory", std::string(kPayloadBytes - 64, 'x')}};
}

void BM_SealHttpRequestWithId(benchmark::State& state) {
  const core::AgentE2eKey agent = agent_key(fresh_pair());
  const hpke::KeyPair admin = fresh_pair();
  const std::string admin_b64 = core::encoding::base64url_encode(admin.public_key);
  const std::string admin_id = core::key_id_of(admin.public_key);
  const core::json::Value document = payload();
  const core::WallClock& clock = *core::system_clocks().wall;
  for (auto _ : state) {
    auto sealed = core::seal_http_request_with_id(agent, admin_id, admin_b64, kDevice, "token-0123456789abcdef",
                                                  "POST", kPath, document, clock);
    check(sealed.ok());
    benchmark::DoNotOptimize(sealed->envelope.ciphertext_b64.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
}
BENCHMARK(BM_SealHttpRequestWithId);

void BM_OpenHttpResponse(benchmark::State& state) {
  const hpke::KeyPair agent_pair = fresh_pair();
  const core::AgentE2eKey agent = agent_key(agent_pair);
  const hpke::KeyPair admin = fresh_pair();
  const std::string admin_b64 = core::encoding::base64url_encode(admin.public_key);
  // The reply as the Admin makes it, with the HPKE module directly.
  const std::string inner(kPayloadBytes, 's');
  const core::Bytes associated = core::http_aad(kDevice, "POST", kPath, "http_response");
  auto sealed = hpke::seal_auth(agent_pair.public_key, admin, core::encoding::as_bytes(core::kE2eInfo), associated,
                                core::encoding::as_bytes(inner));
  check(sealed.ok());
  const core::HpkeEnvelope reply{1,
                                 agent.key_id(),
                                 std::string(kDevice),
                                 "http_response",
                                 core::encoding::base64url_encode(sealed->enc),
                                 core::encoding::base64url_encode(sealed->ciphertext)};
  for (auto _ : state) {
    auto opened = core::open_http_response(agent, admin_b64, reply, "POST", kPath);
    check(opened.ok());
    benchmark::DoNotOptimize(opened->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
}
BENCHMARK(BM_OpenHttpResponse);

}  // namespace
