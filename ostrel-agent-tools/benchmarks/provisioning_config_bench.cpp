// Resolving a signed provisioning file (wrapper, canonical payload, Ed25519,
// records, settings, descriptor verification) and reading a plain record.
#include <benchmark/benchmark.h>

#include <string>

#include "base/clock.hpp"
#include "base/json_writer.hpp"
#include "bench_signer.hpp"
#include "provisioning_config.hpp"
#include "trust/secure_protocol.hpp"

namespace {

namespace pv = ostrel::provision;
namespace json = ostrel::core::json;
using ostrel::benchmarks::Signer;

constexpr std::uint64_t kNowMs = 1'700'000'000'000;

class FixedClock final : public ostrel::core::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{kNowMs}};
  }
};

struct Fixture {
  Signer pinned;
  Signer admin;
  FixedClock clock;
  pv::ResolveContext context;
  std::string file;

  Fixture() {
    const std::string admin_key_id = ostrel::core::admin_signing_key_id(admin.public_key_b64).value();
    json::Writer payload;
    payload.begin_object()
        .field("device_id", "device-1")
        .field("message_id", "descriptor-1")
        .field("issued_at_ms", kNowMs - 1000)
        .field("expires_at_ms", kNowMs + 3'600'000)
        .field("kind", "key_descriptor")
        .key("body")
        .begin_object()
        .field("admin_hpke_key_id", "hpke-bench")
        .field("admin_hpke_public_key", std::string(43, 'A'))
        .end_object()
        .end_object();
    const std::string descriptor_payload = std::move(payload).finish().value();
    ostrel::core::SignedEnvelope descriptor{
        2, admin_key_id, ostrel::core::encoding::base64url_encode(descriptor_payload),
        ostrel::core::encoding::base64url_encode(admin.sign(ostrel::core::admin_signed_bytes(
            ostrel::core::encoding::as_bytes(descriptor_payload))))};

    pv::ProvisioningConfig c;
    c.server.address = "https://control.example";
    c.device = {"device-1", "front desk"};
    c.enrollment.token = "Ek-token-Abc123!";
    c.defaults = {30, "auto", "webrtc_only", false};
    c.security = {admin_key_id, admin.public_key_b64, "hpke-bench", std::string(43, 'A'), descriptor.to_json_value(),
                  2};
    const json::Value value = pv::to_value(c);
    const std::string canonical = pv::canonical_payload(value).value();
    const std::string signature = ostrel::core::encoding::base64url_encode(
        pinned.sign(std::string(pv::kProvisioningSignaturePrefix) + canonical));
    file = R"({"payload":)" + json::write(value, json::Layout::kPretty).value() + R"(,"signature":{"key_id":")" +
           ostrel::core::admin_signing_key_id(pinned.public_key_b64).value() + R"(","signature_b64":")" + signature +
           R"("}})";
    context.pinned_admin_signing_key = pinned.public_key_b64;
    context.clock = &clock;
  }
};

void BM_ResolveSignedProvisioningFile(benchmark::State& state) {
  static const Fixture f;
  for (auto _ : state) {
    auto resolved = pv::resolve_config(f.file, f.context);
    if (!resolved.ok()) state.SkipWithError(resolved.error().c_str());
    benchmark::DoNotOptimize(resolved);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file.size()));
}
BENCHMARK(BM_ResolveSignedProvisioningFile);

void BM_ReadPlainSetupRecord(benchmark::State& state) {
  pv::BootstrapConfig plain;
  plain.server.address = "https://control.example";
  plain.device = {"device-1", "front desk"};
  plain.enrollment.token = "Ek-token-Abc123!";
  plain.defaults = {30, "auto", "webrtc_only", false};
  plain.expected_admin_fingerprint = std::string(64, 'A');
  const std::string text = pv::write_bootstrap_config(plain).value();
  for (auto _ : state) {
    auto read = pv::parse_bootstrap_config_text(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadPlainSetupRecord);

}  // namespace
