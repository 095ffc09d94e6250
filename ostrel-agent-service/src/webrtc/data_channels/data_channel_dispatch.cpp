#include "webrtc/data_channels/data_channel_dispatch.hpp"

#include <string>
#include <utility>

#include "base/agent_logging.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/data_channels/remote_input.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace protocol = webrtc_protocol;
using protocol::DataChannelBody;
using protocol::DataChannelMessage;
using protocol::MessageNumbers;

void log(std::string_view line) { core::log_agent_event(line); }

bool is_pointer(const DataChannelBody& body) { return std::holds_alternative<DataChannelBody::Pointer>(body.value); }
bool is_input(const DataChannelBody& body) { return std::holds_alternative<DataChannelBody::Input>(body.value); }
bool is_clipboard(const DataChannelBody& body) {
  return std::holds_alternative<DataChannelBody::ClipboardSet>(body.value) ||
         std::holds_alternative<DataChannelBody::ClipboardGet>(body.value);
}

// Control ownership: the fence, when the message arrived and now, and the
// support grant's epoch for a governed session.
bool control_owned(const DataChannelContext& context, const MessageNumbers& numbers, bool arrived_fenced) {
  if (arrived_fenced || RTC_INPUT_FENCED.load()) return false;
  if (!context.grant_governed) return true;
  if (!numbers.control_epoch) return false;
  return context.services->allow_peer_input(context.session_id, std::to_string(context.operator_connection_id),
                                            *numbers.control_epoch);
}

// The display-view generation the message was sent against is the current one.
bool view_generation_current(const DataChannelContext& context, const MessageNumbers& numbers) {
  if (!context.display_view) return true;
  if (!numbers.view_generation || !context.view_state) return false;
  return context.view_state->input_generation_matches(context.peer_id, *numbers.view_generation);
}

void refuse_stale_view(const DataChannelContext& context, DataChannel& channel, const DataChannelBody& body) {
  const Status<std::string> stale = fail(std::string(protocol::kStaleDisplayGeneration));
  if (is_input(body)) {
    send_input_result(channel, context.session_id, body.id(), stale);
  } else if (is_clipboard(body)) {
    send_clipboard_result(channel, context.session_id, body.id(), fail(stale.error()));
  }
}

// The held-input gate: false when the message stops here (with its reply or
// log line).
bool held_input_gate(const DataChannelContext& context, DataChannelWorkerState& worker, DataChannel& channel,
                     const DataChannelBody& body, const MessageNumbers& numbers,
                     const desktop_dispatch::DesktopStreamSnapshot& snapshot) {
  HeldInputs& held = worker.held;
  const bool changed =
      (worker.held_input_generation && *worker.held_input_generation != snapshot.generation) || !snapshot.live_media;
  if (changed) {
    if (held.holds_anything()) held.release_unproven = true;
    release_held_inputs(held, *context.snapshot, *context.services);
    worker.last_pointer_seq.reset();
    if (held.holds_anything()) {
      if (is_input(body)) {
        send_input_result(channel, context.session_id, body.id(),
                          fail(std::string(protocol::kHeldInputReleaseUnproven)));
      } else if (is_pointer(body)) {
        log(kPointerReleaseUnproven);
      }
      return false;
    }
  }
  worker.held_input_generation = snapshot.generation;
  if (held.release_unproven) release_held_inputs(held, *context.snapshot, *context.services);
  if (held.holds_anything()) {
    const bool allowed = !held.release_unproven && held.context &&
                         held_context_allows_cleanup(*held.context, snapshot.desktop_name,
                                                     context.services->active_user_binding());
    if (!allowed) {
      if (is_input(body)) {
        send_input_result(channel, context.session_id, body.id(),
                          fail(std::string(protocol::kHeldInputContextUnproven)));
      } else if (is_pointer(body)) {
        log(kPointerContextUnproven);
      }
      return false;
    }
  }
  if (context.display_view && (is_input(body) || is_pointer(body))) {
    held.display_view_generation = numbers.view_generation;
  }
  return true;
}

void hello(const DataChannelContext& context, DataChannelWorkerState& worker, const DataChannelRef& channel,
           const DataChannelBody::Hello& body) {
  worker.input_active = true;
  context.services->record_rtc_session_activity(true);
  if (context.keyframe_request != nullptr) context.keyframe_request->store(true);
  if (context.notify_media_wakeup) context.notify_media_wakeup();
  send_channel_json(*channel, protocol::hello_ack(context.session_id, body.id, context.display_view));
  worker.control_channel = channel;
  worker.last_desktop_state.reset();
}

