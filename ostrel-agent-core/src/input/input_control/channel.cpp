#include "input/input_control/channel.hpp"

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::input_control {
namespace {

using K = InputControlErrorKind;

// The device id of an address: after the first "/agents/", up to the next "/".
std::optional<std::string> device_of(std::string_view address) {
  constexpr std::string_view kAgents = "/agents/";
  const std::size_t at = address.find(kAgents);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = address.substr(at + kAgents.size());
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

std::string InputControlError::text() const {
  switch (kind) {
    case K::kInvalidEndpoint:
      return "control endpoint must be an https heartbeat endpoint";
    case K::kInvalidDeviceId:
      return "device id contains unsupported path characters";
    case K::kInvalidCommand:
      return "command id or session id is invalid";
    case K::kWrongDevice:
      return "command is addressed to a different device";
    case K::kTransport:
      return "control transport failed: " + message;
    case K::kJson:
      return "control JSON failed: " + message;
    case K::kSignature:
      return "administrator command signature rejected: " + std::string(core::message(verify));
  }
  return {};
}

HeartbeatHttpOptions HttpInputControlTransport::client_options() {
  HeartbeatHttpOptions o;
  o.connect_timeout = o.read_timeout = o.write_timeout = o.request_timeout = kControlRequestTimeout;
  o.max_idle_connections = 8;
  o.max_idle_per_host = 2;
  o.max_reply_bytes = kMaxControlReplyBytes;
  o.invalid_reply_text = "control reply body exceeds 10 MiB or could not be read";
  o.replace_invalid_utf8 = true;
  return o;
}

HttpInputControlTransport::HttpInputControlTransport(AgentCredentials credentials)
    : HttpInputControlTransport(std::move(credentials), std::make_shared<HeartbeatHttpAgent>(client_options())) {}

HttpInputControlTransport::HttpInputControlTransport(AgentCredentials credentials,
                                                     std::shared_ptr<HeartbeatHttpAgent> client)
    : credentials_(std::move(credentials)), client_(std::move(client)) {}

Result<std::optional<std::string>, std::string> HttpInputControlTransport::get_json(std::string_view address) {
  const auto device = device_of(address);
  if (!device) return fail(std::string("invalid control endpoint"));
  auto sealed = credentials_.seal_http_request_with_id("POST", address, *device, json::Value(nullptr));
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = client_->post_json(address, sealed->body);
  if (!reply) return fail(std::move(reply).error());
  if (reply->status == 200) return std::optional<std::string>(std::move(reply->body));
  if (reply->status == 204) return std::optional<std::string>();
  return fail("unexpected control poll status " + std::to_string(reply->status));
}

Status<std::string> HttpInputControlTransport::post_json(std::string_view address, std::string_view body) {
  const auto device = device_of(address);
  if (!device) return fail(std::string("invalid control endpoint"));
  auto payload = json::parse(body);
  if (!payload) return fail(std::string("invalid acknowledgement payload"));
  auto sealed = credentials_.seal_http_request_with_id("POST", address, *device, std::move(payload).value());
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = client_->post_json(address, sealed->body);
  if (!reply) return fail(std::move(reply).error());
  // Every reply below 400 must be a sealed answer; its own status decides.
  auto opened = credentials_.open_http_response("POST", address, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status < 200 || opened->status > 299) {
    return fail("unexpected control acknowledgement status " + std::to_string(opened->status));
  }
  return {};
}

Result<std::string, InputControlError> control_base(std::string_view heartbeat_endpoint) {
  auto parts = gateway_policy::heartbeat_endpoint_parts(heartbeat_endpoint);
  if (!parts) return fail(InputControlError::of(K::kInvalidEndpoint));
  return parts->origin + std::string(parts->api_route);
}

Result<AgentInputControl, InputControlError> AgentInputControl::create(
    std::string_view heartbeat_endpoint, std::string device_id, std::shared_ptr<InputControlTransport> transport,
    std::shared_ptr<const AdminMessageVerifier> verifier, AgentCredentials credentials) {
  return create(heartbeat_endpoint, std::move(device_id), std::move(transport), std::move(verifier),
                std::move(credentials), *system_clocks().wall);
}

Result<AgentInputControl, InputControlError> AgentInputControl::create(
    std::string_view heartbeat_endpoint, std::string device_id, std::shared_ptr<InputControlTransport> transport,
    std::shared_ptr<const AdminMessageVerifier> verifier, AgentCredentials credentials, const WallClock& wall) {
  // The device id becomes a path segment of every address.
  if (!valid_path_identifier(device_id)) return fail(InputControlError::of(K::kInvalidDeviceId));
  auto base = control_base(heartbeat_endpoint);
  if (!base) return fail(std::move(base).error());
  AgentInputControl c(std::move(credentials));
  const std::string stem = *base + "/agents/" + device_id;
  c.next_address_ = stem + "/commands/next";
  c.session_address_ = stem + "/sessions";
  c.device_id_ = std::move(device_id);
  c.transport_ = std::move(transport);
  c.verifier_ = std::move(verifier);
  c.wall_ = &wall;
  return c;
}

std::string AgentInputControl::ack_address(std::string_view session_id, std::string_view command_id) const {
  return session_address_ + "/" + std::string(session_id) + "/commands/" + std::string(command_id) + "/ack";
}

Result<std::optional<KeyCommand>, InputControlError> AgentInputControl::poll() {
  auto body = transport_->get_json(next_address_);
  if (!body) return fail(InputControlError::transport(std::move(body).error()));
  if (!body->has_value()) return std::optional<KeyCommand>();

  auto envelope = parse_hpke_envelope(**body);
  if (!envelope) return fail(InputControlError::json(envelope.error().message()));
  // Checked before anything is opened.
  if (envelope->key_id != credentials_.e2e_key_id() || envelope->device_id != device_id_ ||
      envelope->kind != kCommandKind) {
    return fail(InputControlError::of(K::kWrongDevice));
  }
  auto plaintext = credentials_.open_e2e_message(*envelope);
  if (!plaintext) return fail(InputControlError::json(plaintext.error().message()));
  auto signed_envelope = SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return fail(InputControlError::json(signed_envelope.error().message()));
  auto payload = verifier_->verify(*signed_envelope, unix_ms_saturating(wall_->now()));
  if (!payload) return fail(InputControlError::signature(payload.error()));

  if (payload->kind != kCommandKind) return fail(InputControlError::of(K::kInvalidCommand));
  // As written: a command field given twice must not pass merged.
  auto raw = payload_member_as_written(*signed_envelope, "body");
  if (!raw) {
    if (raw.error().kind == json::ErrorKind::kDuplicateField) {
      return fail(InputControlError::json(json::Error{json::ErrorKind::kDuplicateField, "body"}.message()));
    }
    return fail(InputControlError::of(K::kInvalidCommand));
  }
  auto command = read_key_command(*raw);
  if (!command) return fail(InputControlError::json(command.error().message()));
  if (!payload->session_id || *payload->session_id != command->session_id ||
      payload->expires_at_ms != command->expires_at_ms || !valid_path_identifier(command->id) ||
      !valid_path_identifier(command->session_id) || !valid_input_event(command->input)) {
    return fail(InputControlError::of(K::kInvalidCommand));
  }
  if (command->device_id != device_id_) return fail(InputControlError::of(K::kWrongDevice));
  return std::optional<KeyCommand>(std::move(command).value());
}

Status<InputControlError> AgentInputControl::acknowledge(const CommandAck& ack) {
  if (!valid_path_identifier(ack.command_id) || !valid_path_identifier(ack.session_id)) {
    return fail(InputControlError::of(K::kInvalidCommand));
  }
  auto text = write_command_ack(ack);
  if (!text) return fail(InputControlError::of(K::kInvalidCommand));
  auto posted = transport_->post_json(ack_address(ack.session_id, ack.command_id), *text);
  if (!posted) return fail(InputControlError::transport(posted.error()));
  return {};
}

}  // namespace ostrel::core::input_control
