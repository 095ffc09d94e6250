// AdminMessageVerifier::verify behind the signature: the input's payloads are
// signed with the target's own key, pinned in the verifier, so the device,
// message id, validity window and replay ledger checks see mutated values.
//
// Input: one flag byte (bit 0: a durable ledger in a fresh folder instead of
// the in-memory one), eight bytes of "now" in Unix ms (little endian), then
// up to four payloads separated by 0xFF bytes (never part of UTF-8 JSON),
// verified in order by one verifier. An accepted payload is what the checks
// allow, and the same envelope verified again is a replay.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "base/saturating.hpp"
#include "fuzz_support.hpp"
#include "ostrel/platform/host_root.hpp"
#include "test_signing_key.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/secure_protocol.hpp"

namespace {

using namespace ostrel::core;

constexpr std::string_view kKeyId = "admin-key-fuzz";
constexpr std::string_view kDevice = "device-fuzz-1";
constexpr std::size_t kMostPayloads = 4;

// The run's scratch folder, removed at exit: the host root of the run (what
// the host layer keeps about the ledger folders it makes stays in it) and a
// ledger folder for each durable input.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("ostrel-fuzz-verifier-" + std::to_string(random()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_ / "host");
    ostrel::platform::set_host_root(path_ / "host");
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::filesystem::path ledger() const { return path_ / "ledger"; }

 private:
  std::filesystem::path path_;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

// A ledger folder for one input, gone afterwards.
class LedgerFolder {
 public:
  LedgerFolder() : path_(scratch().ledger()) {}
  ~LedgerFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  LedgerFolder(const LedgerFolder&) = delete;
  LedgerFolder& operator=(const LedgerFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

SignedEnvelope signed_envelope(std::string_view payload) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  SignedEnvelope e;
  e.version = kAdminEnvelopeVersion;
  e.key_id = std::string(kKeyId);
  e.payload_b64 = encoding::base64url_encode(bytes);
  e.signature_b64 = encoding::base64url_encode(ostrel::fuzz::test_signing_key().sign(admin_signed_bytes(bytes)));
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const bool durable = (data[0] & 1) != 0;
  std::uint64_t now_ms = 0;
  for (int i = 8; i >= 1; --i) now_ms = (now_ms << 8) | data[i];
  std::string_view rest = ostrel::fuzz::as_text(data + 9, size - 9);

  const std::string public_key = ostrel::fuzz::test_signing_key().public_key();
  LedgerFolder folder;
  auto made = durable ? AdminMessageVerifier::new_with_replay_store(std::string(kKeyId), public_key,
                                                                    std::string(kDevice), folder.path())
                      : AdminMessageVerifier::create(std::string(kKeyId), public_key, std::string(kDevice));
  OSTREL_FUZZ_CHECK(made.ok());
  const AdminMessageVerifier& verifier = **made;

  for (std::size_t n = 0; n < kMostPayloads; ++n) {
    const std::size_t end = std::min(rest.find('\xFF'), rest.size());
    const std::string_view payload = rest.substr(0, end);
    const SignedEnvelope envelope = signed_envelope(payload);
    auto verified = verifier.verify(envelope, now_ms);
    if (verified) {
      const AdminPayload& p = *verified;
      OSTREL_FUZZ_CHECK(!payload.empty() && payload.size() <= kMaxAdminPayloadBytes);
      OSTREL_FUZZ_CHECK(p.device_id == kDevice);
      OSTREL_FUZZ_CHECK(!p.message_id.empty() && p.message_id.size() <= kMaxMessageIdBytes);
      OSTREL_FUZZ_CHECK(!p.kind.empty());
      OSTREL_FUZZ_CHECK(p.issued_at_ms <= saturating_add(now_ms, kAllowedIssueSkewMs));
      OSTREL_FUZZ_CHECK(p.expires_at_ms > now_ms && p.expires_at_ms > p.issued_at_ms);
      auto again = verifier.verify(envelope, now_ms);
      OSTREL_FUZZ_CHECK(!again && again.error() == VerifyError::kReplayed);
    } else {
      // Signed by the pinned key: the envelope itself is never what fails.
      const VerifyError e = verified.error();
      OSTREL_FUZZ_CHECK(e != VerifyError::kUnsupportedVersion && e != VerifyError::kKeyMismatch &&
                        e != VerifyError::kInvalidEncoding && e != VerifyError::kInvalidSignature);
      OSTREL_FUZZ_CHECK(!message(e).empty());
    }
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
