#include "webrtc/data_channels/input_worker.hpp"

#include <chrono>
#include <thread>

#include "base/agent_logging.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/held_inputs.hpp"
#include "webrtc/data_channels/state_reports.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {

InputWorkerRoom system_input_worker_room() {
  return InputWorkerRoom{[](std::string_view room) { return support_runtime::room_view_allowed(room); },
                         [](std::string_view room) { return support_runtime::local_stop_notification(room); }};
}

namespace {

// Takes an event, the reliable queue first; none after `wait` without one.
// `closed` is set when the reliable queue is empty and every sender gone.
// Both queues ring one bell, which is what the worker sleeps on.
std::optional<InboundDataChannelEvent> receive_event(const InputWorkerStart& s, bool& closed) {
  const auto deadline = std::chrono::steady_clock::now() + kInputWorkerReceiveWait;
  InboundDataChannelEvent event;
  for (;;) {
    const std::uint64_t seen = s.bell->rings();
    switch (s.reliable.try_receive(event)) {
      case ReceiveStatus::kReceived: return event;
      case ReceiveStatus::kDisconnected: closed = true; return std::nullopt;
      case ReceiveStatus::kEmpty: break;
    }
    if (s.pointer.try_receive(event) == ReceiveStatus::kReceived) return event;
    if (!s.bell->wait_past(seen, deadline)) return std::nullopt;
  }
}

}  // namespace

void run_input_worker(InputWorkerStart s) {
  PeerState& peer = *s.peer;
  DataChannelServices& services = *s.services;
  const auto& snapshot = *s.snapshot;
  auto registry = s.registry ? s.registry : fence_worker_registry();

  const std::uint64_t worker_id = RTC_WORKER_ID.fetch_add(1) + 1;
  auto [mailbox_tx, mailbox_rx] = make_channel<FenceReply>(kFenceMailboxCapacity);
  auto registration = InputFenceRegistration::register_in(registry, worker_id, mailbox_tx);
  mailbox_tx = {};
  if (!registration) {
    s.session_alive->store(false);
    (void)s.commands.try_send(GstCommand::end_peer(s.generation));
    core::log_agent_event(kFenceRegistryFull);
  }

  DataChannelContext context;
  context.session_id = s.session_id;
  context.expires_at_ms = s.expires_at_ms;
  context.operator_connection_id = s.operator_connection_id;
  context.capture_bounds = s.capture_bounds.get();
  context.snapshot = s.snapshot.get();
  context.session_active = s.session_alive.get();
  context.keyframe_request = &peer.keyframe_request;
  context.notify_media_wakeup = [peer = s.peer] { notify_media_wakeup(peer->wakeup); };
  context.display_view = s.display_view;
  if (s.display_view) context.view_state = peer.view;
  context.peer_id = s.generation;
  context.grant_governed = s.support_room_id.has_value();
  context.services = s.services;

  DataChannelWorkerState worker;
  std::optional<LastDisplayReport> last_display;
  std::optional<SignalMessage> stop_ack;
  auto last_activity = services.monotonic_now();
  bool waited = false;

  auto input_inactive = [&] {
    worker.input_active = false;
    services.record_rtc_session_activity(false);
    release_held_inputs(worker.held, snapshot, services);
  };

  while (true) {
    // Fence requests.
    FenceReply reply;
    while (mailbox_rx.try_receive(reply) == ReceiveStatus::kReceived) {
      answer_fence_request(worker.held, snapshot, reply, services);
    }
    // The support room.
    if (s.support_room_id && !s.room.view_allowed(*s.support_room_id)) {
      if (auto stop = s.room.local_stop(*s.support_room_id)) {
        stop_ack = SignalMessage{ControlAckSignal{*s.support_room_id, stop->epoch, stop->grant_revision,
                                                  std::string(kAckStopped)}};
      }
      s.session_alive->store(false);
      (void)s.commands.try_send(GstCommand::end_peer(s.generation));
    }
    // Activity.
    if (worker.input_active) {
      const auto now = services.monotonic_now();
      if (now - last_activity >= kActivityReportInterval) {
        services.record_rtc_session_activity(true);
        last_activity = now;
      }
    }
    // Reports.
    send_desktop_state_if_changed(worker.control_channel, worker.last_desktop_state, s.session_id,
                                  s.operator_connection_id, snapshot, *s.capture_bounds, services);
    if (s.display_view && worker.input_active && s.session_alive->load()) {
      send_display_state_if_changed(worker.control_channel, last_display, s.session_id, peer.view, s.generation);
    }
    // The session ended.
    if (!s.session_alive->load()) break;
    // Expiry.
    if (services.now_ms() >= s.expires_at_ms) {
      s.session_alive->store(false);
      GstCommand close = GstCommand::end_peer(s.generation);
      (void)s.commands.send_while(close, std::chrono::steady_clock::now() + kSignalSendLimit, kSignalSendSlice,
                                  [&] { return !peer.stop.load(); });
      break;
    }
    // The control channel closed under active input.
    if (worker.input_active && !s.control_open->load()) input_inactive();
    // The session not installed yet.
    if (!peer.route.session_live.load()) {
      if (waited) {
        s.session_alive->store(false);
        break;
      }
      std::this_thread::sleep_for(kInputWorkerInstallNap);
      continue;
    }
    // Receive.
    bool closed = false;
    auto event = receive_event(s, closed);
    waited = true;
    if (closed) break;
    if (!event) continue;
    // The session ended while the worker waited.
    if (!peer.route.session_live.load() || !s.session_alive->load()) {
      s.session_alive->store(false);
      break;
    }
    // A closed channel: the control channel's close ends active input.
    if (auto* gone = std::get_if<DataChannelClosed>(&event->value)) {
      if (gone->label == webrtc_protocol::kControlChannel) {
        input_inactive();
        worker.last_desktop_state.reset();
        last_display.reset();
      }
      continue;
    }
    auto& message = std::get<InboundDataChannelMessage>(event->value);
    if (message.label == webrtc_protocol::kControlChannel && !s.control_open->load()) continue;
    dispatch_data_channel_message(std::move(message), context, worker);
  }

  // Leaving.
  bool proven = false;
  if (registration) {
    proven = release_held_inputs_on_exit(worker.held, snapshot, *registration, services);
  } else {
    release_held_inputs(worker.held, snapshot, services);
    proven = !worker.held.holds_anything();
  }
  if (proven && stop_ack) remember_control_ack(*peer.acks, *stop_ack);
  registration.reset();
  peer.view.retire_peer(s.generation);
  services.record_rtc_session_activity(false);
}

}  // namespace ostrel::service::webrtc
