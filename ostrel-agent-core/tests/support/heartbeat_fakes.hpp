// Test doubles for the heartbeat publisher: a scripted transport that records
// every call, and an Admin built from the same primitives as the agent that
// opens the agent's requests and seals, signs and addresses its answers.
// One test thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/heartbeat_error.hpp"
#include "identity/heartbeat_transport.hpp"
#include "support/admin_signing.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {

class FakeHeartbeatTransport final : public core::HeartbeatTransport {
 public:
  struct Call {
    std::string operation;  // "enroll_json" or "post_json"
    std::string url;
    std::string body;
    std::string token;
  };
  using PostHandler = std::function<Result<core::HeartbeatReply, std::string>(const Call&)>;
  using EnrollHandler = std::function<Result<std::string, std::string>(const Call&)>;

  Result<std::string, std::string> enroll_json(std::string_view url, std::string_view body) override;
  Result<core::HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                      std::string_view agent_token) override;

  // Unset handlers answer "connection failed".
  PostHandler on_post;
  EnrollHandler on_enroll;
  std::vector<Call> calls;
};

// What a sealed answer to a sealed request says, and how it is faulted.
struct SealedAnswer {
  std::uint16_t signed_status = 200;
  std::string body;  // the bytes carried as body_b64
  std::optional<std::string> signed_path;    // default: the request's path
  std::optional<std::string> signed_method;  // default: "POST"
  std::optional<std::string> message_id;     // default: a fresh one
  std::string payload_kind = "http_response";
};

class FakeAdmin {
 public:
  explicit FakeAdmin(const std::filesystem::path& key_directory);

  const std::string& signing_key_id() const { return signing_key_id_; }
  const std::string& signing_public_key() const { return signer_.public_key_b64(); }
  // 64 uppercase hex digits of SHA-256 of the raw signing key.
  std::string signing_fingerprint() const;
  std::string hpke_key_id() const { return hpke_.key_id(); }
  std::string hpke_public_key() const { return hpke_.public_key_b64(); }
  core::IdentitySyncContext context(std::string server_origin) const;
  std::shared_ptr<core::AdminMessageVerifier> verifier(const std::string& device_id) const;

  // A payload {device_id, message_id, issued_at_ms, expires_at_ms, kind[, body]}
  // signed with the pinned key (or another one), as compact text.
  std::string signed_text(std::string_view device_id, std::string_view kind, std::optional<std::string> body_json,
                          std::uint64_t now_ms, std::optional<std::string> message_id = std::nullopt,
                          bool other_key = false) const;

  // The plaintext of the agent's sealed request (auth mode, http_aad), or "".
  std::string open_request(std::string_view agent_public_key, std::string_view envelope_json,
                           std::string_view method, std::string_view path) const;
  // The plaintext of a base-mode envelope sealed to the Admin, or "".
  std::string open_base(std::string_view envelope_json) const;

  // A sealed, signed answer to a sealed request from `device_id`.
  std::string sealed_reply(std::string_view agent_public_key, std::string_view agent_key_id,
                           std::string_view device_id, std::string_view path, const SealedAnswer& answer,
                           std::uint64_t now_ms) const;
  // A base-mode envelope to the agent with aad(device, kind).
  std::string base_reply(std::string_view agent_public_key, std::string_view key_id, std::string_view device_id,
                         std::string_view kind, std::string_view plaintext) const;

  const AdminSigner& signer() const { return signer_; }

 private:
  AdminSigner signer_;
  AdminSigner other_signer_;
  std::string signing_key_id_ = "ed25519-test-admin";
  core::AgentE2eKey hpke_;
  mutable int counter_ = 0;
};

}  // namespace ostrel::testing
