#include "webrtc/signaling_worker.hpp"

#include <array>
#include <deque>
#include <vector>

#include "agent_logging.hpp"
#include "polling.hpp"
#include "webrtc/signal_acceptance.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {

using core::log_agent_event;

namespace {

inline constexpr std::string_view kConnected = "WebRTC signaling WSS connected";
inline constexpr std::string_view kDisconnected = "WebRTC signaling WSS disconnected";
inline constexpr std::string_view kAnswerSent = "WebRTC SDP answer sent over WSS";

// What a route keeps back until its session is live: the answer and the
// candidates gathered around it.
struct HeldSignals {
  std::optional<SignalMessage> answer;
  std::deque<SignalMessage> candidates;
  void clear() {
    answer.reset();
    candidates.clear();
  }
};

void discard(const SignalReceiver& receiver) {
  SignalMessage dropped{EndSignal{}};
  while (receiver.try_receive(dropped) == ReceiveStatus::kReceived) {
  }
}

// One connection's side of the readiness procedure.
class ConnectionUser final : public ReadinessUser {
 public:
  ConnectionUser(SignalingWorkerStart& s, const ReadinessSetup& setup) : s_(s), setup_(setup) {}

  void on_first_ready() override {
    discard(s_.primary.outbound);
    held_[0].clear();
    s_.primary.peer->route.signaling_ready.store(true);
    if (s_.observer) s_.observer->peer->route.signaling_ready.store(true);
  }

  Status<std::string> send_outbound(SealedSender& sender) override {
    std::vector<ControlAckPeer> peers;
    peers.push_back(ack_peer(s_.primary));
    if (s_.observer) peers.push_back(ack_peer(*s_.observer));
    if (auto sent = send_control_acks(peers, sent_, sender); !sent) return sent;
    if (auto sent = send_route(s_.primary, held_[0], sender); !sent) return sent;
    if (s_.observer) {
      if (auto sent = send_route(*s_.observer, held_[1], sender); !sent) return sent;
    }
    return {};
  }

  Status<std::string> on_inbound(std::string_view text) override {
    auto accepted = accept_inbound_signal(text, setup_.credentials, *setup_.verifier, setup_.device_id,
                                          setup_.route_path, core::unix_now_ms(*setup_.wall));
    if (!accepted) {
      log_agent_event(accepted.error());
      return {};
    }
    SignalRoute* route = bind_inbound_signal(*accepted, s_.primary.peer->route,
                                             s_.observer ? &s_.observer->peer->route : nullptr);
    if (route == nullptr) return {};
    const bool observer = route != &s_.primary.peer->route;
    SignalingRoute& target = observer ? *s_.observer : s_.primary;
    const auto& message = accepted->message;
    // An answer held back for a session that is ended or replaced stays unsent.
    if (std::holds_alternative<OfferSignal>(message) || std::holds_alternative<EndSignal>(message)) {
      held_[observer ? 1 : 0].clear();
    }
    GstCommand command = GstCommand::of_signal(std::move(accepted->message));
    if (target.commands.send(command) != SendStatus::kSent) return fail(std::string("WebRTC worker stopped"));
    return {};
  }

 private:
  static ControlAckPeer ack_peer(const SignalingRoute& route) {
    return ControlAckPeer{route.peer->acks.get(), route.peer->route.observer,
                          route.peer->route.operator_connection_id.load()};
  }

  // The route's queued messages, at most 32 a pass. The GStreamer worker
  // queues a session's answer just before it marks the session live, and
  // the session's candidates follow the answer (CandidateGate). A browser
  // refuses a candidate that precedes its remote description, so while the
  // route's session is not live its answer and candidates wait here, and
  // once it is live the answer goes first, then the candidates in their
  // order. An end of the route, queued or received, discards what waits.
  Status<std::string> send_route(SignalingRoute& route, HeldSignals& held, SealedSender& sender) {
    const bool live = route.peer->route.session_live.load();
    const auto send_held_candidates = [&]() -> Status<std::string> {
      while (!held.candidates.empty()) {
        SignalMessage candidate = std::move(held.candidates.front());
        held.candidates.pop_front();
        if (auto sent = send_one(route, candidate, sender); !sent) return sent;
      }
      return {};
    };
    if (live && held.answer) {
      SignalMessage answer = std::move(*held.answer);
      held.answer.reset();
      if (auto sent = send_one(route, answer, sender); !sent) return sent;
      if (auto sent = send_held_candidates(); !sent) return sent;
    }
    bool drained = false;
    for (std::size_t n = 0; n < kOutboundPerRoutePerPass; ++n) {
      SignalMessage message{EndSignal{}};
      if (route.outbound.try_receive(message) != ReceiveStatus::kReceived) {
        drained = true;
        break;
      }
      const bool answer = std::holds_alternative<AnswerSignal>(message);
      const bool candidate = std::holds_alternative<IceSignal>(message);
      if (!live && answer) {
        held.answer = std::move(message);
        continue;
      }
      // Before the answer, or behind candidates that still wait for it.
      if (candidate && (!live || !held.candidates.empty())) {
        if (held.candidates.size() < kOutboundSignalCapacity) held.candidates.push_back(std::move(message));
        continue;
      }
      if (std::holds_alternative<EndSignal>(message)) held.clear();
      if (auto sent = send_one(route, message, sender); !sent) return sent;
      if (answer) {
        if (auto sent = send_held_candidates(); !sent) return sent;
      }
    }
    // A live session whose answer went earlier: nothing left to wait for.
    if (live && drained) return send_held_candidates();
    return {};
  }

