// Input and clipboard actions of a data-channel session through its
// display-view binding: with a binding the event is mapped into the view and
// the action runs only while the view is still the one the browser saw;
// without one it runs directly. Run on the active-desktop operation thread
// (webrtc/data_channels/remote_input.cpp); the action runs while the view's own lock is
// held, so it must not call back into the same view state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/display_view_state.hpp"
#include "input/display_bounds.hpp"
#include "input/input_control/input_event.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::webrtc {

// The view a session's input was aimed at: the peer's shared view state,
// the peer identifier in it and the message's view generation.
struct DisplayViewBinding {
  DisplayViewState state;
  std::uint64_t peer_id = 0;
  std::uint64_t view_generation = 0;
};

// What the view needs of an input event: its kind, position and press.
ViewInputEvent view_input_event(const core::input_control::InputEvent& event);

// Injects the event with `bounds` (the capture bounds its coordinates refer
// to); a failed injection gives the failure's name ("UnsupportedDesktop",
// "SendInputFailed", ...), a view refusal its own text.
[[nodiscard]] Status<std::string> with_display_input(const std::optional<DisplayViewBinding>& view,
                                                     const core::input_control::InputEvent& event,
                                                     const std::optional<core::DisplayBounds>& bounds);

// Runs a clipboard action (returning Result<T, std::string> or
// Status<std::string>) under the view's currency check, or directly.
template <typename Action>
auto with_display_action(const std::optional<DisplayViewBinding>& view, Action&& action) -> decltype(action()) {
  if (!view) return action();
  DisplayViewState state = view->state;  // a copy shares the state
  return state.with_input(view->peer_id, view->view_generation, std::forward<Action>(action));
}

}  // namespace ostrel::service::webrtc
