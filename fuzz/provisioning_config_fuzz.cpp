// The signed path of resolve_config. The first byte picks the input's use:
// 0: the whole document as given; otherwise the rest is a payload, which the
// target signs (canonical form, fixed key pinned for the run) and wraps, so
// the deep checks after the signature are reached. A payload signed this way
// must never fail on its key id or its signature: the signer's canonical
// bytes and the verifier's are one.
#include <string>

#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "provisioning_config.hpp"
#include "test_signing_key.hpp"
#include "trust/secure_protocol.hpp"

namespace {

namespace pv = ostrel::provision;
namespace enc = ostrel::core::encoding;

class FixedClock final : public ostrel::core::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'000}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const FixedClock clock;
  pv::ResolveContext context;
  context.pinned_admin_signing_key = ostrel::fuzz::test_signing_key().public_key();
  context.clock = &clock;
  context.fetch_admin_identity = [](std::string_view, std::string_view, std::string_view)
      -> ostrel::Result<ostrel::core::admin_identity::AdminIdentity, std::string> {
    return ostrel::fail(std::string("no network in the fuzzer"));
  };

  const auto rest = ostrel::fuzz::as_text(data + 1, size - 1);
  if (data[0] == 0) {
    (void)pv::resolve_config(rest, context);
    return 0;
  }
  auto payload = ostrel::core::json::parse_document(rest);
  if (!payload) return 0;
  auto canonical = pv::canonical_payload(payload.value());
  OSTREL_FUZZ_CHECK(canonical.ok());
  const auto& key = ostrel::fuzz::test_signing_key();
  const std::string signature = enc::base64url_encode(key.sign(std::string(pv::kProvisioningSignaturePrefix) + *canonical));
  const std::string key_id = ostrel::core::admin_signing_key_id(key.public_key()).value();
  const std::string file = R"({"signature":{"key_id":")" + key_id + R"(","signature_b64":")" + signature +
                           R"("},"payload":)" + std::string(rest) + "}";
  auto resolved = pv::resolve_config(file, context);
  if (!resolved) {
    OSTREL_FUZZ_CHECK(resolved.error() != "provisioning config signature is invalid");
    OSTREL_FUZZ_CHECK(resolved.error() != "provisioning config signer does not match the MSI-pinned Admin key");
    OSTREL_FUZZ_CHECK(resolved.error() != "provisioning config could not be canonicalized");
  }
  return 0;
}