void display_frame_presented(const DataChannelContext& context, DataChannel& channel,
                             const DataChannelBody::DisplayFramePresented& body) {
  Status<std::string> result;
  if (!protocol::valid_data_identifier(body.request_id)) {
    result = fail(std::string(protocol::kInvalidRequest));
  } else {
    std::optional<DisplayViewState> view = context.view_state;  // a copy shares the state
    if (!view || !view->frame_presented(context.peer_id, body.view_generation, body.request_id)) {
      result = fail(std::string(protocol::kStaleDisplayGeneration));
    }
  }
  send_channel_json(channel, protocol::display_frame_result(context.session_id, body.id, body.request_id,
                                                            body.view_generation, result));
}

}  // namespace

void dispatch_data_channel_message(InboundDataChannelMessage message, const DataChannelContext& context,
                                   DataChannelWorkerState& worker) {
  if (message.channel == nullptr) return;  // nothing to answer on
  // Size, JSON, the optional numbers, the decode.
  if (message.text.size() > protocol::kMaxMessageBytes) {
    log(kRejectedOversized);
    return;
  }
  auto parsed = protocol::parse_data_channel_json(message.text);
  if (!parsed) {
    log(std::string(kRejectedInvalidJson) + protocol::data_channel_json_error_summary(parsed.error()) + ")");
    return;
  }
  const MessageNumbers numbers = protocol::read_message_numbers(*parsed);
  auto decoded = protocol::decode_data_channel_message(*parsed);
  if (!decoded) {
    log(std::string(kRejectedInvalidJson) + protocol::data_channel_json_error_summary(decoded.error()) + ")");
    return;
  }
  const DataChannelMessage& m = *decoded;
  const DataChannelBody& body = m.body;

  // The session.
  const bool active = context.session_active != nullptr && context.session_active->load();
  if (m.v != protocol::kProtocolVersion || m.session_id != context.session_id ||
      !(context.services->now_ms() < context.expires_at_ms) || !active) {
    log(kRejectedSession);
    return;
  }
  // The identifier.
  if (!protocol::valid_data_identifier(body.id())) {
    log(kRejectedInvalidId);
    return;
  }
  DataChannel& channel = *message.channel;
  if (body.controlled()) {
    // Control ownership.
    if (!control_owned(context, numbers, message.arrived_fenced)) {
      send_input_result(channel, context.session_id, body.id(), fail(std::string(protocol::kControlNotOwned)));
      return;
    }
    // The display-view generation.
    if (!view_generation_current(context, numbers)) {
      refuse_stale_view(context, channel, body);
      return;
    }
  }
  // One copy of the snapshot for the rest of the call.
  const desktop_dispatch::DesktopStreamSnapshot snapshot = context.snapshot->read();
  // The held-input gate.
  if (!held_input_gate(context, worker, channel, body, numbers, snapshot)) return;

  // Per type, on its channel.
  const auto wrong_channel = [&](std::string_view label, bool admitted) {
    if (message.label == label && admitted) return false;
    log(kRejectedWrongChannel);
    return true;
  };
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, DataChannelBody::Hello>) {
          if (wrong_channel(protocol::kControlChannel, true)) return;
          hello(context, worker, message.channel, b);
        } else if constexpr (std::is_same_v<B, DataChannelBody::DisplayFramePresented>) {
          if (wrong_channel(protocol::kControlChannel, context.display_view && worker.input_active)) return;
          display_frame_presented(context, channel, b);
        } else if constexpr (std::is_same_v<B, DataChannelBody::Input>) {
          if (wrong_channel(protocol::kControlChannel, worker.input_active)) return;
          handle_input(context, worker, channel, b, numbers, snapshot);
        } else if constexpr (std::is_same_v<B, DataChannelBody::Pointer>) {
          const bool move = std::holds_alternative<InputEvent::MouseMove>(b.event.value);
          if (wrong_channel(protocol::kPointerChannel, move && worker.input_active)) return;
          handle_pointer(context, worker, b, numbers, snapshot);
        } else if constexpr (std::is_same_v<B, DataChannelBody::ClipboardSet>) {
          if (wrong_channel(protocol::kClipboardChannel, worker.input_active)) return;
          handle_clipboard_set(context, channel, b, numbers);
        } else {
          if (wrong_channel(protocol::kClipboardChannel, worker.input_active)) return;
          handle_clipboard_get(context, channel, b, numbers);
        }
      },
      body.value);
}

}  // namespace ostrel::service::webrtc
