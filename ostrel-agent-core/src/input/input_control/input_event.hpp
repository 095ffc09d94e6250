// One remote input action (a key, a chord, text, a pointer action, locking
// the workstation), its JSON form in both directions and its validity rules.
// Every road of remote input reads this form and tests every event with
// valid_input_event before acting on it or passing it on.
//
// Plain values; every function is pure and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::json {
class Writer;
}

namespace ostrel::core::input_control {

// The pointer buttons of the Windows pointer interface; x1 and x2 are the
// first and second side buttons.
enum class MouseButton : std::uint8_t { kLeft, kRight, kMiddle, kX1, kX2 };

// The alternatives, in declaration order (InputEvent names them too).
namespace events {

using Button = input_control::MouseButton;

struct Key {
  std::uint16_t virtual_key = 0;
  bool pressed = false;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyChord {
  std::vector<std::uint16_t> virtual_keys;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};
struct LockWorkstation {
  friend bool operator==(const LockWorkstation&, const LockWorkstation&) = default;
};
struct Text {
  std::string text;  // UTF-8
  friend bool operator==(const Text&, const Text&) = default;
};
struct MouseMove {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  Button button = Button::kLeft;
  bool pressed = false;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseScroll {
  std::int16_t delta_x = 0;
  std::int16_t delta_y = 0;
  friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};
struct MouseButtonAt {
  Button button = Button::kLeft;
  bool pressed = false;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const MouseButtonAt&, const MouseButtonAt&) = default;
};
struct MouseScrollAt {
  std::int16_t delta_x = 0;
  std::int16_t delta_y = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const MouseScrollAt&, const MouseScrollAt&) = default;
};

}  // namespace events

struct InputEvent {
  using Key = events::Key;
  using KeyChord = events::KeyChord;
  using LockWorkstation = events::LockWorkstation;
  using Text = events::Text;
  using MouseMove = events::MouseMove;
  using MouseButton = events::MouseButton;
  using MouseScroll = events::MouseScroll;
  using MouseButtonAt = events::MouseButtonAt;
  using MouseScrollAt = events::MouseScrollAt;

  // In declaration order; the index is the alternative.
  std::variant<Key, KeyChord, LockWorkstation, Text, MouseMove, MouseButton, MouseScroll, MouseButtonAt,
               MouseScrollAt>
      value;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// The JSON `type` of each alternative, in declaration order.
inline constexpr std::string_view kInputEventTypes[] = {
    "key", "key_chord", "lock_workstation", "text", "mouse_move", "mouse_button", "mouse_scroll",
    "mouse_button_at", "mouse_scroll_at"};

std::string_view button_name(MouseButton button);

// Reads one event from a JSON value; members must not have been merged (parse
// with json::DuplicateKeys::kKeepAll, or kRefuse), so that a field given twice
// is seen. `type` exactly once and anywhere; each field of the alternative
// exactly once; other members ignored; integers exact and never clamped;
// null refused. The error names the first problem found.
[[nodiscard]] Result<InputEvent, json::Error> read_input_event(const json::Value& value);

// Streams the event as the next value of `writer`: compact, `type` first,
// then the fields in declaration order.
void write_input_event(json::Writer& writer, const InputEvent& event);
[[nodiscard]] Result<std::string, json::Error> write_input_event(const InputEvent& event);

// The bounds of every alternative. Allocates nothing and walks a text at
// most twice.
bool valid_input_event(const InputEvent& event);

// UTF-16 code units of UTF-8 text, counted from its bytes without
// converting: a byte below 0x80 or a lead byte 0xC0..0xEF counts 1, a lead
// byte 0xF0 or above 2, a continuation byte 0.
std::size_t utf16_length_of_utf8(std::string_view text);

inline constexpr std::size_t kMaxTextUnits = 128;
inline constexpr std::int16_t kMaxScrollDelta = 1200;

}  // namespace ostrel::core::input_control
