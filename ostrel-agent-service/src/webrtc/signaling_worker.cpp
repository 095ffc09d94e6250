#include "webrtc/signaling_worker.hpp"

#include <array>
#include <deque>
#include <utility>
#include <vector>

#include "base/agent_logging.hpp"
#include "base/polling.hpp"
#include "webrtc/signal_acceptance.hpp"
#include "webrtc/support_transition.hpp"

namespace ostrel::service::webrtc {

using core::log_agent_event;

namespace {

inline constexpr std::string_view kConnected = "WebRTC signaling WSS connected";
inline constexpr std::string_view kDisconnected = "WebRTC signaling WSS disconnected";
inline constexpr std::string_view kAnswerSent = "WebRTC SDP answer sent over WSS";

// What the signaling worker sends a route's GStreamer worker. It never
// waits for room: a worker that does not take its commands (it is stuck in
// a negotiation) must not stop the connection's reads, probes and
// reconnects. A command that finds the channel full ends the route's
// session instead: the browser is told, later messages of that session are
// dropped, and the worker is owed an end, sent ahead of anything else once
// there is room.
class RouteCommands {
 public:
  enum class Outcome : std::uint8_t { kQueued, kDropped, kClosed };

  explicit RouteCommands(SignalingRoute& route) : route_(route) {}

  Outcome forward(GstCommand command) {
    const bool offer = command.kind == GstCommand::Kind::kSignal &&
                       std::holds_alternative<OfferSignal>(command.signal);
    if (!flush()) {
      // Still full: the session is over already; a new browser's offer is
      // refused the same way.
      if (offer) end_session();
      return Outcome::kDropped;
    }
    switch (route_.commands.try_send(command)) {
      case SendStatus::kSent: return Outcome::kQueued;
      case SendStatus::kDisconnected: return Outcome::kClosed;
      case SendStatus::kFull: break;
    }
    end_session();
    return Outcome::kDropped;
  }

  // A lost connection: the worker is owed an end either way.
  void lose_connection() {
    if (flush()) {
      GstCommand end = GstCommand::of_signal(EndSignal{});
      if (route_.commands.try_send(end) == SendStatus::kFull) end_owed_ = true;
    }
  }

  // Sends the owed end if there is one and room for it; whether nothing is
  // owed any more.
  bool flush() {
    if (!end_owed_) return true;
    GstCommand end = GstCommand::of_signal(EndSignal{});
    if (route_.commands.try_send(end) == SendStatus::kFull) return false;
    end_owed_ = false;
    return true;
  }

  // Whether the browser of the route is to be told its session ended.
  bool take_browser_end() { return std::exchange(browser_end_due_, false); }

 private:
  void end_session() {
    log_agent_event(kCommandQueueFull);
    route_.peer->route.session_live.store(false);
    end_owed_ = true;
    browser_end_due_ = true;
  }

  SignalingRoute& route_;
  bool end_owed_ = false;
  bool browser_end_due_ = false;
};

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
  ConnectionUser(SignalingWorkerStart& s, std::array<RouteCommands, 2>& commands, const ReadinessSetup& setup)
      : s_(s), commands_(commands), setup_(setup) {}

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
    if (auto sent = send_route(s_.primary, commands_[0], held_[0], sender); !sent) return sent;
    if (s_.observer) {
      if (auto sent = send_route(*s_.observer, commands_[1], held_[1], sender); !sent) return sent;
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
    const auto& message = accepted->message;
    // An answer held back for a session that is ended or replaced stays unsent.
    if (std::holds_alternative<OfferSignal>(message) || std::holds_alternative<EndSignal>(message)) {
      held_[observer ? 1 : 0].clear();
    }
    GstCommand command = GstCommand::of_signal(std::move(accepted->message));
    if (commands_[observer ? 1 : 0].forward(std::move(command)) == RouteCommands::Outcome::kClosed) {
      return fail(std::string("WebRTC worker stopped"));
    }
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
  Status<std::string> send_route(SignalingRoute& route, RouteCommands& commands, HeldSignals& held,
                                 SealedSender& sender) {
    // What the route's worker queued for a session ended here stays unsent.
    const bool owed = !commands.flush();
    const bool ended = commands.take_browser_end();
    if (owed || ended) {
      held.clear();
      discard(route.outbound);
    }
    if (ended) return send_one(route, SignalMessage{EndSignal{}}, sender);
    if (owed) return {};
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
  std::array<RouteCommands, 2>& commands_;
  const ReadinessSetup& setup_;
  ControlAckSentSet sent_;
  std::array<HeldSignals, 2> held_;
};

void lose_connection(SignalingWorkerStart& s, std::array<RouteCommands, 2>& commands) {
  auto end_route = [](SignalingRoute& route, RouteCommands& route_commands) {
    route.peer->route.signaling_ready.store(false);
    route.peer->route.session_live.store(false);
    route_commands.lose_connection();
    // The next connection's browser has nothing to hear of this one.
    (void)route_commands.take_browser_end();
  };
  end_route(s.primary, commands[0]);
  if (s.observer) end_route(*s.observer, commands[1]);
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
  // The observer's entry is unused without an observer route.
  std::array<RouteCommands, 2> commands{RouteCommands(s.primary), RouteCommands(s.observer ? *s.observer : s.primary)};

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
        ConnectionUser user(s, commands, readiness->setup());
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
    lose_connection(s, commands);
    if (!stop.load()) core::wait_interruptible(stop, cadence.record(core::PollOutcome::Failure));
  }
  // The stop flag ends the worker too, so a full channel loses nothing.
  (void)s.primary.commands.try_send(GstCommand::shutdown());
}

}  // namespace ostrel::service::webrtc
