#include "webrtc/gst_worker.hpp"

#include <deque>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "frame_relay/gstreamer_runtime.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/support_grant.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {

using core::log_agent_event;

bool policy_admits_offer_without_grant() {
  auto flags = support_runtime::policy_flags();
  return flags.ok() && !flags->require_local_confirmation;
}

namespace {

class Worker {
 public:
  explicit Worker(GstWorkerStart start) : s_(std::move(start)), peer_(*s_.peer) { fill_world(); }

  void run() {
    auto next_tick = std::chrono::steady_clock::now() + kGstWorkerTick;
    while (!peer_.stop.load()) {
      GstCommand command;
      bool have_command = s_.commands.try_receive(command) == ReceiveStatus::kReceived;
      bool handled = false;
      if (!have_command) {
        QueuedMediaFrame frame;
        const ReceiveStatus got = s_.frames.try_receive(frame);
        if (got == ReceiveStatus::kReceived) {
          on_frame(std::move(frame));
          handled = true;
        }
      }
      if (!handled && !have_command) {
        const ReceiveStatus got = s_.commands.receive_until(command, next_tick);
        if (got == ReceiveStatus::kDisconnected) break;
        have_command = got == ReceiveStatus::kReceived;
      }
      if (have_command) {
        if (command.kind == GstCommand::Kind::kShutdown) break;
        on_command(std::move(command));
      } else if (!handled && std::chrono::steady_clock::now() >= next_tick) {
        next_tick = std::chrono::steady_clock::now() + kGstWorkerTick;
        tick();
      }
      hand_over_pending();
      complete_need_data();
    }
    exit();
  }

 private:
  void fill_world() {
    GstWorkerWorld& w = s_.world;
    if (!w.fetch_ice) {
      w.fetch_ice = [this](const OfferSignal& offer) {
        return fetch_fresh_media_ice(s_.ice, offer.session_id, peer_.stop, peer_.route.signaling_ready,
                                     offer.expires_at_ms);
      };
    }
    if (!w.admit_without_grant) w.admit_without_grant = policy_admits_offer_without_grant;
    if (!w.install_grant) w.install_grant = install_support_grant;
    if (!w.queue_transition) w.queue_transition = queue_support_transition;
    if (!w.room_view_allowed) {
      w.room_view_allowed = [](std::string_view room) { return support_runtime::room_view_allowed(room); };
    }
  }

  void send_end() {
    SignalMessage end{EndSignal{}};
    const auto sent = s_.outbound.send_while(end, std::chrono::steady_clock::now() + kSignalSendLimit,
                                             kSignalSendSlice, [this] { return !peer_.stop.load(); });
    if (sent == SendStatus::kFull) log_agent_event(kSignalEndNotSent);
  }

  void clear_flags() {
    peer_.route.session_live.store(false);
    peer_.media_ready.store(false);
    peer_.pending_frame.store(false);
  }

  // The session is gone for one of the worker's own reasons.
  void drop_session_for_failure(bool keyframe) {
    session_.reset();
    clear_flags();
    pending_.clear();
    peer_.network_feedback.clear();
    peer_.backpressure_start.clear();
    if (keyframe) {
      peer_.keyframe_request.store(true);
      notify_media_wakeup(peer_.wakeup);
    }
    notify_media_wakeup(peer_.wakeup);
    send_end();
  }

  std::uint64_t raise_generation() {
    const std::uint64_t next = core::saturating_add(peer_.peer_generation.load(), 1);
    peer_.peer_generation.store(next);
    return next;
  }

  void end_session() {
    peer_.route.session_live.store(false);
    const std::uint64_t before = peer_.peer_generation.load();
    raise_generation();
    peer_.view.retire_peer(before);
    peer_.media_ready.store(false);
    peer_.pending_frame.store(false);
    pending_.clear();
    peer_.network_feedback.clear();
    peer_.backpressure_start.clear();
    session_.reset();
    notify_media_wakeup(peer_.wakeup);
    need_data_.reset();
  }

