// The signed path of resolve_config. The first byte picks the input's use:
// 0: the whole document as given; otherwise the rest is a payload, which the
// target signs (canonical form, fixed key pinned for the run) and wraps, so
// the deep checks after the signature are reached. A payload signed this way
// must never fail on its key id or its signature: the signer's canonical
// bytes and the verifier's are one.
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <string>

#include "clock.hpp"
#include "encoding.hpp"
#include "fuzz_support.hpp"
#include "json_reader.hpp"
#include "provisioning_config.hpp"
#include "secure_protocol.hpp"

namespace {

namespace pv = ostrel::provision;
namespace enc = ostrel::core::encoding;

struct FixedKey {
  EVP_PKEY* key = nullptr;
  std::string public_key;
  FixedKey() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + 5);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::uint8_t raw[32];
    std::size_t n = sizeof raw;
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, raw, &n) != 1) std::abort();
    public_key = enc::base64url_encode(std::span<const std::uint8_t>(raw, n));
  }
  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t n = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &n,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }
};

const FixedKey& fixed_key() {
  static const FixedKey k;
  return k;
}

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
  context.pinned_admin_signing_key = fixed_key().public_key;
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
  const std::string signature =
      enc::base64url_encode(fixed_key().sign(std::string(pv::kProvisioningSignaturePrefix) + *canonical));
  const std::string key_id = ostrel::core::admin_signing_key_id(fixed_key().public_key).value();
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
