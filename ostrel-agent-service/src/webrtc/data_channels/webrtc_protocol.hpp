// The JSON protocol of the media session's three data channels: the channel
// labels and size limit, the browser's messages (an envelope with `v`,
// `session_id`, `type` and the body members of that type beside them), the
// three optional numbers read before the typed decode, the identifier rule,
// the decode-error summary written into log lines, and the agent's replies.
//
// Pure values and functions; any thread. Replies are built as JSON values
// and written with their members in ascending order of their names
// (webrtc/data_channels/data_channel.hpp sends them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "input/input_control/input_event.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::webrtc_protocol {

inline constexpr std::string_view kControlChannel = "ostrel.control.v1";
inline constexpr std::string_view kClipboardChannel = "ostrel.clipboard.v1";
inline constexpr std::string_view kPointerChannel = "ostrel.pointer.v1";

// Largest message, inbound or outbound, in bytes of UTF-8.
inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxIdentifierBytes = 128;

// The error codes of the replies.
inline constexpr std::string_view kControlNotOwned = "ControlNotOwned";
inline constexpr std::string_view kStaleDisplayGeneration = "StaleDisplayGeneration";
inline constexpr std::string_view kInvalidRequest = "InvalidRequest";
inline constexpr std::string_view kHeldInputReleaseUnproven = "HeldInputReleaseUnproven";
inline constexpr std::string_view kHeldInputContextUnproven = "HeldInputContextUnproven";
inline constexpr std::string_view kInvalidInput = "InvalidInput";
inline constexpr std::string_view kStaleDesktopGeneration = "StaleDesktopGeneration";
inline constexpr std::string_view kDesktopTransition = "DesktopTransition";
inline constexpr std::string_view kClipboardResponseTooLarge =
    "clipboard response exceeds the DataChannel message limit";

namespace bodies {
struct Hello {
  std::string id;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct DisplayFramePresented {
  std::string id;
  std::uint64_t view_generation = 0;
  std::string request_id;
  friend bool operator==(const DisplayFramePresented&, const DisplayFramePresented&) = default;
};
struct Input {
  std::string id;
  core::input_control::InputEvent event;
  friend bool operator==(const Input&, const Input&) = default;
};
struct Pointer {
  std::string id;
  std::uint64_t seq = 0;
  core::input_control::InputEvent event;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};
struct ClipboardSet {
  std::string id;
  std::string text;
  friend bool operator==(const ClipboardSet&, const ClipboardSet&) = default;
};
struct ClipboardGet {
  std::string id;
  friend bool operator==(const ClipboardGet&, const ClipboardGet&) = default;
};
}  // namespace bodies

// The body, tagged by `type`; alternatives in the order of kMessageTypes.
struct DataChannelBody {
  using Hello = bodies::Hello;
  using DisplayFramePresented = bodies::DisplayFramePresented;
  using Input = bodies::Input;
  using Pointer = bodies::Pointer;
  using ClipboardSet = bodies::ClipboardSet;
  using ClipboardGet = bodies::ClipboardGet;

  std::variant<Hello, DisplayFramePresented, Input, Pointer, ClipboardSet, ClipboardGet> value;

  // The request identifier every body carries.
  const std::string& id() const;
  std::string_view type() const;
  // input, pointer, clipboard_set and clipboard_get: the types that act on
  // the desktop and need control of it.
  bool controlled() const;
  friend bool operator==(const DataChannelBody&, const DataChannelBody&) = default;
};

inline constexpr std::string_view kMessageTypes[] = {"hello",   "display_frame_presented", "input",
                                                     "pointer", "clipboard_set",           "clipboard_get"};

struct DataChannelMessage {
  std::uint8_t v = 0;
  std::string session_id;
  DataChannelBody body;
  friend bool operator==(const DataChannelMessage&, const DataChannelMessage&) = default;
};

// The optional numbers of the top-level object. Each counts only when it is
// given once as a JSON integer from 0 to 2^64-1; anything else is absent.
struct MessageNumbers {
  std::optional<std::uint64_t> control_epoch;
  std::optional<std::uint64_t> view_generation;
  std::optional<std::uint64_t> desktop_generation;
  friend bool operator==(const MessageNumbers&, const MessageNumbers&) = default;
};

// Why a text could not be read: "data" (JSON, but not a valid message),
// "io", "eof" (the text ended inside a value) or "syntax", with the 1-based
// line and column where the reader stopped (both 0 for data errors).
struct DecodeError {
  enum class Category : std::uint8_t { kData, kIo, kEof, kSyntax };
  Category category = Category::kData;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// "<category> at line <L>, column <C>"; never quotes the message.
std::string data_channel_json_error_summary(const DecodeError& error);

// Parses the whole text as one JSON value (trailing text other than white
// space fails). Repeated members are kept, so the decode sees them. The
// caller refuses a text over kMaxMessageBytes first.
[[nodiscard]] Result<core::json::Value, DecodeError> parse_data_channel_json(std::string_view text);
// The three optional numbers of a parsed message (all absent for a value
// that is not an object).
MessageNumbers read_message_numbers(const core::json::Value& value);
// The envelope and body: `v` (integer 0..255), `session_id` (string) and
// `type` once each, every member of the body once with its JSON type;
// members no body names are ignored. Any failure is a data error.
[[nodiscard]] Result<DataChannelMessage, DecodeError> decode_data_channel_message(const core::json::Value& value);

// 1 to 128 bytes, each an ASCII letter or digit, "-", "." or "_".
bool valid_data_identifier(std::string_view id);

// "input", "clipboard", "desktop_generation", then "display_view_v1" and
// "display_all_v1" with a display view.
std::vector<std::string> hello_capabilities(bool display_view);

// The replies, as JSON objects (the writer sorts the members).
core::json::Value hello_ack(std::string_view session_id, std::string_view id, bool display_view);
// `error` present only when the result is a failure.
core::json::Value input_result(std::string_view session_id, std::string_view id, const Status<std::string>& result);
// Success: `text` (null for a write); failure: `error`.
core::json::Value clipboard_result(std::string_view session_id, std::string_view id,
                                   const Result<std::optional<std::string>, std::string>& result);
// `error` always present, null on success.
core::json::Value display_frame_result(std::string_view session_id, std::string_view id, std::string_view request_id,
                                       std::uint64_t view_generation, const Status<std::string>& result);

}  // namespace ostrel::service::webrtc_protocol
