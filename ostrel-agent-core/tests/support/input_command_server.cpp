#include "support/input_command_server.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::testing {
namespace {

namespace json = core::json;
namespace ic = core::input_control;

constexpr const char* kInputSigningKeyId = "admin-signing-input";

void check_input_setup(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "input command server setup failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

InputCommandServer::InputCommandServer() : side_(clock_, kInputDevice, kInputSigningKeyId) {
  // Borrowed by the channels a test builds; the server outlives them.
  self_ = std::shared_ptr<InputCommandServer>(std::shared_ptr<InputCommandServer>{}, this);
}

InputCommandServer::~InputCommandServer() = default;

std::shared_ptr<InputCommandServer> InputCommandServer::self() { return self_; }

ic::AgentInputControl InputCommandServer::channel(std::string device_id) {
  auto verifier = core::AdminMessageVerifier::new_with_replay_store(
      kInputSigningKeyId, side_.signer().public_key_b64(), kInputDevice, side_.scratch() / "replay", *clock_.clocks().wall);
  check_input_setup(verifier.ok(), "verifier");
  auto c = ic::AgentInputControl::create(kInputEndpoint, std::move(device_id), self_, std::move(verifier).value(),
                                         side_.credentials(), *clock_.clocks().wall);
  check_input_setup(c.ok(), "channel");
  return std::move(c).value();
}

ic::KeyCommand InputCommandServer::command(std::string id, ic::InputEvent input) const {
  return ic::KeyCommand{std::move(id), "session-1", kInputDevice, now_ms() + 60'000, std::move(input)};
}

std::string InputCommandServer::command_reply(const ic::KeyCommand& c, const CommandEnvelope& e) {
  std::string message_id = e.message_id;
  if (message_id.empty()) {
    std::lock_guard lock(mu_);
    message_id = "input-msg-" + std::to_string(++counter_);
  }
  std::string payload = "{\"device_id\":\"" + std::string(kInputDevice) + "\",\"message_id\":\"" + message_id +
                        "\",\"issued_at_ms\":" + std::to_string(now_ms()) +
                        ",\"expires_at_ms\":" + std::to_string(e.expires_at_ms.value_or(c.expires_at_ms)) +
                        ",\"kind\":\"" + e.payload_kind + "\"";
  if (!e.omit_session_id) payload += ",\"session_id\":\"" + e.session_id.value_or(c.session_id) + "\"";
  if (!e.omit_body) {
    auto body = ic::write_key_command(c);
    check_input_setup(body.ok(), "command body");
    payload += ",\"body\":" + e.body_json.value_or(*body);
  }
  payload += "}";
  const std::string signed_text = side_.signed_text(payload);
  auto sealed = core::AgentE2eKey::seal_to(side_.credentials().e2e_public_key(), side_.credentials().e2e_key_id(),
                                           kInputDevice, e.hpke_kind, core::encoding::as_bytes(signed_text));
  check_input_setup(sealed.ok(), "seal");
  core::HpkeEnvelope envelope = std::move(sealed).value();
  if (e.key_id) envelope.key_id = *e.key_id;
  if (e.device_id) envelope.device_id = *e.device_id;
  auto text = core::write_hpke_envelope(envelope);
  check_input_setup(text.ok(), "envelope text");
  return *text;
}

void InputCommandServer::queue_poll(PollAnswer answer) {
  std::lock_guard lock(mu_);
  polls_.push_back(std::move(answer));
}

void InputCommandServer::queue_command(const ic::KeyCommand& c, const CommandEnvelope& e) {
  queue_poll(PollAnswer{command_reply(c, e), std::nullopt});
}

void InputCommandServer::queue_ack(AckAnswer answer) {
  std::lock_guard lock(mu_);
  ack_answers_.push_back(std::move(answer));
}

std::vector<RecordedAck> InputCommandServer::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

std::size_t InputCommandServer::polls() const {
  std::lock_guard lock(mu_);
  return poll_count_;
}

void InputCommandServer::on_poll(std::function<void(std::size_t)> hook) {
  std::lock_guard lock(mu_);
  on_poll_ = std::move(hook);
}

Result<std::optional<std::string>, std::string> InputCommandServer::get_json(std::string_view) {
  PollAnswer answer;
  std::function<void(std::size_t)> hook;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    count = ++poll_count_;
    hook = on_poll_;
    if (!polls_.empty()) {
      answer = std::move(polls_.front());
      polls_.pop_front();
    }
  }
  if (hook) hook(count);
  if (answer.transport_error) return fail(*answer.transport_error);
  return answer.body;
}

Status<std::string> InputCommandServer::post_json(std::string_view address, std::string_view body) {
  auto payload = json::parse(body);
  check_input_setup(payload.ok(), "ack body");
  AckAnswer answer;
  {
    std::lock_guard lock(mu_);
    acks_.push_back(RecordedAck{std::string(address), *payload});
    if (!ack_answers_.empty()) {
      answer = ack_answers_.front();
      ack_answers_.pop_front();
    }
  }
  if (answer.transport_error) return fail(*answer.transport_error);
  auto path = core::endpoint_path(address);
  check_input_setup(path.ok(), "path");
  // The reply as the HTTP transport would open it.
  std::string message_id;
  {
    std::lock_guard lock(mu_);
    message_id = "input-reply-" + std::to_string(++counter_);
  }
  auto opened = side_.credentials().open_http_response("POST", address,
                                                       side_.sealed_reply(*path, answer.signed_status, "", message_id));
  if (!opened) return fail(std::move(opened).error());
  if (opened->status < 200 || opened->status > 299) {
    return fail("unexpected control acknowledgement status " + std::to_string(opened->status));
  }
  return {};
}

}  // namespace ostrel::testing