  void on_command(GstCommand command) {
    switch (command.kind) {
      case GstCommand::Kind::kShutdown:
      case GstCommand::Kind::kFrameQueued:
        return;
      case GstCommand::Kind::kNeedData:
        if (command.generation == peer_.peer_generation.load()) need_data_ = command.generation;
        return;
      case GstCommand::Kind::kEndPeer:
        if (command.generation == peer_.peer_generation.load()) end_session();
        return;
      case GstCommand::Kind::kSignal:
        break;
    }
    std::visit(
        [&](auto& message) {
          using T = std::decay_t<decltype(message)>;
          if constexpr (std::is_same_v<T, OfferSignal>) {
            on_offer(std::move(message));
            need_data_.reset();
          } else if constexpr (std::is_same_v<T, IceSignal>) {
            if (session_) {
              g_signal_emit_by_name(session_->webrtcbin(), "add-ice-candidate",
                                    static_cast<guint>(message.sdp_mline_index.value_or(0)), message.candidate.c_str());
            }
          } else if constexpr (std::is_same_v<T, ControlSignal>) {
            s_.world.queue_transition(message.grant, peer_.acks);
          } else if constexpr (std::is_same_v<T, EndSignal>) {
            end_session();
          }
        },
        command.signal);
  }

  void on_offer(OfferSignal offer) {
    peer_.route.session_live.store(false);
    const std::uint64_t g = raise_generation();
    peer_.media_ready.store(false);
    peer_.pending_frame.store(false);
    peer_.network_feedback.clear();
    peer_.transport_feedback.clear();
    peer_.pacer.with([&](NetworkKeyframePacer& pacer) {
      if (g > pacer.generation()) pacer.reset_for_offer(g);
    });
    peer_.backpressure_start.clear();
    session_.reset();

    if (!webrtc_protocol::valid_data_identifier(offer.session_id)) {
      log_agent_event("Rejected WebRTC offer with invalid session metadata");
      send_end();
      return;
    }
    std::optional<std::string> room;
    if (offer.support) {
      auto installed = s_.world.install_grant(*offer.support, *peer_.acks);
      if (!installed) {
        log_agent_event("Support offer refused: " + installed.error());
        send_end();
        return;
      }
      room = std::move(installed).value();
    } else if (!s_.world.admit_without_grant()) {
      send_end();
      return;
    }
    peer_.view.bind_session(offer.session_id);
    if (!offer.display_view) {
      peer_.view.disable_for_legacy(g);
    } else if (!peer_.view.begin(*offer.display_view, g)) {
      peer_.view.disable_for_legacy(g);
      log_agent_event("Rejected stale or unsupported display view offer");
      send_end();
      return;
    }
    auto ice = s_.world.fetch_ice(offer);
    if (!ice) {
      peer_.view.retire_peer(g);
      log_agent_event("Fresh WebRTC ICE configuration unavailable; ending session");
      send_end();
      return;
    }
    peer_.media_ready.store(false);
    peer_.pending_frame.store(false);
    peer_.backpressure_start.clear();
    pending_.clear();

    SessionSetup setup;
    setup.peer = s_.peer;
    setup.commands = s_.self_commands;
    setup.outbound = s_.outbound;
    setup.session_id = offer.session_id;
    setup.expires_at_ms = offer.expires_at_ms;
    setup.operator_connection_id = offer.operator_connection_id;
    setup.generation = g;
    setup.display_view = offer.display_view.has_value();
    setup.support_room_id = room;
    setup.capture_bounds = s_.capture_bounds;
    setup.snapshot = s_.snapshot;
    setup.start_input_worker = s_.world.start_input_worker;
    setup.hold_promise = s_.world.hold_promise;
    auto session = GstSession::create(offer.sdp, *ice, std::move(setup));
    if (!session) {
      peer_.view.retire_peer(g);
      log_agent_event("GStreamer WebRTC offer failed: " + session.error());
      send_end();
      return;
    }
    if (!peer_.route.signaling_ready.load()) {
      session->reset();
      clear_flags();
      pending_.clear();
      peer_.network_feedback.clear();
      peer_.backpressure_start.clear();
      send_end();
      return;
    }
    session_ = std::move(session).value();
    peer_.keyframe_request.store(true);
    notify_media_wakeup(peer_.wakeup);
    peer_.route.session_live.store(true);
    notify_media_wakeup(peer_.wakeup);
    log_agent_event("GStreamer WebRTC offer negotiated");
  }

