// The agent's client of the server's input command API: fetches the next
// Admin-signed input command for this device, proves it comes from the
// Admin and is meant for this device now, and posts each acknowledgement.
// Every request is a sealed POST below the API base of the Gateway that the
// heartbeat endpoint names.
//
// One channel belongs to one thread (the input-command worker); the
// credentials and the verifier it shares lock themselves. An error leaves
// the channel usable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "identity/heartbeat_transport.hpp"
#include "input/input_control/input_command.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::input_control {

inline constexpr std::string_view kCommandKind = "command";
inline constexpr std::chrono::milliseconds kControlRequestTimeout{3000};
inline constexpr std::size_t kMaxControlReplyBytes = 10u * 1024u * 1024u;

enum class InputControlErrorKind : std::uint8_t {
  kInvalidEndpoint,
  kInvalidDeviceId,
  kInvalidCommand,
  kWrongDevice,
  kTransport,  // carries a message
  kJson,       // carries a message
  kSignature,  // carries a VerifyError
};

struct InputControlError {
  InputControlErrorKind kind = InputControlErrorKind::kTransport;
  std::string message;
  VerifyError verify = VerifyError::kInvalidSignature;

  static InputControlError of(InputControlErrorKind k) { return {k, {}, VerifyError::kInvalidSignature}; }
  static InputControlError transport(std::string m) { return {InputControlErrorKind::kTransport, std::move(m), {}}; }
  static InputControlError json(std::string m) { return {InputControlErrorKind::kJson, std::move(m), {}}; }
  static InputControlError signature(VerifyError e) { return {InputControlErrorKind::kSignature, {}, e}; }

  // The display text the worker logs.
  std::string text() const;
  friend bool operator==(const InputControlError& e, InputControlErrorKind k) { return e.kind == k; }
};

// The server's side as the channel sees it.
class InputControlTransport {
 public:
  virtual ~InputControlTransport() = default;
  // One sealed poll: the body text, nothing (no command waiting) or a message.
  virtual Result<std::optional<std::string>, std::string> get_json(std::string_view address) = 0;
  // One sealed post of a JSON text; success or a message.
  virtual Status<std::string> post_json(std::string_view address, std::string_view body) = 0;
};

// HTTPS through libcurl: one overall time-out of 3 s per request, only the
// header "Content-Type: application/json", at most 8 idle connections and 2
// per host, reply bodies up to 10 MiB (invalid UTF-8 becomes U+FFFD).
class HttpInputControlTransport final : public InputControlTransport {
 public:
  explicit HttpInputControlTransport(AgentCredentials credentials);
  // The same over a client of the caller's (tests).
  HttpInputControlTransport(AgentCredentials credentials, std::shared_ptr<HeartbeatHttpAgent> client);

  Result<std::optional<std::string>, std::string> get_json(std::string_view address) override;
  Status<std::string> post_json(std::string_view address, std::string_view body) override;

  // The client options the transport is built with.
  static HeartbeatHttpOptions client_options();

 private:
  AgentCredentials credentials_;
  std::shared_ptr<HeartbeatHttpAgent> client_;
};

// Origin and API prefix of the heartbeat endpoint, joined.
[[nodiscard]] Result<std::string, InputControlError> control_base(std::string_view heartbeat_endpoint);

class AgentInputControl {
 public:
  // InvalidDeviceId (checked first), then InvalidEndpoint.
  [[nodiscard]] static Result<AgentInputControl, InputControlError> create(
      std::string_view heartbeat_endpoint, std::string device_id, std::shared_ptr<InputControlTransport> transport,
      std::shared_ptr<const AdminMessageVerifier> verifier, AgentCredentials credentials);
  [[nodiscard]] static Result<AgentInputControl, InputControlError> create(
      std::string_view heartbeat_endpoint, std::string device_id, std::shared_ptr<InputControlTransport> transport,
      std::shared_ptr<const AdminMessageVerifier> verifier, AgentCredentials credentials, const WallClock& wall);

  // Nothing waiting, or one command that passed every check. A command that
  // fails a check is returned as the error and never acknowledged.
  [[nodiscard]] Result<std::optional<KeyCommand>, InputControlError> poll();
  [[nodiscard]] Status<InputControlError> acknowledge(const CommandAck& ack);

  const std::string& next_address() const { return next_address_; }
  const std::string& session_address() const { return session_address_; }
  // The acknowledgement address of one command.
  std::string ack_address(std::string_view session_id, std::string_view command_id) const;

 private:
  AgentInputControl(AgentCredentials credentials) : credentials_(std::move(credentials)) {}

  std::string next_address_;
  std::string session_address_;
  std::string device_id_;
  std::shared_ptr<InputControlTransport> transport_;
  std::shared_ptr<const AdminMessageVerifier> verifier_;
  AgentCredentials credentials_;
  const WallClock* wall_ = nullptr;
};

}  // namespace ostrel::core::input_control
