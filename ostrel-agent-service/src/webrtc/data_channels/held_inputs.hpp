// The keys and mouse buttons a viewer holds pressed on the console desktop,
// and their release where they were pressed. Each data-channel input worker
// owns one HeldInputs; it is touched only by that worker's thread. The
// releases run on active-desktop operation threads, which get copies of the
// event and the context.
//
// Input stays tracked until its release is proven on the same desktop for
// the same console user; while it cannot be, it stays held and new input is
// refused by the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "input/display_bounds.hpp"
#include "input/input_control/input_event.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/data_channels/session_services.hpp"

namespace ostrel::service::webrtc {

using core::input_control::InputEvent;
using core::input_control::MouseButton;

// Where and for whom held input was pressed.
struct HeldInputContext {
  std::string desktop;                      // the expected desktop of the first press
  std::optional<std::string> user_binding;  // the console user's binding then
  core::DisplayBounds bounds;               // the rectangle given to the injection of that press
  friend bool operator==(const HeldInputContext&, const HeldInputContext&) = default;
};

// Invariant: with both sets empty, no context and release_unproven false.
struct HeldInputs {
  std::optional<HeldInputContext> context;  // of the first press made while nothing was held
  std::set<std::uint16_t> keys;             // virtual-key codes held down
  std::set<MouseButton> buttons;
  bool release_unproven = false;            // held input survived a required release
  // The display-view generation named by the last accepted input or
  // pointer message (kept by the dispatcher for its view mapping).
  std::optional<std::uint64_t> display_view_generation;

  bool holds_anything() const { return !keys.empty() || !buttons.empty(); }
};

inline constexpr std::string_view kActiveUserChanged = "ActiveUserChanged";

// Records the effect of one injection: only a successful press is tracked,
// and the first press fixes the context.
void track_held_input(HeldInputs& held, const InputEvent& event, bool injected,
                      std::optional<HeldInputContext> context);

// Whether held input may be released now: the current desktop (when given)
// equals the context's, ASCII case ignored; a bound context needs the same
// binding now; an unbound one only the "winlogon" desktop with nobody bound.
bool held_context_allows_cleanup(const HeldInputContext& context, const std::optional<std::string>& desktop,
                                 const std::optional<std::string>& user_binding);

// Releases each held key and button with one active-desktop operation on the
// context's desktop, when the context allows it for the snapshot's desktop
// and the current user; what cannot be released stays held and is logged.
void release_held_inputs(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                         DataChannelServices& services = system_data_channel_services());

// The input worker's side of a fence, on its own thread: releases what it
// holds and answers true on `reply` when nothing is held any more.
void answer_fence_request(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                          const FenceReply& reply, DataChannelServices& services = system_data_channel_services());

inline constexpr std::string_view kFenceRegistryFull = "WebRTC input worker registry capacity reached; peer fenced";
inline constexpr std::string_view kExitReleaseUnproven =
    "WebRTC input worker exited with held-input release unproven; keeping fence registration";

// The input worker's last release as it leaves its loop: with nothing held
// any more the registration is marked released (its record then leaves the
// registry with it); otherwise that is logged and the record stays. True
// when the release was proven.
bool release_held_inputs_on_exit(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                                 InputFenceRegistration& registration,
                                 DataChannelServices& services = system_data_channel_services());

}  // namespace ostrel::service::webrtc