  static Status<std::string> send_one(SignalingRoute& route, const SignalMessage& message, SealedSender& sender) {
    auto body = outbound_signal_json(message, route.peer->route.observer,
                                     route.peer->route.operator_connection_id.load());
    auto sent = sender.send(std::move(body));
    if (!sent) {
      if (sent.error().kind == OutboundFailure::Kind::kNotSent) return fail(sent.error().detail);
      return {};
    }
    if (std::holds_alternative<AnswerSignal>(message)) log_agent_event(kAnswerSent);
    return {};
  }

  SignalingWorkerStart& s_;
  const ReadinessSetup& setup_;
  ControlAckSentSet sent_;
  std::array<HeldSignals, 2> held_;
};

void lose_connection(SignalingWorkerStart& s) {
  auto end_route = [](SignalingRoute& route) {
    route.peer->route.signaling_ready.store(false);
    route.peer->route.session_live.store(false);
    GstCommand end = GstCommand::of_signal(EndSignal{});
    (void)route.commands.send(end);
  };
  end_route(s.primary);
  if (s.observer) end_route(*s.observer);
}

}  // namespace

void run_signaling_worker(SignalingWorkerStart s) {
  const auto clocks = core::system_clocks();
  if (s.wall == nullptr) s.wall = clocks.wall;
  if (s.monotonic == nullptr) s.monotonic = clocks.monotonic;
  if (!s.connect) {
    s.connect = [](const SignalingUrl& url) -> Result<std::unique_ptr<SignalingSocket>, std::string> {
      auto connected = connect_control_signaling(url);
      if (!connected) return fail(std::move(connected).error());
      return std::unique_ptr<SignalingSocket>(std::move(connected->socket));
    };
  }
  const std::atomic<bool>& stop = s.primary.peer->stop;
  core::wait_interruptible(stop, core::AdaptivePoll::phase(s.device_id, "webrtc-signaling-initial",
                                                           kSignalingInitialPhaseMax));
  auto cadence = core::AdaptivePoll::reconnect(s.device_id, "webrtc-signaling");

  while (!stop.load()) {
    auto connected = s.connect(s.url);
    if (!connected) {
      log_agent_event(connected.error() + "; retrying");
      if (!stop.load()) log_agent_event(kDisconnected);
    } else {
      std::unique_ptr<SignalingSocket> socket = std::move(connected).value();
      s.primary.peer->route.signaling_ready.store(false);
      discard(s.primary.outbound);
      if (s.observer) discard(s.observer->outbound);
      log_agent_event(kConnected);

      ReadinessSetup setup{
          .credentials = s.credentials,
          .verifier = s.verifier,
          .device_id = s.device_id,
          .route_path = s.url.path,
          .wall = s.wall,
          .monotonic = s.monotonic,
      };
      auto readiness = ControlReadiness::open(*socket, setup);
      if (!readiness && readiness.error().kind == ReadinessOpenFailure::Kind::kAuthNotSent) {
        core::wait_interruptible(stop, cadence.record(core::PollOutcome::Failure));
        continue;
      }
      if (!readiness) {
        log_agent_event(readiness.error().text);
      } else {
        ConnectionUser user(s, readiness->setup());
        while (true) {
          if (auto ended = readiness->pass(*socket, user)) {
            if (!ended->text.empty()) log_agent_event(ended->text);
            break;
          }
          if (stop.load()) break;
        }
      }
      if (s.primary.peer->route.signaling_ready.load()) (void)cadence.record(core::PollOutcome::Work);
      socket.reset();
      if (!stop.load()) log_agent_event(kDisconnected);
    }
    lose_connection(s);
    if (!stop.load()) core::wait_interruptible(stop, cadence.record(core::PollOutcome::Failure));
  }
  GstCommand shutdown = GstCommand::shutdown();
  (void)s.primary.commands.send(shutdown);
}

}  // namespace ostrel::service::webrtc
