// Cost of accepting one Admin-signed message with an in-memory verifier,
// beside the single Ed25519 check it contains. The difference is decoding,
// payload parsing, the message key digest and the ledger.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "bench_signer.hpp"
#include "trust/admin_verifier.hpp"

namespace {

using ostrel::benchmarks::Signer;
using ostrel::benchmarks::check;

using ostrel::core::AdminMessageVerifier;
using ostrel::core::SignedEnvelope;
namespace encoding = ostrel::core::encoding;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr int kEnvelopes = 4096;

// About 500 bytes: the header and a small order body.
std::string payload(int i) {
  std::string text = R"({"device_id":"8f14e45f-ceea-467f-a0e6-0c2a1b7c9d31","message_id":"msg-)" +
                     std::to_string(i) + R"(-a1b2c3d4e5f6","issued_at_ms":)" + std::to_string(kNow) +
                     R"(,"expires_at_ms":)" + std::to_string(kNow + 300'000) +
                     R"(,"kind":"remote_command","session_id":"sess-77","body":{"command_id":"cmd-0042",)"
                     R"("operation":"collect_diagnostics","arguments":{"include":["event_log","services",)"
                     R"("network","updates"],"max_bytes":1048576},"requested_by":"operator@example.test",)"
                     R"("lease_ms":120000,"note":")";
  text += std::string(500 - text.size() - 3, 'n');
  text += "\"}}";
  return text;
}

struct Fixture {
  Signer signer;
  std::vector<SignedEnvelope> envelopes;

  Fixture() {
    for (int i = 0; i < kEnvelopes; ++i) {
      const std::string p = payload(i);
      SignedEnvelope e;
      e.version = 2;
      e.key_id = "admin-signing-2026";
      e.payload_b64 = encoding::base64url_encode(p);
      e.signature_b64 = encoding::base64url_encode(
          signer.sign(ostrel::core::admin_signed_bytes(encoding::as_bytes(p))));
      envelopes.push_back(std::move(e));
    }
  }
  std::shared_ptr<AdminMessageVerifier> verifier() const {
    auto v = AdminMessageVerifier::create("admin-signing-2026", signer.public_key_b64,
                                          "8f14e45f-ceea-467f-a0e6-0c2a1b7c9d31");
    check(v.ok());
    return *v;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_VerifyInMemory(benchmark::State& state) {
  const Fixture& f = fixture();
  auto verifier = f.verifier();
  int next = 0;
  for (auto _ : state) {
    if (next == kEnvelopes) {
      state.PauseTiming();
      verifier = f.verifier();
      next = 0;
      state.ResumeTiming();
    }
    auto r = verifier->verify(f.envelopes[next++], kNow);
    check(r.ok());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::to_string(payload(0).size()) + "-byte payload");
}
BENCHMARK(BM_VerifyInMemory);

void BM_Ed25519VerifyRaw(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string signed_bytes = ostrel::core::admin_signed_bytes(encoding::as_bytes(payload(0)));
  const auto sig = *encoding::base64url_decode(f.envelopes[0].signature_b64);
  std::uint8_t raw[32];
  std::size_t size = sizeof raw;
  check(EVP_PKEY_get_raw_public_key(f.signer.key, raw, &size) == 1);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, size);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
          EVP_DigestVerify(ctx, sig.data(), sig.size(),
                           reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Ed25519VerifyRaw);

}  // namespace
