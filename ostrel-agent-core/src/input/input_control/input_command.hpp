// The signed input command, its outcome and its acknowledgement, with their
// JSON forms: the body of the Admin-signed command payload, the
// acknowledgement posted to the server, and the request and reply of the
// input relay pipe. Plain values; pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "input/input_control/input_event.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::input_control {

struct KeyCommand {
  std::string id;
  std::string session_id;
  std::string device_id;
  std::uint64_t expires_at_ms = 0;
  InputEvent input;
  friend bool operator==(const KeyCommand&, const KeyCommand&) = default;
};

enum class CommandResult : std::uint8_t { kInjected, kRejected };

enum class CommandFailure : std::uint8_t { kExpired, kUnsupportedDesktop, kHelperUnavailable, kSendInputFailed };

struct CommandAck {
  std::string command_id;
  std::string session_id;
  CommandResult result = CommandResult::kInjected;
  std::optional<CommandFailure> reason;
  friend bool operator==(const CommandAck&, const CommandAck&) = default;
};

// Wire strings ("injected", "unsupported_desktop") and display names
// ("Injected", "UnsupportedDesktop").
std::string_view json_name(CommandResult result);
std::string_view json_name(CommandFailure failure);
std::string_view display_name(CommandResult result);
std::string_view display_name(CommandFailure failure);

// The five members exactly once each, in any order; others ignored. The
// value must not have had repeated members merged (see read_input_event).
// Identifiers are not checked here.
[[nodiscard]] Result<KeyCommand, json::Error> read_key_command(const json::Value& value);
// The same from JSON text (white space around the value allowed).
[[nodiscard]] Result<KeyCommand, json::Error> parse_key_command(std::string_view text);
// Compact, members in declaration order. Fails only on text that is not UTF-8.
[[nodiscard]] Result<std::string, json::Error> write_key_command(const KeyCommand& command);

// "command_id", "session_id" and "result" exactly once, "reason" at most
// once (absent or null: none); values case-sensitive.
[[nodiscard]] Result<CommandAck, json::Error> read_command_ack(const json::Value& value);
[[nodiscard]] Result<CommandAck, json::Error> parse_command_ack(std::string_view text);
// Compact, "reason" always written (null without one).
[[nodiscard]] Result<std::string, json::Error> write_command_ack(const CommandAck& ack);

// 1 to 128 bytes, each an ASCII letter, digit, "-", "." or "_".
bool valid_identifier(std::string_view text);
// valid_identifier, and not "." or "..": the rule for an identifier that
// becomes a segment of a URL path, where dot segments would be resolved away.
bool valid_path_identifier(std::string_view text);

// A rejection of the command with these ids.
CommandAck rejected_command_ack(std::string_view command_id, std::string_view session_id, CommandFailure reason);

inline constexpr std::size_t kMaxIdentifierBytes = 128;

}  // namespace ostrel::core::input_control
