#include "webrtc/data_channels/display_input.hpp"

#include "input/input_broker/injection.hpp"
#include "input/input_control/input_command.hpp"

namespace ostrel::service::webrtc {
namespace {

using core::input_control::InputEvent;

Status<std::string> inject(const InputEvent& event, const std::optional<core::DisplayBounds>& bounds) {
  auto injected = core::input_broker::apply_live_input(event, bounds);
  if (!injected) return fail(std::string(core::input_control::display_name(injected.error())));
  return {};
}

}  // namespace

ViewInputEvent view_input_event(const InputEvent& event) {
  ViewInputEvent out;
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value)) {
    out.kind = ViewInputEvent::Kind::kMouseMove;
    out.x = move->x;
    out.y = move->y;
  } else if (const auto* button = std::get_if<InputEvent::MouseButtonAt>(&event.value)) {
    out.kind = ViewInputEvent::Kind::kMouseButtonAt;
    out.x = button->x;
    out.y = button->y;
    out.pressed = button->pressed;
  } else if (const auto* scroll = std::get_if<InputEvent::MouseScrollAt>(&event.value)) {
    out.kind = ViewInputEvent::Kind::kMouseScrollAt;
    out.x = scroll->x;
    out.y = scroll->y;
  }
  return out;
}

Status<std::string> with_display_input(const std::optional<DisplayViewBinding>& view, const InputEvent& event,
                                       const std::optional<core::DisplayBounds>& bounds) {
  if (!view) return inject(event, bounds);
  auto disposition = view->state.input_event_for_view(view->view_generation, view_input_event(event));
  if (!disposition) return fail(std::move(disposition).error());
  InputEvent mapped = event;
  if (*disposition == ViewInputDisposition::kPlainRelease) {
    const auto& at = std::get<InputEvent::MouseButtonAt>(event.value);
    mapped = InputEvent{InputEvent::MouseButton{at.button, false}};
  }
  DisplayViewState state = view->state;  // a copy shares the state
  return state.with_input(view->peer_id, view->view_generation,
                                [&]() -> Status<std::string> { return inject(mapped, bounds); });
}

}  // namespace ostrel::service::webrtc
