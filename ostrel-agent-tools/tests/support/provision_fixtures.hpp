// Shared fixtures of the provisioning tool's tests: a fresh host root with
// the icacls.exe and sc.exe stand-ins installed, their recorded calls, and a
// valid configuration to vary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "enrollment_preparation.hpp"
#include "trust/e2e_crypto.hpp"
#include "provisioning_records.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision::testing {

// A host root whose system directory holds the two stand-ins.
class StandinHost {
 public:
  StandinHost();
  const std::filesystem::path& root() const { return host_.root(); }
  // Every icacls.exe argument vector recorded so far, oldest first.
  std::vector<std::vector<std::string>> icacls_calls() const;
  // The host path of every object icacls.exe changed, oldest first (what
  // the named path led to).
  std::vector<std::string> icacls_changed_paths() const;
  // Makes icacls.exe fail with `code` (0 lifts it).
  void fail_icacls(unsigned code) const;

 private:
  ostrel::testing::ScopedHostRoot host_;
};

// An Admin of the tests' own: its signing key signs HPKE key descriptors.
class TestAdmin {
 public:
  TestAdmin();
  const std::string& signing_public_key() const { return signer_.public_key_b64(); }
  const std::string& signing_key_id() const { return signing_key_id_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& hpke_key_id() const { return hpke_key_id_; }
  const std::string& hpke_public_key() const { return hpke_public_key_; }
  // The private half of the HPKE key, to open what is sealed to the Admin.
  const core::AgentE2eKey& hpke_key() const { return hpke_key_; }
  // Signs a payload (JSON text) as the Admin.
  core::SignedEnvelope sign(std::string_view payload) const { return signer_.envelope(payload, signing_key_id_); }

  struct DescriptorOptions {
    std::string kind = "key_descriptor";
    std::uint64_t issued_at_ms = 1'700'000'000'000;
    std::uint64_t expires_at_ms = 1'700'000'000'000 + 3'600'000;
    std::optional<std::string> hpke_public_key;  // the body's key, when another
  };
  // A signed "key_descriptor" envelope for the device, as a JSON value.
  json::Value descriptor(const std::string& device_id, const DescriptorOptions& options) const;
  json::Value descriptor(const std::string& device_id) const { return descriptor(device_id, DescriptorOptions{}); }
  // The Admin's pinned section for the device.
  Security security(const std::string& device_id) const;

 private:
  ostrel::testing::AdminSigner signer_;
  core::AgentE2eKey hpke_key_;
  std::string signing_key_id_;
  std::string fingerprint_;
  std::string hpke_key_id_;
  std::string hpke_public_key_;
};

// A wall clock standing at the descriptors' issue time.
class FixedWallClock final : public core::WallClock {
 public:
  explicit FixedWallClock(std::uint64_t ms = 1'700'000'000'000 + 1000) : ms_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms_}};
  }

 private:
  std::uint64_t ms_;
};

// The text of a signed provisioning file over `payload` (written with
// `layout` and `order`), signed over the canonical payload by `signer`.
std::string signed_file(const json::Value& payload, const ostrel::testing::AdminSigner& signer,
                        json::Layout layout = json::Layout::kCompact, json::KeyOrder order = json::KeyOrder::kDocument);

// A version-1 setup record that passes every check but the Admin fetch.
BootstrapConfig valid_bootstrap();
// A valid enrollment token.
inline constexpr const char* kToken = "Ek-token-Abc123!";

}  // namespace ostrel::provision::testing

namespace ostrel::provision::testing {

// The body of a signed claim answer, as the Admin would assign it.
struct ClaimAssignment {
  std::string entity_id = "3f1c2b4a-5d6e-4f70-8a9b-0c1d2e3f4a5b";
  std::string agent_id;  // empty: the claim's label
  std::string enrollment_ticket = "ticket-0123456789abcdefghijklmnopqrstuv";
  std::optional<std::string> descriptor_device;  // the descriptor's device; empty: the entity id
  std::string claim_nonce;                       // empty: the claim's nonce
};

// A signed answer payload for `claim_id` (JSON text), with the members the
// Admin writes; `extra_body` (an object's members as JSON text without
// braces) joins the body.
std::string claim_answer_payload(const TestAdmin& admin, const std::string& claim_id, const std::string& kind,
                                 const ClaimAssignment& assignment, std::uint64_t issued_at_ms,
                                 std::uint64_t expires_at_ms, const std::string& extra_body = "");

// The server side of the enrollment claim, in process: opens the sealed
// claim with the Admin's HPKE key and answers with a sealed, signed
// assignment; every step can be scripted.
class FakeClaimServer {
 public:
  struct Answer {
    long status = 200;
    std::optional<std::string> body;  // set: answered as is
  };
  explicit FakeClaimServer(const TestAdmin& admin, std::uint64_t now_ms = 1'700'000'001'000) : admin_(admin), now_ms_(now_ms) {}

  // The claim POST for a ClaimContext.
  ClaimPost post();

  // Answers given in place of the default, oldest first, one per POST.
  std::vector<Answer> scripted;
  ClaimAssignment assignment;
  std::string response_kind;  // empty: "enrollment_prepared" / "installer_claim_response"
  std::string payload_kind;   // empty: the request's kind
  std::uint64_t expires_in_ms = 300'000;
  // Called at each POST before it is answered.
  std::function<void()> on_post;

  // Every POST: its URL and the opened claim (JSON text, empty when it did
  // not open), in order.
  struct Seen {
    std::string url;
    std::string envelope_kind;
    std::string claim;
  };
  std::vector<Seen> seen;

 private:
  const TestAdmin& admin_;
  std::uint64_t now_ms_;
  int messages_ = 0;
};

}  // namespace ostrel::provision::testing
