#include "input/input_broker/injection.hpp"

#include <algorithm>
#include <string>

#include "base/agent_logging.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "input/physical_coordinates.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/utf16.hpp"
#include "policy/console_policy.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace pi = platform::input;
using platform::monitors::Rect;
using E = InputEvent;
using Records = std::vector<pi::InputRecord>;

constexpr std::uint16_t kCtrl = 17;
constexpr std::uint16_t kAlt = 18;
constexpr std::uint16_t kDelete = 46;

pi::InputRecord key_record(std::uint16_t vk, bool up) {
  return pi::InputRecord::key({vk, 0, up ? pi::kKeyEventFKeyUp : 0u, 0, 0});
}

pi::InputRecord unicode_record(char16_t unit, bool up) {
  return pi::InputRecord::key(
      {0, static_cast<std::uint16_t>(unit), pi::kKeyEventFUnicode | (up ? pi::kKeyEventFKeyUp : 0u), 0, 0});
}

pi::InputRecord mouse_record(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::InputRecord::pointer({dx, dy, data, flags, 0, 0});
}

pi::InputRecord button_record(input_control::MouseButton button, bool pressed) {
  using B = input_control::MouseButton;
  switch (button) {
    case B::kLeft:
      return mouse_record(0, 0, 0, pressed ? pi::kMouseEventFLeftDown : pi::kMouseEventFLeftUp);
    case B::kRight:
      return mouse_record(0, 0, 0, pressed ? pi::kMouseEventFRightDown : pi::kMouseEventFRightUp);
    case B::kMiddle:
      return mouse_record(0, 0, 0, pressed ? pi::kMouseEventFMiddleDown : pi::kMouseEventFMiddleUp);
    case B::kX1:
      return mouse_record(0, 0, pi::kXButton1, pressed ? pi::kMouseEventFXDown : pi::kMouseEventFXUp);
    case B::kX2:
      break;
  }
  return mouse_record(0, 0, pi::kXButton2, pressed ? pi::kMouseEventFXDown : pi::kMouseEventFXUp);
}

void add_wheel(Records& records, std::int16_t delta_x, std::int16_t delta_y) {
  if (delta_x != 0) {
    records.push_back(mouse_record(0, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(delta_x)),
                                   pi::kMouseEventFHWheel));
  }
  if (delta_y != 0) {
    records.push_back(mouse_record(0, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(delta_y)),
                                   pi::kMouseEventFWheel));
  }
}

// The absolute move to (x, y) of the bounds; nothing when it cannot be placed.
std::optional<pi::InputRecord> move_record(std::uint16_t x, std::uint16_t y,
                                           const std::optional<DisplayBounds>& bounds) {
  if (!bounds) return std::nullopt;
  const auto desktop = virtual_desktop_rect();
  if (!desktop) return std::nullopt;
  const auto point = output_to_virtual_desktop_point(x, y, *bounds, *desktop);
  if (!point) return std::nullopt;
  return mouse_record(point->first, point->second, 0,
                      pi::kMouseEventFMove | pi::kMouseEventFVirtualDesk | pi::kMouseEventFAbsolute);
}

bool send_all(const Records& records) {
  return send_input_with_diagnostic(records) == records.size();
}

bool chord(const std::vector<std::uint16_t>& keys) {
  Records records;
  for (std::uint16_t vk : keys) records.push_back(key_record(vk, false));
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) records.push_back(key_record(*it, true));
  const std::uint32_t inserted = send_input_with_diagnostic(records);
  if (inserted == records.size()) return true;
  // Release what went down and was not released yet, last first, so that no
  // modifier stays held on the console.
  const std::size_t n = keys.size();
  const std::size_t held = inserted <= n ? inserted : 2 * n - inserted;
  if (held > 0) {
    Records release;
    for (std::size_t i = held; i-- > 0;) release.push_back(key_record(keys[i], true));
    (void)send_input_with_diagnostic(release);
  }
  return false;
}

bool text_admitted() {
  const ConsolePolicy policy = ConsolePolicy::configured();
  return policy.admits(live_desktop_state());
}

// One step of typing: the admission check, then one SendInput call.
std::uint32_t send_text_step(const Records& records) {
  if (!text_admitted()) return 0;
  return send_input_with_diagnostic(records);
}

bool type_text(std::string_view text, Sleeper& sleeper) {
  if (text.empty()) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const auto transitions = unicode_key_transitions(text.substr(at, length));
    at += length;
    Records records;
    for (const auto& [unit, up] : transitions) records.push_back(unicode_record(unit, up));
    const std::uint32_t inserted = send_text_step(records);
    if (inserted < records.size()) {
      if (inserted % 2 == 1) {
        // A key-down went in without its key-up.
        const Records up{unicode_record(transitions[inserted - 1].first, true)};
        (void)send_text_step(up);
      }
      sleeper.sleep_for(kTextCharacterPause);
      return false;
    }
    sleeper.sleep_for(kTextCharacterPause);
  }
  return true;
}

}  // namespace

std::vector<std::pair<char16_t, bool>> unicode_key_transitions(std::string_view text) {
  std::vector<std::pair<char16_t, bool>> out;
  const std::u16string units = platform::utf16::from_utf8_lossy(text);
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    out.emplace_back(unit, false);
    out.emplace_back(unit, true);
  }
  return out;
}

