#include "input/input_broker/relay.hpp"

#include <algorithm>
#include <thread>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "input/input_broker/injection.hpp"
#include "input/input_broker/secure_attention.hpp"
#include "input/input_control/input_event.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace np = platform::named_pipe;
namespace sessions = platform::sessions;
namespace pd = platform::desktop;
using input_control::CommandFailure;
using input_control::CommandResult;

using namespace std::chrono_literals;

std::string frame_of(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(kFramePrefix + body.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  frame.append(body);
  return frame;
}

std::uint32_t prefix_of(std::string_view frame) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(frame[static_cast<std::size_t>(i)]);
  return n;
}

// The body of a well-formed frame.
Result<std::string_view, InputBrokerError> frame_body(std::string_view frame) {
  if (frame.size() < kFramePrefix + 1 || frame.size() > kMaxFrame) {
    return fail(InputBrokerError::of(InputBrokerErrorKind::kInvalidFraming));
  }
  const std::uint32_t n = prefix_of(frame);
  if (n < 1 || n > kMaxFrameBody || n != frame.size() - kFramePrefix) {
    return fail(InputBrokerError::of(InputBrokerErrorKind::kInvalidFraming));
  }
  return frame.substr(kFramePrefix);
}

InputBrokerError json_error(const json::Error& e) { return {InputBrokerErrorKind::kJson, e.message()}; }

bool read_exactly(np::PipeConnection& pipe, char* out, std::size_t size, const np::Deadline& deadline) {
  std::size_t have = 0;
  while (have < size) {
    auto n = pipe.read(out + have, size - have, deadline);
    if (!n || *n == 0) return false;
    have += *n;
  }
  return true;
}

bool write_all(np::PipeConnection& pipe, std::string_view bytes, const np::Deadline& deadline) {
  while (!bytes.empty()) {
    auto n = pipe.write(bytes, deadline);
    if (!n || *n == 0) return false;
    bytes.remove_prefix(*n);
  }
  return true;
}

bool peer_is_local_system(std::uint32_t pid, std::optional<std::uint32_t> session) {
  auto token = platform::tokens::open_process_token(pid);
  if (!token || token->token().user_sid != platform::tokens::kLocalSystemSid) return false;
  return !session || token->token().session_id == *session;
}

void wait_or_stop(Sleeper& sleeper, std::chrono::milliseconds total, const std::atomic<bool>* stop) {
  for (auto left = total; left > 0ms; left -= 100ms) {
    if (stop != nullptr && stop->load()) return;
    sleeper.sleep_for(std::min<std::chrono::milliseconds>(left, 100ms));
  }
}

// One cycle's exchange with an admitted client.
void serve_one(np::PipeConnection& pipe, DesktopTarget served, const SharedCaptureBounds& bounds,
               const WallClock& wall, Sleeper& sleeper) {
  // The pipe admits only LocalSystem; the service is the only client.
  if (!peer_is_local_system(pipe.peer_process_id(), std::nullopt)) return;
  auto frame = read_framed_message(pipe);
  if (!frame) return;
  auto command = decode_input_request(*frame);
  if (!command) return;

  const RelayView view = read_relay_view(wall);
  CommandAck ack{command->id, command->session_id, CommandResult::kInjected, std::nullopt};
  if (auto refusal = relay_refusal(*command, served, view)) {
    ack.result = CommandResult::kRejected;
    ack.reason = refusal;
  } else {
    // The capture worker's writer waits while text is typed.
    const bool injected = bounds.with_read_lock([&](const std::optional<DisplayBounds>& copy) {
      return inject_windows_input(command->input, copy, sleeper);
    });
    if (!injected) {
      ack.result = CommandResult::kRejected;
      ack.reason = CommandFailure::kSendInputFailed;
    }
  }
  auto reply = encode_input_ack(ack);
  if (!reply) return;
  if (write_all(pipe, *reply, std::nullopt)) (void)pipe.flush();
}

std::uint64_t text_units(const input_control::InputEvent& event) {
  const auto* text = std::get_if<input_control::InputEvent::Text>(&event.value);
  return text == nullptr ? 0 : input_control::utf16_length_of_utf8(text->text);
}

}  // namespace

