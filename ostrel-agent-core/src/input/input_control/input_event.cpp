#include "input/input_control/input_event.hpp"

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::input_control {
namespace {

using json::Error;
using json::ErrorKind;

constexpr std::string_view kButtonNames[] = {"left", "right", "middle", "x1", "x2"};

Result<MouseButton, Error> read_button(const json::Value& v) {
  if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
  for (std::size_t i = 0; i < std::size(kButtonNames); ++i) {
    if (v.as_string() == kButtonNames[i]) return static_cast<MouseButton>(i);
  }
  return fail(Error{ErrorKind::kInvalidValue});
}

Result<std::int16_t, Error> read_i16(const json::Value& v) {
  std::int64_t wide = 0;
  if (auto s = json::read_value(v, wide); !s) return fail(s.error());
  if (wide < INT16_MIN || wide > INT16_MAX) return fail(Error{ErrorKind::kOutOfRange});
  return static_cast<std::int16_t>(wide);
}

template <typename Alternative, typename Fields>
Result<InputEvent, Error> read_fields(const json::Value& value, Fields fields) {
  Alternative a;
  std::string type;
  json::RecordReader r(value, json::Unknown::kSkip);
  r.required("type", type);
  fields(r, a);
  if (auto s = r.finish(); !s) return fail(s.error());
  InputEvent e;
  e.value = std::move(a);
  return e;
}

}  // namespace

std::string_view button_name(MouseButton button) { return kButtonNames[static_cast<std::size_t>(button)]; }

Result<InputEvent, Error> read_input_event(const json::Value& value) {
  if (!value.is_object()) return fail(Error{ErrorKind::kNotRecord});
  // The alternative decides the fields, so `type` is found first wherever it is.
  const json::Value* type = nullptr;
  for (const json::Member& m : value.as_object()) {
    if (m.key != "type") continue;
    if (type != nullptr) return fail(Error{ErrorKind::kDuplicateField, "type"});
    type = &m.value;
  }
  if (type == nullptr) return fail(Error{ErrorKind::kMissingField, "type"});
  if (!type->is_string()) return fail(Error{ErrorKind::kWrongType, "type"});
  std::size_t index = std::size(kInputEventTypes);
  for (std::size_t i = 0; i < std::size(kInputEventTypes); ++i) {
    if (type->as_string() == kInputEventTypes[i]) index = i;
  }
  using E = InputEvent;
  switch (index) {
    case 0:
      return read_fields<E::Key>(value, [](json::RecordReader& r, E::Key& a) {
        r.required("virtual_key", a.virtual_key).required("pressed", a.pressed);
      });
    case 1:
      return read_fields<E::KeyChord>(
          value, [](json::RecordReader& r, E::KeyChord& a) { r.required("virtual_keys", a.virtual_keys); });
    case 2:
      return read_fields<E::LockWorkstation>(value, [](json::RecordReader&, E::LockWorkstation&) {});
    case 3:
      return read_fields<E::Text>(value, [](json::RecordReader& r, E::Text& a) { r.required("text", a.text); });
    case 4:
      return read_fields<E::MouseMove>(
          value, [](json::RecordReader& r, E::MouseMove& a) { r.required("x", a.x).required("y", a.y); });
    case 5:
      return read_fields<E::MouseButton>(value, [](json::RecordReader& r, E::MouseButton& a) {
        r.required("button", a.button, read_button).required("pressed", a.pressed);
      });
    case 6:
      return read_fields<E::MouseScroll>(value, [](json::RecordReader& r, E::MouseScroll& a) {
        r.required("delta_x", a.delta_x, read_i16).required("delta_y", a.delta_y, read_i16);
      });
    case 7:
      return read_fields<E::MouseButtonAt>(value, [](json::RecordReader& r, E::MouseButtonAt& a) {
        r.required("button", a.button, read_button).required("pressed", a.pressed).required("x", a.x).required("y", a.y);
      });
    case 8:
      return read_fields<E::MouseScrollAt>(value, [](json::RecordReader& r, E::MouseScrollAt& a) {
        r.required("delta_x", a.delta_x, read_i16)
            .required("delta_y", a.delta_y, read_i16)
            .required("x", a.x)
            .required("y", a.y);
      });
    default:
      return fail(Error{ErrorKind::kInvalidValue, "type"});
  }
}

void write_input_event(json::Writer& w, const InputEvent& event) {
  using E = InputEvent;
  w.begin_object().field("type", kInputEventTypes[event.value.index()]);
  std::visit(
      [&w](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, E::Key>) {
          w.field("virtual_key", a.virtual_key).field("pressed", a.pressed);
        } else if constexpr (std::is_same_v<T, E::KeyChord>) {
          w.key("virtual_keys").begin_array();
          for (std::uint16_t k : a.virtual_keys) w.number(static_cast<std::uint64_t>(k));
          w.end_array();
        } else if constexpr (std::is_same_v<T, E::Text>) {
          w.field("text", std::string_view(a.text));
        } else if constexpr (std::is_same_v<T, E::MouseMove>) {
          w.field("x", a.x).field("y", a.y);
        } else if constexpr (std::is_same_v<T, E::MouseButton>) {
          w.field("button", button_name(a.button)).field("pressed", a.pressed);
        } else if constexpr (std::is_same_v<T, E::MouseScroll>) {
          w.field("delta_x", a.delta_x).field("delta_y", a.delta_y);
        } else if constexpr (std::is_same_v<T, E::MouseButtonAt>) {
          w.field("button", button_name(a.button)).field("pressed", a.pressed).field("x", a.x).field("y", a.y);
        } else if constexpr (std::is_same_v<T, E::MouseScrollAt>) {
          w.field("delta_x", a.delta_x).field("delta_y", a.delta_y).field("x", a.x).field("y", a.y);
        }
      },
      event.value);
  w.end_object();
}

Result<std::string, Error> write_input_event(const InputEvent& event) {
  json::Writer w;
  write_input_event(w, event);
  return std::move(w).finish();
}

std::size_t utf16_length_of_utf8(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<std::uint8_t>(c);
    if (b < 0x80 || (b >= 0xC0 && b <= 0xEF)) {
      units += 1;
    } else if (b >= 0xF0) {
      units += 2;
    }
  }
  return units;
}

bool valid_input_event(const InputEvent& event) {
  using E = InputEvent;
  auto valid_key = [](std::uint16_t vk) { return vk >= 1 && vk <= 254; };
  auto valid_delta = [](std::int16_t d) { return d >= -kMaxScrollDelta && d <= kMaxScrollDelta; };
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, E::Key>) {
          return valid_key(a.virtual_key);
        } else if constexpr (std::is_same_v<T, E::KeyChord>) {
          if (a.virtual_keys.size() < 2 || a.virtual_keys.size() > 8) return false;
          for (std::uint16_t vk : a.virtual_keys) {
            if (!valid_key(vk)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, E::Text>) {
          return !a.text.empty() && utf16_length_of_utf8(a.text) <= kMaxTextUnits && !platform::has_control_character(a.text);
        } else if constexpr (std::is_same_v<T, E::MouseScroll> || std::is_same_v<T, E::MouseScrollAt>) {
          return valid_delta(a.delta_x) && valid_delta(a.delta_y);
        } else {
          return true;
        }
      },
      event.value);
}

}  // namespace ostrel::core::input_control