std::uint32_t send_input_with_diagnostic(std::span<const pi::InputRecord> records) {
  const pi::SendInputResult r = pi::send_input(records);
  if (r.inserted != records.size()) {
    log_agent_event("SendInput inserted " + std::to_string(r.inserted) + " of " + std::to_string(records.size()) +
                    " events (last_error=" + std::to_string(r.last_error) + ")");
  }
  return r.inserted;
}

std::optional<std::pair<std::int32_t, std::int32_t>> output_to_virtual_desktop_point(std::uint16_t x,
                                                                                     std::uint16_t y,
                                                                                     const DisplayBounds& bounds,
                                                                                     const Rect& desktop) {
  auto axis = [](std::int64_t v, std::int64_t low, std::int64_t high, std::int64_t vlow,
                 std::int64_t vhigh) -> std::optional<std::int32_t> {
    const std::int64_t w = high - low;
    const std::int64_t vw = vhigh - vlow;
    if (w <= 0 || vw <= 0) return std::nullopt;
    const std::int64_t p = low + ((w - 1) * v + 32767) / 65535;
    if (p < vlow || p >= vhigh) return std::nullopt;
    if (vw == 1) return 0;
    return static_cast<std::int32_t>(((p - vlow) * 65535 + (vw - 1) / 2) / (vw - 1));
  };
  const auto nx = axis(x, bounds.left, bounds.right, desktop.left, desktop.right);
  if (!nx) return std::nullopt;
  const auto ny = axis(y, bounds.top, bounds.bottom, desktop.top, desktop.bottom);
  if (!ny) return std::nullopt;
  return std::make_pair(*nx, *ny);
}

std::optional<Rect> virtual_desktop_rect() {
  std::optional<Rect> merged;
  const bool enumerated = platform::monitors::enum_display_monitors([&](const platform::monitors::MonitorHandle& m) {
    const auto info = platform::monitors::get_monitor_info(m);
    if (!info) return true;  // skipped
    if (!merged) {
      merged = info->monitor;
    } else {
      merged->left = std::min(merged->left, info->monitor.left);
      merged->top = std::min(merged->top, info->monitor.top);
      merged->right = std::max(merged->right, info->monitor.right);
      merged->bottom = std::max(merged->bottom, info->monitor.bottom);
    }
    return true;
  });
  if (!enumerated) return std::nullopt;
  return merged;
}

bool is_secure_attention_chord(const InputEvent& event) {
  const auto* chord = std::get_if<E::KeyChord>(&event.value);
  return chord != nullptr && chord->virtual_keys.size() == 3 && chord->virtual_keys[0] == kCtrl &&
         chord->virtual_keys[1] == kAlt && chord->virtual_keys[2] == kDelete;
}

std::uint64_t unix_time_ms() { return unix_ms_saturating(system_clocks().wall->now()); }

bool inject_windows_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds, Sleeper& sleeper) {
  return std::visit(
      [&](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, E::Key>) {
          return send_all({key_record(a.virtual_key, !a.pressed)});
        } else if constexpr (std::is_same_v<T, E::KeyChord>) {
          return !is_secure_attention_chord(event) && chord(a.virtual_keys);
        } else if constexpr (std::is_same_v<T, E::LockWorkstation>) {
          return platform::desktop::lock_workstation();
        } else if constexpr (std::is_same_v<T, E::Text>) {
          return type_text(a.text, sleeper);
        } else if constexpr (std::is_same_v<T, E::MouseMove>) {
          auto move = move_record(a.x, a.y, bounds);
          return move && send_all({*move});
        } else if constexpr (std::is_same_v<T, E::MouseButton>) {
          return send_all({button_record(a.button, a.pressed)});
        } else if constexpr (std::is_same_v<T, E::MouseScroll>) {
          if (a.delta_x == 0 && a.delta_y == 0) return false;
          Records records;
          add_wheel(records, a.delta_x, a.delta_y);
          return send_all(records);
        } else if constexpr (std::is_same_v<T, E::MouseButtonAt>) {
          auto move = move_record(a.x, a.y, bounds);
          return move && send_all({*move, button_record(a.button, a.pressed)});
        } else {
          static_assert(std::is_same_v<T, E::MouseScrollAt>);
          auto move = move_record(a.x, a.y, bounds);
          if (!move) return false;
          Records records{*move};
          add_wheel(records, a.delta_x, a.delta_y);
          return send_all(records);
        }
      },
      event.value);
}

bool inject_windows_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds) {
  return inject_windows_input(event, bounds, *system_clocks().sleeper);
}

Status<CommandFailure> apply_live_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds,
                                        Sleeper& sleeper) {
  auto physical = PhysicalDpiContext::enter();
  if (!physical) return fail(CommandFailure::kSendInputFailed);
  if (!input_control::valid_input_event(event)) return fail(CommandFailure::kSendInputFailed);
  const DesktopState state = live_desktop_state();
  if (!ConsolePolicy::configured().admits(state)) return fail(CommandFailure::kUnsupportedDesktop);
  if (!inject_windows_input(event, bounds, sleeper)) return fail(CommandFailure::kSendInputFailed);
  return {};
}

Status<CommandFailure> apply_live_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds) {
  return apply_live_input(event, bounds, *system_clocks().sleeper);
}

}  // namespace ostrel::core::input_broker