std::string InputBrokerError::text() const {
  switch (kind) {
    case InputBrokerErrorKind::kJson:
      return "input IPC JSON serialization failed: " + message;
    case InputBrokerErrorKind::kMessageTooLarge:
      return "input IPC message exceeds the size limit";
    case InputBrokerErrorKind::kInvalidFraming:
      return "input IPC message framing is invalid";
    case InputBrokerErrorKind::kEventOutOfBounds:
      return "input IPC event is outside supported bounds";
  }
  return {};
}

std::optional<std::string> read_framed_message(np::PipeConnection& pipe, np::Deadline deadline) {
  std::string frame(kFramePrefix, '\0');
  if (!read_exactly(pipe, frame.data(), kFramePrefix, deadline)) return std::nullopt;
  const std::uint32_t n = prefix_of(frame);
  if (n < 1 || n > kMaxFrameBody) return std::nullopt;
  frame.resize(kFramePrefix + n);
  if (!read_exactly(pipe, frame.data() + kFramePrefix, n, deadline)) return std::nullopt;
  return frame;
}

Result<std::string, InputBrokerError> encode_input_request(const KeyCommand& command) {
  if (!input_control::valid_input_event(command.input)) {
    return fail(InputBrokerError::of(InputBrokerErrorKind::kEventOutOfBounds));
  }
  auto body = input_control::write_key_command(command);
  if (!body) return fail(json_error(body.error()));
  if (body->size() > kMaxFrameBody) return fail(InputBrokerError::of(InputBrokerErrorKind::kMessageTooLarge));
  return frame_of(*body);
}

Result<KeyCommand, InputBrokerError> decode_input_request(std::string_view frame) {
  auto body = frame_body(frame);
  if (!body) return fail(std::move(body).error());
  auto command = input_control::parse_key_command(*body);
  if (!command) return fail(json_error(command.error()));
  if (!input_control::valid_input_event(command->input)) {
    return fail(InputBrokerError::of(InputBrokerErrorKind::kEventOutOfBounds));
  }
  return std::move(command).value();
}

Result<std::string, InputBrokerError> encode_input_ack(const CommandAck& ack) {
  auto body = input_control::write_command_ack(ack);
  if (!body) return fail(json_error(body.error()));
  if (body->size() > kMaxFrameBody) return fail(InputBrokerError::of(InputBrokerErrorKind::kMessageTooLarge));
  return frame_of(*body);
}

Result<CommandAck, InputBrokerError> decode_input_ack(std::string_view frame) {
  auto body = frame_body(frame);
  if (!body) return fail(std::move(body).error());
  auto ack = input_control::parse_command_ack(*body);
  if (!ack) return fail(json_error(ack.error()));
  return std::move(ack).value();
}

RelayView read_relay_view(const WallClock& wall) {
  RelayView view;
  const auto station = get_user_object_name(pd::process_window_station());
  std::optional<std::string> input;
  {
    auto opened = pd::open_input_desktop(pd::kDesktopReadObjects);
    if (opened.first.valid()) input = get_user_object_name(opened.first);
  }
  const auto thread = get_user_object_name(pd::thread_desktop());
  if (station && input && thread && station->size() == 7 && encoding::equals_ignoring_ascii_case(*station, "WinSta0") &&
      encoding::equals_ignoring_ascii_case(*thread, *input) && valid_input_desktop_name(*input)) {
    view.current_target = DesktopTarget::kActiveInputDesktop;
  }

  const std::uint32_t console = sessions::active_console_session_id();
  if (!input) {
    view.state = DesktopState::kUnavailable;
  } else if (console == sessions::kNoConsoleSession) {
    view.state = DesktopState::kNoConsoleSession;
  } else if (auto evidence = query_session_desktop_evidence(console)) {
    view.state = classify_desktop_name(*input, static_cast<int>(*evidence));
  } else {
    view.state = DesktopState::kUnavailable;
  }
  view.policy = ConsolePolicy::configured(wall);
  view.now_ms = unix_ms_saturating(wall.now());
  auto own = platform::tokens::process_id_to_session_id(platform::current_process_id());
  const std::uint32_t console_now = sessions::active_console_session_id();
  view.session_matches = console_now != sessions::kNoConsoleSession && own && *own == console_now;
  return view;
}

