#include "webrtc/data_channels/held_inputs.hpp"

#include <utility>
#include <vector>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "input/input_broker/injection.hpp"
#include "input/input_control/input_command.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace ic = core::input_control;

void restore_invariant(HeldInputs& held) {
  if (held.holds_anything()) return;
  held.context.reset();
  held.release_unproven = false;
}

template <typename Set, typename Value>
void press_or_release(HeldInputs& held, Set& set, Value value, bool pressed, std::optional<HeldInputContext>& context) {
  if (pressed) {
    set.insert(value);
    if (!held.context) held.context = std::move(context);
  } else {
    set.erase(value);
  }
}

// One release on the context's desktop, for the context's user.
Status<std::string> release_one(const HeldInputContext& context, const InputEvent& release,
                                DataChannelServices& services) {
  return desktop_dispatch::run_on_fresh_desktop(
      context.desktop, [context, release, &services]() -> Status<std::string> {
        if (services.active_user_binding() != context.user_binding) return fail(std::string(kActiveUserChanged));
        auto injected = core::input_broker::apply_live_input(release, context.bounds);
        if (!injected) return fail(std::string(ic::display_name(injected.error())));
        return {};
      });
}

}  // namespace

void track_held_input(HeldInputs& held, const InputEvent& event, bool injected,
                      std::optional<HeldInputContext> context) {
  if (!injected) return;
  if (const auto* key = std::get_if<InputEvent::Key>(&event.value)) {
    press_or_release(held, held.keys, key->virtual_key, key->pressed, context);
  } else if (const auto* button = std::get_if<InputEvent::MouseButton>(&event.value)) {
    press_or_release(held, held.buttons, button->button, button->pressed, context);
  } else if (const auto* at = std::get_if<InputEvent::MouseButtonAt>(&event.value)) {
    press_or_release(held, held.buttons, at->button, at->pressed, context);
  }
  restore_invariant(held);
}

bool held_context_allows_cleanup(const HeldInputContext& context, const std::optional<std::string>& desktop,
                                 const std::optional<std::string>& user_binding) {
  if (desktop && !core::encoding::equals_ignoring_ascii_case(*desktop, context.desktop)) return false;
  if (context.user_binding) return user_binding && *user_binding == *context.user_binding;
  return core::encoding::equals_ignoring_ascii_case(context.desktop, "winlogon") && !user_binding;
}

void release_held_inputs(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                         DataChannelServices& services) {
  if (!held.holds_anything()) {
    restore_invariant(held);
    return;
  }
  if (!held.context) return;
  const HeldInputContext context = *held.context;
  const std::optional<std::string> desktop = snapshot.read().desktop_name;
  if (!held_context_allows_cleanup(context, desktop, services.active_user_binding())) return;

  const std::vector<std::uint16_t> keys(held.keys.begin(), held.keys.end());
  for (const std::uint16_t key : keys) {
    const InputEvent release{InputEvent::Key{key, false}};
    if (auto s = release_one(context, release, services); s) {
      held.keys.erase(key);
    } else {
      core::log_agent_event("Could not release held WebRTC key: " + core::encoding::quoted_escaped(s.error()));
    }
  }
  const std::vector<MouseButton> buttons(held.buttons.begin(), held.buttons.end());
  for (const MouseButton button : buttons) {
    const InputEvent release{InputEvent::MouseButton{button, false}};
    if (auto s = release_one(context, release, services); s) {
      held.buttons.erase(button);
    } else {
      core::log_agent_event("Could not release held WebRTC pointer button: " +
                            core::encoding::quoted_escaped(s.error()));
    }
  }
  restore_invariant(held);
}

void answer_fence_request(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                          const FenceReply& reply, DataChannelServices& services) {
  release_held_inputs(held, snapshot, services);
  (void)reply.try_send(!held.holds_anything());  // one place, this one answer
}

bool release_held_inputs_on_exit(HeldInputs& held, const desktop_dispatch::DesktopStreamSnapshotLock& snapshot,
                                 InputFenceRegistration& registration, DataChannelServices& services) {
  release_held_inputs(held, snapshot, services);
  if (held.holds_anything()) {
    core::log_agent_event(kExitReleaseUnproven);
    return false;
  }
  registration.mark_released();
  return true;
}

}  // namespace ostrel::service::webrtc