  void on_frame(QueuedMediaFrame queued) {
    if (queued.peer_generation != peer_.peer_generation.load()) {
      log_agent_event("Discarded queued WebRTC AU from a replaced peer generation");
      peer_.pending_frame.store(s_.frames.queued() > 0);
      return;
    }
    notify_media_wakeup(peer_.wakeup);
    if (pending_.size() >= kPendingUnitCapacity) {
      log_agent_event("Ending WebRTC session after bounded appsrc handoff capacity was exceeded");
      drop_session_for_failure(true);
      return;
    }
    if (pending_.size() == 1) {
      pending_.push_back(std::move(queued.frame));
      peer_.pending_frame.store(true);
      peer_.media_ready.store(false);
      return;
    }
    if (!session_) {
      peer_.pending_frame.store(false);
      return;
    }
    auto pushed = session_->push(std::move(queued.frame));
    if (!pushed) {
      log_agent_event("GStreamer appsrc rejected H.264 frame; ending WebRTC session: " + pushed.error());
      drop_session_for_failure(false);
      return;
    }
    if (pushed->outcome == PushOutcome::kAccepted) {
      peer_.pending_frame.store(s_.frames.queued() > 0);
    } else {
      pending_.push_back(std::move(*pushed->returned));
      peer_.pending_frame.store(true);
      peer_.media_ready.store(false);
    }
  }

  void tick() {
    if (!session_) return;
    if (session_->support_room_id() && !s_.world.room_view_allowed(*session_->support_room_id())) {
      session_.reset();
      clear_flags();
      pending_.clear();
      (void)s_.outbound.try_send(SignalMessage{EndSignal{}});
      return;
    }
    session_->request_stats();
  }

  void hand_over_pending() {
    if (pending_.empty() || !session_) return;
    const std::uint64_t length = pending_.front().annex_b.size();
    if (length > kMaxAccessUnitBytes || session_->queued_buffers() != 0 ||
        session_->queued_bytes() > kMaxAccessUnitBytes - length) {
      return;
    }
    EncodedH264Frame unit = std::move(pending_.front());
    pending_.pop_front();
    auto pushed = session_->push(std::move(unit));
    if (!pushed) {
      log_agent_event("GStreamer appsrc rejected pending H.264 frame; ending WebRTC session: " + pushed.error());
      drop_session_for_failure(true);
      return;
    }
    if (pushed->outcome == PushOutcome::kAccepted) {
      const bool waiting = !pending_.empty() || s_.frames.queued() > 0;
      peer_.pending_frame.store(waiting);
      if (waiting) peer_.media_ready.store(false);
    } else {
      pending_.push_front(std::move(*pushed->returned));
      peer_.pending_frame.store(true);
      peer_.media_ready.store(false);
    }
  }

  void complete_need_data() {
    if (!need_data_) return;
    if (*need_data_ != peer_.peer_generation.load() || !peer_.route.session_live.load()) {
      need_data_.reset();
      return;
    }
    if (!pending_.empty() || s_.frames.queued() > 0 || !session_ || session_->generation() != *need_data_ ||
        session_->queued_buffers() > 0 || session_->queued_bytes() > kMaxAccessUnitBytes) {
      return;
    }
    peer_.pending_frame.store(false);
    if (!peer_.media_ready.exchange(true)) notify_media_wakeup(peer_.wakeup);
    need_data_.reset();
  }

  void exit() {
    clear_flags();
    pending_.clear();
    peer_.network_feedback.clear();
    peer_.backpressure_start.clear();
    notify_media_wakeup(peer_.wakeup);
    session_.reset();
  }

  GstWorkerStart s_;
  PeerState& peer_;
  std::unique_ptr<GstSession> session_;
  std::deque<EncodedH264Frame> pending_;
  std::optional<std::uint64_t> need_data_;
};

}  // namespace

void run_gst_worker(GstWorkerStart start) {
  configure_gstreamer_runtime();
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    log_agent_event("GStreamer initialization failed: " +
                    std::string(error != nullptr && error->message != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  gchar* version = gst_version_string();
  log_agent_event("GStreamer initialized (" + std::string(version) + ")");
  g_free(version);
  Worker(std::move(start)).run();
}

}  // namespace ostrel::service::webrtc