std::optional<CommandFailure> relay_refusal(const KeyCommand& command, DesktopTarget served, const RelayView& view) {
  if (view.now_ms >= command.expires_at_ms) return CommandFailure::kExpired;
  if (is_secure_attention_chord(command.input)) return CommandFailure::kUnsupportedDesktop;
  if (!view.session_matches) return CommandFailure::kUnsupportedDesktop;
  if (view.current_target != served) return CommandFailure::kUnsupportedDesktop;
  if (!view.policy.admits(view.state)) return CommandFailure::kUnsupportedDesktop;
  return std::nullopt;
}

void serve_input_broker(DesktopTarget served, const SharedCaptureBounds& bounds,
                        const RelayServerEnvironment& environment) {
  const WallClock& wall = environment.wall != nullptr ? *environment.wall : *system_clocks().wall;
  Sleeper& sleeper = environment.sleeper != nullptr ? *environment.sleeper : *system_clocks().sleeper;
  const std::string sddl(kInputRelayPipeSddl);
  for (;;) {
    if (environment.stop != nullptr && environment.stop->load()) return;
    if (!platform::parse_sddl(sddl)) return;
    np::PipeServerOptions options;
    options.sddl = sddl;
    options.first_instance = true;
    options.buffer_size = static_cast<std::uint32_t>(kMaxFrame);
    auto server = np::PipeServer::create(kInputRelayPipeName, options);
    if (!server) {
      wait_or_stop(sleeper, 1000ms, environment.stop);
      continue;
    }
    auto pipe = server->connect(environment.stop);
    if (!pipe) {
      if (pipe.error() == np::kErrorOperationAborted) return;
      continue;
    }
    serve_one(*pipe, served, bounds, wall, sleeper);
    pipe->close();
  }
}

Result<CommandAck, CommandFailure> send_to_interactive_helper(const KeyCommand& command) {
  return send_to_interactive_helper(command, system_clocks(), RelayClientTimings{});
}

Result<CommandAck, CommandFailure> send_to_interactive_helper(const KeyCommand& command, const Clocks& clocks,
                                                              const RelayClientTimings& timings) {
  if (is_secure_attention_chord(command.input)) return raise_secure_attention(command, *clocks.wall);

  const auto open_deadline = clocks.monotonic->now() + timings.open_window;
  np::PipeConnection pipe;
  for (;;) {
    auto opened = np::open_pipe(kInputRelayPipeName);
    if (opened) {
      pipe = std::move(opened).value();
      break;
    }
    const bool retryable = opened.error() == np::kErrorFileNotFound || opened.error() == np::kErrorPipeBusy;
    const bool unexpired = unix_ms_saturating(clocks.wall->now()) < command.expires_at_ms;
    if (!retryable || !unexpired || clocks.monotonic->now() >= open_deadline) {
      return fail(CommandFailure::kHelperUnavailable);
    }
    clocks.sleeper->sleep_for(timings.retry_pause);
  }
  // Only the capture worker may hear a command and answer it: LocalSystem in
  // the active console session. Anyone else who holds the name gets nothing.
  const std::uint32_t console = sessions::active_console_session_id();
  if (console == sessions::kNoConsoleSession || !peer_is_local_system(pipe.peer_process_id(), console)) {
    return fail(CommandFailure::kHelperUnavailable);
  }
  // One limit for the whole exchange, so that a server that accepts and then
  // stalls cannot hold the worker (and its generation's stop) for good; it
  // never runs past the command's expiry.
  const std::uint64_t now_ms = unix_ms_saturating(clocks.wall->now());
  const std::uint64_t left_ms = command.expires_at_ms > now_ms ? command.expires_at_ms - now_ms : 0;
  const auto limit = timings.exchange_base + text_units(command.input) * timings.exchange_per_unit;
  const auto limit_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0));
  const auto capped = std::min(limit_ms, left_ms);
  const np::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capped);

  auto request = encode_input_request(command);
  if (!request) return fail(CommandFailure::kHelperUnavailable);
  if (!write_all(pipe, *request, deadline)) return fail(CommandFailure::kHelperUnavailable);
  auto reply = read_framed_message(pipe, deadline);
  if (!reply) return fail(CommandFailure::kHelperUnavailable);
  auto ack = decode_input_ack(*reply);
  if (!ack) return fail(CommandFailure::kHelperUnavailable);
  if (ack->result == CommandResult::kRejected && ack->reason == CommandFailure::kUnsupportedDesktop) {
    return fail(CommandFailure::kUnsupportedDesktop);
  }
  return std::move(ack).value();
}

}  // namespace ostrel::core::input_broker
