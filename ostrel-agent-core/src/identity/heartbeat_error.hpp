// The error type of the heartbeat module (publisher, enrollment, identity
// sync, retirement request) and the trust context that identity sync and the
// retirement check are judged against. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ostrel::core {

enum class HeartbeatErrorKind : std::uint8_t {
  kInvalidEndpoint,
  kEmptyDeviceId,
  kPayload,                // carries a text
  kTransport,              // carries a text
  kMissingEnrollmentToken,
  kMissingAgentCredential,
  kCredentialPersistence,  // carries a text
  kRetirementVerified,
};

struct HeartbeatError {
  HeartbeatErrorKind kind = HeartbeatErrorKind::kTransport;
  std::string detail;  // the carried text of kPayload, kTransport, kCredentialPersistence

  static HeartbeatError invalid_endpoint() { return {HeartbeatErrorKind::kInvalidEndpoint, {}}; }
  static HeartbeatError empty_device_id() { return {HeartbeatErrorKind::kEmptyDeviceId, {}}; }
  static HeartbeatError payload(std::string text) { return {HeartbeatErrorKind::kPayload, std::move(text)}; }
  static HeartbeatError transport(std::string text) { return {HeartbeatErrorKind::kTransport, std::move(text)}; }
  static HeartbeatError missing_enrollment_token() { return {HeartbeatErrorKind::kMissingEnrollmentToken, {}}; }
  static HeartbeatError missing_agent_credential() { return {HeartbeatErrorKind::kMissingAgentCredential, {}}; }
  static HeartbeatError credential_persistence(std::string text) {
    return {HeartbeatErrorKind::kCredentialPersistence, std::move(text)};
  }
  static HeartbeatError retirement_verified() { return {HeartbeatErrorKind::kRetirementVerified, {}}; }

  std::string message() const {
    switch (kind) {
      case HeartbeatErrorKind::kInvalidEndpoint:
        return "heartbeat endpoint must be an https URL";
      case HeartbeatErrorKind::kEmptyDeviceId:
        return "heartbeat device id must not be empty";
      case HeartbeatErrorKind::kPayload:
        return "heartbeat payload serialization failed: " + detail;
      case HeartbeatErrorKind::kTransport:
        return "heartbeat transport failed: " + detail;
      case HeartbeatErrorKind::kMissingEnrollmentToken:
        return "agent enrollment token is missing";
      case HeartbeatErrorKind::kMissingAgentCredential:
        return "agent credential is missing";
      case HeartbeatErrorKind::kCredentialPersistence:
        return "could not persist the issued agent credential: " + detail;
      case HeartbeatErrorKind::kRetirementVerified:
        return "Control verified this agent is retired; local identity cleanup is pending";
    }
    return "heartbeat transport failed: " + detail;
  }

  friend bool operator==(const HeartbeatError& a, HeartbeatErrorKind k) { return a.kind == k; }
  friend bool operator==(const HeartbeatError&, const HeartbeatError&) = default;
};

// The configured trust context, built by the agent loop from its
// configuration. The fingerprint is 64 uppercase hex digits.
struct IdentitySyncContext {
  std::string server_origin;
  std::string admin_signing_key_id;
  std::string admin_signing_public_key;
  std::string admin_signing_fingerprint;
  std::string admin_hpke_key_id;
  std::string admin_hpke_public_key;
};

}  // namespace ostrel::core
