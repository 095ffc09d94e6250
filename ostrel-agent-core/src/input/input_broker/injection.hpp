// One InputEvent as Windows input on the desktop of the calling thread:
// inject_windows_input builds the INPUT records of the event and hands them
// to SendInput in one call (text: one call per character, each after a fresh
// admission check); apply_live_input is the entry of live input, which
// switches the thread to physical coordinates, validates, applies the
// desktop admission rule and injects. Pointer positions are 0..65535 on each
// axis of the display bounds.
//
// Both run on the caller's thread, which must sit on the input desktop; they
// take no lock. Text blocks the caller 15 ms per character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "input/input_control/input_command.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::input_broker {

using input_control::CommandFailure;
using input_control::InputEvent;

inline constexpr std::chrono::milliseconds kTextCharacterPause{15};

// True when SendInput took every record built for the event. Assumes the
// event passed valid_input_event and the caller applied the admission rule.
bool inject_windows_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds);
bool inject_windows_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds, Sleeper& sleeper);

// Success, UnsupportedDesktop (the desktop does not admit input) or
// SendInputFailed (everything else). Restores the thread's DPI awareness.
Status<CommandFailure> apply_live_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds);
Status<CommandFailure> apply_live_input(const InputEvent& event, const std::optional<DisplayBounds>& bounds,
                                        Sleeper& sleeper);

// (unit, key-up) for each UTF-16 unit of the text: down, then up.
std::vector<std::pair<char16_t, bool>> unicode_key_transitions(std::string_view text);

// One SendInput call; logs "SendInput inserted {} of {} events
// (last_error={})" when fewer went in. Returns how many did.
std::uint32_t send_input_with_diagnostic(std::span<const platform::input::InputRecord> records);

// A position normalised to `bounds` as a position on the 0..65535 scale of
// the whole virtual desktop; nothing when it falls outside it.
std::optional<std::pair<std::int32_t, std::int32_t>> output_to_virtual_desktop_point(
    std::uint16_t x, std::uint16_t y, const DisplayBounds& bounds, const platform::monitors::Rect& virtual_desktop);

// The union of all monitor rectangles; nothing when no monitor can be read.
std::optional<platform::monitors::Rect> virtual_desktop_rect();

// The chord Ctrl, Alt, Delete: exactly the codes 17, 18, 46 in this order.
// It never goes to SendInput; it is the secure attention sequence.
bool is_secure_attention_chord(const InputEvent& event);

// The system clock in Unix milliseconds: 0 before the epoch, saturating.
std::uint64_t unix_time_ms();

}  // namespace ostrel::core::input_broker
