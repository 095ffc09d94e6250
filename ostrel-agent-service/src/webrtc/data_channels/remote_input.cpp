#include "webrtc/data_channels/remote_input.hpp"

#include <string>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "input/clipboard.hpp"
#include "webrtc/data_channels/display_input.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace protocol = webrtc_protocol;
using desktop_dispatch::DesktopStreamSnapshot;
using desktop_dispatch::DesktopStreamSnapshotLock;

// Generations the browser can hold exactly (JavaScript numbers).
constexpr std::uint64_t kGenerationLimit = std::uint64_t{1} << 53;

std::string text(std::string_view s) { return std::string(s); }

std::optional<DisplayViewBinding> view_binding(const DataChannelContext& context,
                                               const protocol::MessageNumbers& numbers) {
  if (!context.display_view || !context.view_state || !numbers.view_generation) return std::nullopt;
  return DisplayViewBinding{*context.view_state, context.peer_id, *numbers.view_generation};
}

// The stream-generation check every dispatcher operation starts with, on
// the operation thread after revalidation; `refusal` is its failure text.
Status<std::string> check_stream_generation(const DesktopStreamSnapshotLock& snapshot, std::uint64_t generation,
                                            std::string_view refusal) {
  const bool current = snapshot.with_read_lock([&](const DesktopStreamSnapshot& s) {
    return s.live_media && s.desktop_name.has_value() && s.generation == generation;
  });
  if (!current) return fail(text(refusal));
  return {};
}

bool qualifies_now(const DataChannelContext& context, const DesktopStreamSnapshot& snapshot,
                   const protocol::MessageNumbers& numbers) {
  return context.capture_bounds->with_read_lock([&](const std::optional<core::DisplayBounds>& bounds) {
    return stream_qualifies(snapshot, numbers.desktop_generation, bounds.has_value());
  });
}

// The input and pointer operation.
Status<std::string> run_input(const DataChannelContext& context, const DesktopStreamSnapshot& snapshot,
                              const protocol::MessageNumbers& numbers, const InputEvent& event,
                              const core::DisplayBounds& bounds) {
  return desktop_dispatch::with_expected_desktop(
      snapshot.desktop_name,
      [lock = context.snapshot, generation = snapshot.generation, view = view_binding(context, numbers), event,
       bounds]() -> Status<std::string> {
        if (auto s = check_stream_generation(*lock, generation, protocol::kStaleDesktopGeneration); !s) return s;
        return with_display_input(view, event, bounds);
      });
}

}  // namespace

bool stream_qualifies(const DesktopStreamSnapshot& snapshot, std::optional<std::uint64_t> desktop_generation,
                      bool bounds_present) {
  return snapshot.generation != 0 && snapshot.generation < kGenerationLimit && snapshot.live_media &&
         snapshot.desktop_name.has_value() && desktop_generation == snapshot.generation && bounds_present;
}

void handle_input(const DataChannelContext& context, DataChannelWorkerState& worker, DataChannel& channel,
                  const protocol::bodies::Input& body, const protocol::MessageNumbers& numbers,
                  const DesktopStreamSnapshot& snapshot) {
  Status<std::string> result;
  std::optional<HeldInputContext> held_context;
  if (!core::input_control::valid_input_event(body.event)) {
    result = fail(text(protocol::kInvalidInput));
  } else if (!qualifies_now(context, snapshot, numbers)) {
    result = fail(text(protocol::kStaleDesktopGeneration));
  } else if (const auto bounds = context.capture_bounds->get(); !bounds) {
    result = fail(text(protocol::kDesktopTransition));
  } else {
    held_context = HeldInputContext{*snapshot.desktop_name, context.services->active_user_binding(), *bounds};
    result = run_input(context, snapshot, numbers, body.event, *bounds);
  }
  track_held_input(worker.held, body.event, result.ok(), std::move(held_context));
  send_input_result(channel, context.session_id, body.id, result);
}

void handle_pointer(const DataChannelContext& context, DataChannelWorkerState& worker,
                    const protocol::bodies::Pointer& body, const protocol::MessageNumbers& numbers,
                    const DesktopStreamSnapshot& snapshot) {
  if (!qualifies_now(context, snapshot, numbers)) return;
  if (worker.last_pointer_seq && body.seq <= *worker.last_pointer_seq) {
    core::log_agent_event(kStalePointer);
    return;
  }
  worker.last_pointer_seq = body.seq;

  std::optional<core::DisplayBounds> bounds;
  const bool qualifies = context.capture_bounds->with_read_lock([&](const std::optional<core::DisplayBounds>& b) {
    bounds = b;
    return stream_qualifies(snapshot, numbers.desktop_generation, b.has_value());
  });
  Status<std::string> result;
  if (!qualifies) {
    result = fail(text(protocol::kStaleDesktopGeneration));
  } else if (!bounds) {
    result = fail(text(protocol::kDesktopTransition));
  } else {
    result = run_input(context, snapshot, numbers, body.event, *bounds);
  }
  if (!result) core::log_agent_event(std::string(kPointerRejected) + core::encoding::quoted_escaped(result.error()));
  send_desktop_state_if_changed(worker.control_channel, worker.last_desktop_state, context.session_id,
                                context.operator_connection_id, *context.snapshot, *context.capture_bounds,
                                *context.services);
}

void handle_clipboard_set(const DataChannelContext& context, DataChannel& channel,
                          const protocol::bodies::ClipboardSet& body, const protocol::MessageNumbers& numbers) {
  Status<std::string> result;
  if (auto valid = core::clipboard::validate_clipboard_text(body.text); !valid) {
    result = std::move(valid);
  } else if (const DesktopStreamSnapshot copy = context.snapshot->read(); !qualifies_now(context, copy, numbers)) {
    result = fail(text(protocol::kDesktopTransition));
  } else {
    result = desktop_dispatch::with_expected_desktop(
        copy.desktop_name, [lock = context.snapshot, generation = copy.generation,
                            view = view_binding(context, numbers), value = body.text]() -> Status<std::string> {
          if (auto s = check_stream_generation(*lock, generation, protocol::kDesktopTransition); !s) return s;
          return with_display_action(view, [&]() -> Status<std::string> { return core::clipboard::set_text(value); });
        });
  }
  if (result) {
    send_clipboard_result(channel, context.session_id, body.id, std::optional<std::string>());
  } else {
    send_clipboard_result(channel, context.session_id, body.id, fail(result.error()));
  }
}

void handle_clipboard_get(const DataChannelContext& context, DataChannel& channel,
                          const protocol::bodies::ClipboardGet& body, const protocol::MessageNumbers& numbers) {
  Result<std::string, std::string> result = fail(text(protocol::kDesktopTransition));
  if (const DesktopStreamSnapshot copy = context.snapshot->read(); qualifies_now(context, copy, numbers)) {
    result = desktop_dispatch::with_expected_desktop(
        copy.desktop_name, [lock = context.snapshot, generation = copy.generation,
                            view = view_binding(context, numbers)]() -> Result<std::string, std::string> {
          if (auto s = check_stream_generation(*lock, generation, protocol::kDesktopTransition); !s) {
            return fail(s.error());
          }
          return with_display_action(view, []() -> Result<std::string, std::string> {
            return core::clipboard::get_text();
          });
        });
  }
  if (result) {
    send_clipboard_result(channel, context.session_id, body.id, std::optional<std::string>(std::move(result).value()));
  } else {
    send_clipboard_result(channel, context.session_id, body.id, fail(result.error()));
  }
}

}  // namespace ostrel::service::webrtc
