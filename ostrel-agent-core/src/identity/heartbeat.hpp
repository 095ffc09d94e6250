// The agent's client of the Control Plane: the heartbeat publisher, with
// enrollment, the identity sync carried by heartbeat replies, the
// reconciliation of the protected identity record and the server retirement
// check.
//
// Built once by the agent loop (or the provisioning tool) through the with_*
// steps and then used from one thread at a time; the credentials it shares
// synchronise internally. Copies share the credentials, verifier and
// transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "identity/heartbeat_error.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::core {

namespace inventory {
struct HostInventory;
}

inline constexpr std::string_view kHeartbeatRouteV2 = "/api/v2/agents/heartbeat";
inline constexpr std::string_view kHeartbeatRouteLegacy = "/agents/heartbeat";
inline constexpr std::string_view kRegistrationRouteV2 = "/api/v2/devices";
inline constexpr std::string_view kRegistrationRouteLegacy = "/devices";
inline constexpr std::string_view kEnrollmentKind = "enrollment";
inline constexpr std::string_view kEnrollmentResponseKind = "enrollment_response";
inline constexpr std::string_view kRegistrationAgentName = "ostrel-agent";
inline constexpr std::string_view kIdentitySyncItem = "struct IdentitySync";

// The "identity_sync" member of an opened heartbeat reply.
struct IdentitySync {
  std::string entity_id;
  std::string agent_id;
  friend bool operator==(const IdentitySync&, const IdentitySync&) = default;
};
// Strict: both members required, others refused ("struct IdentitySync").
// Reads only; the publisher checks the values.
[[nodiscard]] Result<IdentitySync, json::Error> read_identity_sync(const json::Value& value);

// Sent with the enrollment only when set; the service never sets it.
struct InitialConsolePolicy {
  std::uint32_t schema_version = 1;
  bool allow_login_input = false;
  bool allow_secure_desktop_input = false;
  friend bool operator==(const InitialConsolePolicy&, const InitialConsolePolicy&) = default;
};

// The endpoint must be split by gateway_policy::heartbeat_endpoint_parts.
[[nodiscard]] Status<HeartbeatError> validate_endpoint(std::string_view endpoint);
// The heartbeat route suffix replaced by the registration route.
[[nodiscard]] Result<std::string, HeartbeatError> derive_registration_endpoint(std::string_view endpoint);
// Unix milliseconds, saturating; before the epoch: Transport "system clock is invalid".
[[nodiscard]] Result<std::uint64_t, HeartbeatError> unix_time_ms(const WallClock& clock = *system_clocks().wall);

class HeartbeatPublisher {
 public:
  // Uses the process-wide HTTP transport and the system clock.
  [[nodiscard]] static Result<HeartbeatPublisher, HeartbeatError> create(std::string endpoint,
                                                                       std::string device_id,
                                                                       AgentCredentials credentials);
  // The same with a transport and a clock of the caller's; `wall` must
  // outlive the publisher.
  [[nodiscard]] static Result<HeartbeatPublisher, HeartbeatError> create(
      std::string endpoint, std::string device_id, AgentCredentials credentials,
      std::shared_ptr<HeartbeatTransport> transport, const WallClock& wall);

  // The builder steps; each returns the publisher changed by one field.
  [[nodiscard]] Result<HeartbeatPublisher, HeartbeatError> with_agent_id(std::string_view agent_id) const;
  [[nodiscard]] HeartbeatPublisher with_identity_sync_context(IdentitySyncContext context) const;
  // Also pins the key and the verifier in the (shared) credentials.
  [[nodiscard]] HeartbeatPublisher with_e2e_security(std::string admin_hpke_key_id,
                                                     std::string admin_hpke_public_key,
                                                     std::shared_ptr<const AdminMessageVerifier> verifier) const;
  [[nodiscard]] HeartbeatPublisher with_initial_console_policy(InitialConsolePolicy policy) const;

  // One sealed heartbeat; its reply opened and its identity sync applied.
  [[nodiscard]] Status<HeartbeatError> publish(const inventory::HostInventory& inventory) const;
  // Trades the enrollment token for an agent token; only reconciles once a
  // token is held.
  [[nodiscard]] Status<HeartbeatError> enroll(const inventory::HostInventory& inventory) const;

  // Applies the "identity_sync" member of an opened heartbeat reply.
  [[nodiscard]] Status<HeartbeatError> persist_identity_sync(ByteView plaintext) const;
  // Moves a "pending" record to "active" once the agent token is held.
  [[nodiscard]] Status<HeartbeatError> reconcile_identity_state() const;
  // True: the server verified the retirement (receipt stored); false: active.
  [[nodiscard]] Result<bool, HeartbeatError> check_server_retirement() const;

  // The compact bodies before sealing (exposed for golden tests).
  [[nodiscard]] Result<std::string, HeartbeatError> heartbeat_body(const inventory::HostInventory& inventory) const;
  [[nodiscard]] Result<std::string, HeartbeatError> enrollment_body(const inventory::HostInventory& inventory,
                                                                    std::string_view enrollment_token) const;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& registration_endpoint() const { return registration_endpoint_; }
  const std::string& device_id() const { return device_id_; }
  const std::optional<std::string>& agent_id() const { return agent_id_; }
  const std::optional<IdentitySyncContext>& identity_sync_context() const { return identity_sync_context_; }
  bool uses_v2_routes() const { return uses_v2_routes_; }
  const AgentCredentials& credentials() const { return credentials_; }
  std::filesystem::path identity_record_path() const;

 private:
  HeartbeatPublisher(AgentCredentials credentials, std::shared_ptr<HeartbeatTransport> transport,
                     const WallClock& wall)
      : credentials_(std::move(credentials)), transport_(std::move(transport)), wall_(&wall) {}

  std::string endpoint_;
  std::string registration_endpoint_;
  std::string device_id_;
  std::optional<std::string> admin_hpke_key_id_;
  std::optional<std::string> admin_hpke_public_key_;
  std::optional<std::string> agent_id_;
  std::optional<IdentitySyncContext> identity_sync_context_;
  std::optional<InitialConsolePolicy> initial_console_policy_;
  AgentCredentials credentials_;
  std::shared_ptr<const AdminMessageVerifier> verifier_;
  bool uses_v2_routes_ = false;
  std::shared_ptr<HeartbeatTransport> transport_;
  const WallClock* wall_;
};

}  // namespace ostrel::core
