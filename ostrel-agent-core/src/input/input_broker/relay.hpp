// The input relay pipe "\\.\pipe\OstrelInputRelay-Active" between the
// service (client, session 0) and the capture worker (server, on the input
// desktop of the console session): its frames, the server that checks each
// relayed command against the live desktop and the console policy and
// injects it, and the client the service's input-command worker calls.
//
// Frame: a 32-bit little-endian body length N (1..1024), then N bytes of
// compact JSON; one request and at most one reply per connection. Both ends
// check who the other is: the pipe admits only LocalSystem clients, and the
// client talks only to a server that runs as LocalSystem in the active
// console session, so a process that takes the name between two server
// cycles learns nothing and can acknowledge nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "input/input_control/input_command.hpp"
#include "ostrel/platform/named_pipe.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/console_policy.hpp"

namespace ostrel::core::input_broker {

using input_control::CommandAck;
using input_control::KeyCommand;

inline constexpr std::string_view kInputRelayPipeName = "OstrelInputRelay-Active";
// A protected list that gives LocalSystem all access and nobody else any.
inline constexpr std::string_view kInputRelayPipeSddl = "D:P(A;;GA;;;SY)";
inline constexpr std::size_t kMaxFrameBody = 1024;
inline constexpr std::size_t kFramePrefix = 4;
inline constexpr std::size_t kMaxFrame = kFramePrefix + kMaxFrameBody;

enum class InputBrokerErrorKind : std::uint8_t { kJson, kMessageTooLarge, kInvalidFraming, kEventOutOfBounds };

struct InputBrokerError {
  InputBrokerErrorKind kind = InputBrokerErrorKind::kInvalidFraming;
  std::string message;  // the JSON reader's or writer's, for kJson

  static InputBrokerError of(InputBrokerErrorKind k) { return {k, {}}; }
  std::string text() const;
  friend bool operator==(const InputBrokerError& e, InputBrokerErrorKind k) { return e.kind == k; }
};

// The whole frame (prefix included), reading until it has arrived; nothing
// on a failed or empty read, a length outside 1..1024 or a passed deadline.
// Never reads beyond the announced body.
std::optional<std::string> read_framed_message(platform::named_pipe::PipeConnection& pipe,
                                               platform::named_pipe::Deadline deadline = std::nullopt);

[[nodiscard]] Result<std::string, InputBrokerError> encode_input_request(const KeyCommand& command);
// Trailing white space after the JSON value is allowed.
[[nodiscard]] Result<KeyCommand, InputBrokerError> decode_input_request(std::string_view frame);
[[nodiscard]] Result<std::string, InputBrokerError> encode_input_ack(const CommandAck& ack);
[[nodiscard]] Result<CommandAck, InputBrokerError> decode_input_ack(std::string_view frame);

// The desktop a relay server serves; the capture worker serves the active
// input desktop.
enum class DesktopTarget : std::uint8_t { kActiveInputDesktop };

// What the server reads of its own desktop for each request.
struct RelayView {
  bool session_matches = false;                // own session is the active console session
  std::optional<DesktopTarget> current_target;  // the desktop the serving thread sits on, if usable
  DesktopState state = DesktopState::kUnavailable;
  ConsolePolicy policy;
  std::uint64_t now_ms = 0;
};
RelayView read_relay_view(const WallClock& wall);

// Why the server refuses the command, by the first rule that applies;
// nothing when it is to be injected.
std::optional<input_control::CommandFailure> relay_refusal(const KeyCommand& command, DesktopTarget served,
                                                           const RelayView& view);

struct RelayServerEnvironment {
  const WallClock* wall = nullptr;  // null: the system clock
  Sleeper* sleeper = nullptr;       // null: the system's
  // When set, the server returns within about 100 ms while it waits for a
  // client (the capture worker leaves it unset: the server lives as long as
  // the process).
  const std::atomic<bool>* stop = nullptr;
};

// Serves the pipe, one client at a time, until the security descriptor
// cannot be built or `stop` is set. Runs on the thread that sits on the
// served desktop ("ostrel-local-input-broker" in the capture worker).
void serve_input_broker(DesktopTarget served, const SharedCaptureBounds& bounds,
                        const RelayServerEnvironment& environment = {});

struct RelayClientTimings {
  // Retries of a missing or busy pipe end this long after the first try.
  std::chrono::milliseconds open_window{900};
  std::chrono::milliseconds retry_pause{50};
  // The whole exchange after the pipe is open: the base, plus this much for
  // every UTF-16 unit of a text, but never past the command's expiry; then
  // the relay counts as unavailable.
  // Only a server that has stalled for good should reach it: on a loaded
  // machine each typed character takes several times its 15 ms pause, and
  // a text that was typed must not be reported as failed.
  std::chrono::milliseconds exchange_base{5000};
  std::chrono::milliseconds exchange_per_unit{60};
};

// The acknowledgement to post, or the reason to reject the command. Runs
// on the service's input-command worker thread and blocks it until the
// exchange has ended. The chord Ctrl, Alt, Delete never takes the pipe: it
// raises the secure attention sequence (secure_attention.hpp).
Result<CommandAck, input_control::CommandFailure> send_to_interactive_helper(const KeyCommand& command);
Result<CommandAck, input_control::CommandFailure> send_to_interactive_helper(const KeyCommand& command,
                                                                             const Clocks& clocks,
                                                                             const RelayClientTimings& timings);

}  // namespace ostrel::core::input_broker
