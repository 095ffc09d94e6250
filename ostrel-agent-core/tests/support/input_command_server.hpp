// Test-side Gateway of the input command API: an InputControlTransport that
// answers polls with commands sealed to the agent and signed as the Admin
// signs them (with fault options), opens every sealed request as the Admin
// would, records the acknowledgements and answers them with signed, sealed
// replies. Credentials and the verifier live in a temp folder; the clock is
// a FakeClock. One per test; the transport may be used from the worker's
// thread while the test thread scripts it.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "input/input_control/channel.hpp"
#include "support/admin_side.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {

inline constexpr const char* kInputDevice = "dev-input-1";
inline constexpr const char* kInputEndpoint = "https://gw.example/api/v2/agents/heartbeat";

// How the envelope around a command deviates from the Admin's.
struct CommandEnvelope {
  std::optional<std::string> key_id;     // HPKE envelope key id
  std::optional<std::string> device_id;  // HPKE envelope device id
  std::string hpke_kind = "command";
  std::string payload_kind = "command";
  std::optional<std::string> session_id;  // payload session id; empty: the command's
  bool omit_session_id = false;
  std::optional<std::uint64_t> expires_at_ms;  // payload expiry; empty: the command's
  bool omit_body = false;
  std::optional<std::string> body_json;  // the body as this text instead of the command
  std::string message_id;                // empty: fresh
};

struct PollAnswer {
  std::optional<std::string> body;  // nothing: 204
  std::optional<std::string> transport_error;
};

struct AckAnswer {
  std::uint16_t signed_status = 200;
  std::optional<std::string> transport_error;
};

struct RecordedAck {
  std::string address;
  core::json::Value payload;
};

class InputCommandServer final : public core::input_control::InputControlTransport {
 public:
  InputCommandServer();
  ~InputCommandServer() override;

  Result<std::optional<std::string>, std::string> get_json(std::string_view address) override;
  Status<std::string> post_json(std::string_view address, std::string_view body) override;

  // A channel on this server with a durable verifier of its own.
  core::input_control::AgentInputControl channel(std::string device_id = kInputDevice);
  std::shared_ptr<InputCommandServer> self();

  // A command for this device valid for a minute.
  core::input_control::KeyCommand command(std::string id, core::input_control::InputEvent input) const;
  // The poll reply carrying `command`.
  std::string command_reply(const core::input_control::KeyCommand& command, const CommandEnvelope& envelope = {});
  void queue_poll(PollAnswer answer);
  void queue_command(const core::input_control::KeyCommand& command, const CommandEnvelope& envelope = {});
  void queue_ack(AckAnswer answer);

  // Called after every poll with the number of polls so far (from the
  // polling thread), e.g. to stop a worker.
  void on_poll(std::function<void(std::size_t)> hook);

  std::vector<RecordedAck> acks() const;
  std::size_t polls() const;
  core::FakeClock& clock() { return clock_; }
  std::uint64_t now_ms() const { return clock_.wall_ms(); }
  const core::AgentCredentials& credentials() const { return side_.credentials(); }

 private:
  mutable std::mutex mu_;
  core::FakeClock clock_;
  AdminSide side_;
  std::deque<PollAnswer> polls_;
  std::deque<AckAnswer> ack_answers_;
  std::vector<RecordedAck> acks_;
  std::size_t poll_count_ = 0;
  std::function<void(std::size_t)> on_poll_;
  std::uint64_t counter_ = 0;
  std::shared_ptr<InputCommandServer> self_;
};

}  // namespace ostrel::testing
