#include "webrtc/media_peer.hpp"

#include <system_error>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "capture/frame_diagnostics.hpp"
#include "capture/media_watchdog.hpp"
#include "webrtc/media_probes.hpp"

namespace ostrel::service::webrtc {

using core::log_agent_event;

Result<SignalingUrl, std::string> media_signaling_url(std::string_view endpoint, std::string_view device_id) {
  std::string text = "wss://" + std::string(endpoint.substr(8)) + "/agents/" + std::string(device_id) + "/webrtc/ws";
  auto url = parse_signaling_url(text);
  if (!url) return fail("invalid WebRTC signalling URL: " + url.error());
  return url;
}

std::string media_ice_config_url(std::string_view endpoint, std::string_view device_id) {
  return std::string(core::encoding::without_trailing_slashes(endpoint)) + "/agents/" + std::string(device_id) + "/webrtc/config";
}

namespace {

bool valid_device_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<MediaPeer>, std::string> MediaPeer::start(const WebRtcStart& start, DisplayViewState view,
                                                                 std::optional<ObserverRoute> observer,
                                                                 bool owns_signaling) {
  if (start.control_endpoint.size() < 8 || start.control_endpoint.compare(0, 8, "https://") != 0) {
    return fail(std::string(kRequiresHttpsEndpoint));
  }
  if (!valid_device_id(start.device_id)) return fail(std::string(kInvalidDeviceId));
  auto url = media_signaling_url(start.control_endpoint, start.device_id);
  if (!url) return fail(std::move(url).error());

  std::unique_ptr<MediaPeer> peer(new MediaPeer());
  auto [frame_tx, frame_rx] = make_channel<QueuedMediaFrame>(kFrameChannelCapacity);
  auto [command_tx, command_rx] = make_channel<GstCommand>(kCommandChannelCapacity);
  auto [signal_tx, signal_rx] = make_channel<SignalMessage>(kOutboundSignalCapacity);
  peer->state_ = std::make_shared<PeerState>(!owns_signaling, std::move(view));
  peer->frames_ = frame_tx;
  peer->commands_ = command_tx;
  peer->outbound_ = signal_tx;

  GstWorkerStart worker{
      .peer = peer->state_,
      .commands = std::move(command_rx),
      .self_commands = command_tx,
      .frames = std::move(frame_rx),
      .outbound = signal_tx,
      .ice = IceSource{media_ice_config_url(start.control_endpoint, start.device_id), start.device_id,
                       start.credentials, {}},
      .capture_bounds = start.capture_bounds,
      .snapshot = start.snapshot,
      .world = start.world,
  };
  try {
    peer->gst_worker_ = core::NamedThread(std::string(kGstWorkerThreadName),
                                          [w = std::move(worker)]() mutable { run_gst_worker(std::move(w)); });
  } catch (const std::system_error& e) {
    return fail(std::string("could not start WebRTC worker: ") + e.what());
  }

  if (owns_signaling) {
    SignalingWorkerStart signaling{
        .url = std::move(url).value(),
        .device_id = start.device_id,
        .credentials = start.credentials,
        .verifier = start.verifier,
        .primary = SignalingRoute{peer->state_, command_tx, std::move(signal_rx)},
        .observer = std::nullopt,
        .connect = start.connect,
    };
    if (observer) signaling.observer = SignalingRoute{observer->peer, observer->commands, std::move(observer->outbound)};
    try {
      peer->signaling_ = core::NamedThread(std::string(kSignalingThreadName), [w = std::move(signaling)]() mutable {
        run_signaling_worker(std::move(w));
      });
    } catch (const std::system_error& e) {
      return fail(std::string("could not start WebRTC signaling: ") + e.what());
    }
  } else {
    peer->receiver_slot_.emplace(std::move(signal_rx));
  }
  log_agent_event("WebRTC sender workers started");
  return peer;
}

MediaPeer::~MediaPeer() {
  if (!state_) return;
  state_->route.session_live.store(false);
  core::request_stop(state_->stop);
  // The worker sees the stop flag at its next turn; Shutdown only hurries
  // it, so a full channel is not waited on.
  (void)commands_.try_send(GstCommand::shutdown());
  (void)signaling_.join();
  (void)gst_worker_.join();
}

Result<ObserverRoute, std::string> MediaPeer::take_observer_route() {
  std::lock_guard lock(receiver_mu_);
  if (!receiver_slot_) return fail(std::string(kObserverAlreadyOwned));
  ObserverRoute route{state_, commands_, std::move(*receiver_slot_)};
  receiver_slot_.reset();
  return route;
}

void MediaPeer::end_session_from_publish() {
  state_->route.session_live.store(false);
  (void)commands_.try_send(GstCommand::of_signal(EndSignal{}));
  (void)outbound_.try_send(SignalMessage{EndSignal{}});
}

bool MediaPeer::offer(EncodedH264Frame frame) {
  PeerState& p = *state_;
  if (!p.route.session_live.load()) return false;
  const std::uint64_t generation = p.peer_generation.load();
  if (auto view = p.view.snapshot()) {
    if (view->peer_generation != generation || view->status != DisplayViewStatus::kReady) return false;
  }
  if (!p.route.session_live.load()) return false;
  if (frame.annex_b.size() > kMaxAccessUnitBytes) {
    end_session_from_publish();
    return false;
  }
  // A skip asks for the keyframe that ends the gap through the pacer, so a
  // peer that keeps falling behind gets at most one a spacing, and a unit
  // of the gap asks again only when no request is outstanding (the keyframe
  // was made but did not reach this peer).
  const auto ask_for_keyframe = [&](bool unless_outstanding) {
    p.pacer.with([&](NetworkKeyframePacer& pacer) {
      if (unless_outstanding && pacer.counts_for(generation).pending) return;
      (void)pacer.request(generation, std::chrono::steady_clock::now());
    });
  };
  if (p.pending_frame.load()) {
    gap_generation_ = generation;
    ask_for_keyframe(false);
    return false;
  }
  if (gap_generation_ != 0 && gap_generation_ == generation) {
    if (!frame.keyframe) {
      ask_for_keyframe(true);
      return false;
    }
    gap_generation_ = 0;
  }
  bool expected = true;
  const bool cleared_ready = p.media_ready.compare_exchange_strong(expected, false);
  expected = false;
  const bool set_pending = p.pending_frame.compare_exchange_strong(expected, true);
  const std::size_t depth = frames_.queued();
  std::optional<PerformanceCounterSample> counter;
  if (frame.capture_timing) counter = media_performance_counter();
  const bool keyframe = frame.keyframe;
  const std::size_t bytes = frame.annex_b.size();
  const std::optional<CaptureTimingMark> timing = frame.capture_timing;

  QueuedMediaFrame queued{std::move(frame), generation};
  const SendStatus sent = frames_.try_send(queued);
  if (sent == SendStatus::kSent) {
    (void)commands_.try_send(GstCommand::frame_queued());
    if (timing && counter) log_capture_timing(timing->sequence, "send_queue_enqueue", timing->tag, counter->counter, std::nullopt);
    const std::uint64_t count = saturating_increment(p.frames_queued);
    if (media_diagnostics_enabled() && (keyframe || count < 5 || count % 300 == 0)) {
      log_agent_event("WebRTC encoded AU queued (sample=" + std::to_string(count) + ", keyframe=" +
                      (keyframe ? "true" : "false") + ", bytes=" + std::to_string(bytes) + ", queue_depth_before=" +
                      std::to_string(depth) + ", queue_saturations=" + std::to_string(p.queue_saturations.load()) +
                      ")");
    }
    return true;
  }
  if (set_pending) p.pending_frame.store(false);
  if (cleared_ready) p.media_ready.store(true);
  if (sent == SendStatus::kFull) {
    const std::uint64_t count = saturating_increment(p.queue_saturations);
    if (media_diagnostics_enabled() && (count < 5 || count % 30 == 0)) {
      log_agent_event("WebRTC encoded AU queue saturated (sample=" + std::to_string(count) + ", queue_depth=" +
                      std::to_string(depth) + ", keyframe=" + (keyframe ? "true" : "false") + ")");
    }
    p.media_ready.store(true);
    notify_media_wakeup(p.wakeup);
  }
  end_session_from_publish();
  return false;
}

bool MediaPeer::can_accept_frame() const {
  const PeerState& p = *state_;
  return !frames_.full() && p.route.session_live.load() &&
         p.media_ready.load() && !p.pending_frame.load() && !p.stop.load();
}

std::optional<NetworkFeedback> MediaPeer::network_feedback() const {
  const PeerState& p = *state_;
  if (!p.route.session_live.load()) return std::nullopt;
  const std::uint64_t generation = p.peer_generation.load();
  auto value = p.network_feedback.get();
  if (!p.route.session_live.load() || p.peer_generation.load() != generation || !value) return std::nullopt;
  if (!value->is_fresh_for(generation, std::chrono::steady_clock::now())) return std::nullopt;
  return value;
}

std::optional<TransportFeedbackContext> MediaPeer::transport_feedback_context() const {
  const PeerState& p = *state_;
  if (!p.route.session_live.load()) return std::nullopt;
  const std::uint64_t generation = p.peer_generation.load();
  if (generation == 0) return std::nullopt;
  auto value = p.transport_feedback.get();
  if (!p.route.session_live.load() || p.peer_generation.load() != generation || !value) return std::nullopt;
  if (!value->is_fresh_for(generation, std::chrono::steady_clock::now())) return std::nullopt;
  return value;
}

bool MediaPeer::take_keyframe_request() {
  PeerState& p = *state_;
  const bool first = p.keyframe_request.exchange(false);
  if (!p.route.session_live.load()) return first;
  const std::uint64_t generation = p.peer_generation.load();
  const bool paced = p.pacer.with([&](NetworkKeyframePacer& pacer) {
    return pacer.take_ready(generation, std::chrono::steady_clock::now());
  });
  return first || paced;
}

void MediaPeer::set_media_wakeup(WakeSender wakeup) {
  state_->wakeup.install(std::move(wakeup));
  notify_media_wakeup(state_->wakeup);
}

NetworkKeyframePacerCounts MediaPeer::pacer_counts() const {
  PeerState& p = *state_;
  return p.pacer.with([&](NetworkKeyframePacer& pacer) {
    const std::uint64_t generation = p.peer_generation.load();
    if (generation == 0 || generation != pacer.generation()) return NetworkKeyframePacerCounts{};
    return pacer.counts_for(generation);
  });
}

Result<std::shared_ptr<WebRtcAgent>, std::string> WebRtcAgent::start(const WebRtcStart& start,
                                                                     DisplayViewState primary_view) {
  DisplayViewState observer_view("observer-" + start.device_id);
  auto observer = MediaPeer::start(start, std::move(observer_view), std::nullopt, false);
  if (!observer) return fail(std::move(observer).error());
  auto route = (*observer)->take_observer_route();
  if (!route) return fail(std::move(route).error());
  auto primary = MediaPeer::start(start, std::move(primary_view), std::move(route).value(), true);
  if (!primary) return fail(std::move(primary).error());
  return std::shared_ptr<WebRtcAgent>(new WebRtcAgent(std::move(primary).value(), std::move(observer).value()));
}

bool WebRtcAgent::publish_owned(EncodedH264Frame frame) {
  EncodedH264Frame copy = frame;
  const bool primary = primary_->offer(std::move(copy));
  const bool observer = observer_->offer(std::move(frame));
  return primary || observer;
}

bool WebRtcAgent::can_accept_frame() const { return primary_->can_accept_frame() || observer_->can_accept_frame(); }

bool WebRtcAgent::is_active() const {
  return primary_->state()->route.session_live.load() || observer_->state()->route.session_live.load();
}

std::optional<NetworkFeedback> WebRtcAgent::network_feedback() const {
  if (auto value = primary_->network_feedback()) return value;
  return observer_->network_feedback();
}

std::optional<TransportFeedbackContext> WebRtcAgent::transport_feedback_context() const {
  if (auto value = primary_->transport_feedback_context()) return value;
  return observer_->transport_feedback_context();
}

NetworkKeyframePacerCounts WebRtcAgent::network_keyframe_pacer_counts() const { return primary_->pacer_counts(); }

void WebRtcAgent::set_media_wakeup(const WakeSender& wakeup) {
  primary_->set_media_wakeup(wakeup);
  observer_->set_media_wakeup(wakeup);
}

bool WebRtcAgent::take_keyframe_request() {
  const bool primary = primary_->take_keyframe_request();
  const bool observer = observer_->take_keyframe_request();
  return primary || observer;
}

}  // namespace ostrel::service::webrtc
