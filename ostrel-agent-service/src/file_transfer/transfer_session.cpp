#include "file_transfer/transfer_session.hpp"

#include <optional>

#include "base/agent_logging.hpp"
#include "base/polling.hpp"
#include "file_transfer/fresh_ice.hpp"
#include "file_transfer/transfer_signal.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"
#include "webrtc/control_readiness.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;
using webrtc::ControlReadiness;
using webrtc::OutboundFailure;
using webrtc::ReadinessEnd;
using webrtc::ReadinessEndReason;
using webrtc::SealedSender;

Result<GrantRoutes, std::string> grant_routes(std::string_view base, std::string_view device_id,
                                              std::string_view transfer_id) {
  constexpr std::string_view kHttps = "https://";
  if (base.substr(0, kHttps.size()) != kHttps) return fail(std::string(kSignalingRequiresHttps));
  if (!valid_signaling_device_id(device_id) || !valid_transfer_id(transfer_id)) {
    return fail(std::string(kInvalidSignalingIdentifier));
  }
  const std::string tail = "/agents/" + std::string(device_id) + "/file-transfers/";
  auto url = webrtc::parse_signaling_url("wss://" + std::string(base.substr(kHttps.size())) + tail +
                                         std::string(transfer_id) + "/ws");
  if (!url) return fail(std::string(kInvalidSignalingUrl));
  GrantRoutes routes;
  routes.route_path = url->path;
  routes.signaling = std::move(url).value();
  routes.ice_url = std::string(base) + tail + "webrtc/config";
  return routes;
}

namespace {

bool transfer_metadata(json::Value& body, const core::WallClock& clock) {
  return add_transfer_signal_metadata(body, clock).ok();
}

// The session's side of the readiness procedure, and the peer it makes.
class GrantSession final : public webrtc::ReadinessUser {
 public:
  GrantSession(const Grant& grant, const std::vector<RemoteRoot>& roots, const std::atomic<bool>& stop,
               const GrantRunOptions& options, const webrtc::ReadinessSetup& setup, TransferIceSource ice,
               Receiver<json::Value> outbound, SignalQueue producer)
      : grant_(grant),
        roots_(roots),
        stop_(stop),
        options_(options),
        setup_(setup),
        ice_(std::move(ice)),
        outbound_(std::move(outbound)),
        producer_(std::move(producer)) {}

  void on_first_ready() override {
    // What was queued before readiness is not sent.
    json::Value dropped;
    while (outbound_.try_receive(dropped) == ReceiveStatus::kReceived) {
    }
  }

  Status<std::string> send_outbound(SealedSender& sender) override {
    json::Value value;
    while (outbound_.try_receive(value) == ReceiveStatus::kReceived) {
      if (auto added = add_transfer_signal_metadata(value, *setup_.wall); !added) return added;
      auto text = write_transfer_json(value);
      if (!text) return fail(std::string(kSignalSerializationFailed));
      if (auto sent = sender.send_serialized(*text); !sent) {
        if (sent.error().kind == OutboundFailure::Kind::kNotSent) return fail(std::string(kSignalingDisconnected));
        return fail(std::move(sent).error().detail);
      }
    }
    return {};
  }

  Status<std::string> on_inbound(std::string_view text) override {
    if (text.size() > kMaxSignalBytes) return fail(std::string(kOversizedSignal));
    auto envelope = core::parse_hpke_envelope(text);
    if (!envelope) return fail(std::string(kInvalidEncryptedSignal));
    auto plaintext = setup_.credentials.open_authenticated_route(setup_.device_id, kTransferGrantKind,
                                                                 core::kWebSocketMethod, setup_.route_path, *envelope);
    if (!plaintext) return fail(std::move(plaintext).error());
    auto signed_envelope = core::SignedEnvelope::from_bytes(*plaintext);
    if (!signed_envelope) return fail(std::string(kInvalidSignedGrant));
    const std::uint64_t now = unix_time_ms(*setup_.wall);
    auto payload = setup_.verifier->verify(*signed_envelope, now);
    if (!payload) return fail(std::string(kGrantSignatureRejected));
    if (!signed_file_transfer_grant_matches(*payload, grant_.transfer_id)) {
      return fail(std::string(kGrantContextMismatch));
    }
    // The body as the payload wrote it: a member given twice stays visible.
    auto body = core::payload_member_as_written(*signed_envelope, "body");
    if (!body) {
      if (body.error().kind == json::ErrorKind::kMissingField) return fail(std::string(kSignalBodyMissing));
      return fail(std::string(kInvalidSignedPayload));
    }
    if (upload_constraint_outside_offer(*body)) return fail(std::string(kConstraintOutsideOffer));
    auto signal = read_transfer_signal(*body);
    if (!signal) return fail(std::string(kInvalidSignedPayload));
    if (auto* offer = std::get_if<signals::Offer>(&*signal)) return accept_offer(std::move(*offer), *payload, now);
    if (std::holds_alternative<signals::Answer>(*signal)) return fail(std::string(kUnexpectedAnswer));
    if (auto* ice = std::get_if<signals::Ice>(&*signal)) {
      if (peer_) peer_->add_ice(ice->sdp_mline_index.value_or(0), ice->candidate);
      return {};
    }
    ended_ = true;
    return {};
  }

  Result<std::vector<IceServer>, std::string> fetch_ice(std::chrono::milliseconds timeout) const {
    return fetch_ice_servers(ice_, timeout);
  }

  std::unique_ptr<GstFileTransferPeer>& peer() { return peer_; }
  bool ended() const { return ended_; }

 private:
  Status<std::string> accept_offer(signals::Offer offer, const core::AdminPayload& payload, std::uint64_t now) {
    if (peer_) return fail(std::string(kDuplicateOffer));
    if (!sdp_matches_fingerprint(offer.sdp, offer.dtls_fingerprint)) return fail(std::string(kFingerprintMismatch));
    std::uint64_t authorized_until = grant_.expires_at_ms;
    if (offer.upload_constraint) {
      if (offer.upload_constraint->validate(grant_.transfer_id, grant_.expires_at_ms, now)) {
        return fail(std::string(kInvalidSignedConstraint));
      }
      authorized_until = offer.upload_constraint->expires_at_ms;
    }
    FreshIceFetch<std::vector<IceServer>> fetch;
    fetch.deadline_ms = std::min(payload.expires_at_ms, authorized_until);
    fetch.cancelled = [this] { return stop_.load(); };
    fetch.attempt = [this](std::chrono::milliseconds timeout) { return fetch_ice(timeout); };
    fetch.now_ms = [this] { return unix_time_ms(*setup_.wall); };
    fetch.pause = [this](std::chrono::milliseconds pause) { core::wait_interruptible(stop_, pause); };
    auto servers = fetch_fresh_session_ice(fetch);
    if (!servers) return fail(std::string(kFreshIceUnavailable));
    if (unix_time_ms(*setup_.wall) >= authorized_until) return fail(std::string(kAuthorizationExpiredText));

    TransferPeerSetup peer;
    peer.offer_sdp = std::move(offer.sdp);
    peer.ice_servers = std::move(servers).value();
    peer.signal_queue = producer_;
    peer.grant_expires_at_ms = grant_.expires_at_ms;
    peer.fs = WindowsFileSystem(roots_, setup_.wall);
    peer.upload_constraint = std::move(offer.upload_constraint);
    peer.root_notice = options_.root_notice;
    peer.stop = &stop_;
    peer.clock = setup_.wall;
    peer.make_service = options_.make_service;
    auto made = GstFileTransferPeer::create(std::move(peer));
    if (!made) return fail(std::move(made).error());
    peer_ = std::move(made).value();
    core::log_agent_event(kOfferAccepted);
    return {};
  }

  const Grant& grant_;
  const std::vector<RemoteRoot>& roots_;
  const std::atomic<bool>& stop_;
  const GrantRunOptions& options_;
  const webrtc::ReadinessSetup& setup_;
  const TransferIceSource ice_;
  Receiver<json::Value> outbound_;
  SignalQueue producer_;
  std::unique_ptr<GstFileTransferPeer> peer_;
  bool ended_ = false;
};

// The one end object of a session that ran out of time or was stopped;
// whatever fails is let go.
void send_end(const webrtc::ReadinessSetup& setup, webrtc::SignalingSocket& socket) {
  json::Value end(json::Object{{"type", "end"}});
  if (!add_transfer_signal_metadata(end, *setup.wall)) return;
  auto text = write_transfer_json(end);
  if (!text) return;
  SealedSender sender(setup, socket);
  (void)sender.send_serialized(*text);
}

}  // namespace

GrantRun run_grant(std::string_view base, std::string_view device_id, const core::AgentCredentials& credentials,
                   std::shared_ptr<const core::AdminMessageVerifier> verifier, const Grant& grant,
                   const std::vector<RemoteRoot>& roots, const std::atomic<bool>& stop,
                   const GrantRunOptions& options) {
  GrantRun run;
  auto routes = grant_routes(base, device_id, grant.transfer_id);
  if (!routes) {
    run.result = fail(std::move(routes).error());
    return run;
  }
  std::unique_ptr<webrtc::SignalingSocket> socket;
  if (options.connect) {
    auto connected = options.connect(routes->signaling);
    if (!connected) {
      run.result = fail(std::move(connected).error());
      return run;
    }
    socket = std::move(connected).value();
  } else {
    auto connected = webrtc::connect_control_signaling(routes->signaling);
    if (!connected) {
      run.result = fail(std::move(connected).error());
      return run;
    }
    socket = std::move(connected->socket);
  }

  const auto clocks = core::system_clocks();
  webrtc::ReadinessSetup setup{
      .credentials = credentials,
      .verifier = std::move(verifier),
      .device_id = std::string(device_id),
      .route_path = routes->route_path,
      .texts = &webrtc::kFileTransferReadinessTexts,
      .metadata = &transfer_metadata,
      .wall = options.wall != nullptr ? options.wall : clocks.wall,
      .monotonic = options.monotonic != nullptr ? options.monotonic : clocks.monotonic,
      .read_timeout = webrtc::kSignalingReadTimeout,
  };
  auto opened = ControlReadiness::open(*socket, setup);
  if (!opened) {
    run.result = fail(opened.error().kind == webrtc::ReadinessOpenFailure::Kind::kAuthNotSent
                          ? std::string(kAuthFrameFailed)
                          : std::move(opened).error().text);
    return run;
  }
  ControlReadiness& readiness = *opened;

  GrantRunOptions session_options = options;
  if (!session_options.root_notice) session_options.root_notice = std::make_shared<RootListNotice>();
  auto [producer, outbound] = make_channel<json::Value>(kOutboundQueueCapacity);
  TransferIceSource ice{routes->ice_url, std::string(device_id), credentials, grant.transfer_id,
                        options.extra_ca_file};
  GrantSession session(grant, roots, stop, session_options, readiness.setup(), ice, std::move(outbound),
                       std::move(producer));
  const Reauthorize reauthorize = [&session](std::chrono::milliseconds timeout) -> Status<std::string> {
    auto servers = session.fetch_ice(timeout);
    if (!servers) return fail(std::move(servers).error());
    return {};
  };
  std::optional<ReadinessEnd> kept_end;
  const std::function<bool()> liveness = [&] {
    if (kept_end) return false;
    kept_end = readiness.keep_alive(*socket, session);
    return !kept_end;
  };

  // The end of a connection: a liveness time-out stops the peer first, a
  // close is a normal end, every other reason fails with its text.
  const auto finish = [&](ReadinessEnd ended) {
    run.reached_readiness = readiness.ready();
    session.peer().reset();
    if (ended.reason == ReadinessEndReason::kClosed) {
      run.result = {};
    } else {
      run.result = fail(std::move(ended.text));
    }
    return run;
  };
  const auto expire_or_stop = [&] {
    run.reached_readiness = readiness.ready();
    if (session.peer()) session.peer()->stop();
    session.peer().reset();
    send_end(readiness.setup(), *socket);
    run.result = {};
    return run;
  };

  while (!stop.load()) {
    if (unix_time_ms(*setup.wall) >= grant.expires_at_ms) return expire_or_stop();
    // With a peer the service step is the pass's wait, so the socket is
    // only polled; without one a read waits up to 100 ms.
    readiness.set_read_timeout(session.peer() ? std::chrono::milliseconds(0) : webrtc::kSignalingReadTimeout);
    if (auto ended = readiness.pass(*socket, session)) return finish(std::move(*ended));
    if (session.ended()) return finish(ReadinessEnd{ReadinessEndReason::kClosed, {}});
    if (session.peer()) {
      auto served = session.peer()->service_events(stop, reauthorize, liveness);
      if (kept_end) return finish(std::move(*kept_end));
      if (!served) return finish(ReadinessEnd{ReadinessEndReason::kUserFailed, std::move(served).error()});
      if (!*served) {
        if (stop.load() || unix_time_ms(*setup.wall) >= grant.expires_at_ms) return expire_or_stop();
        return finish(ReadinessEnd{ReadinessEndReason::kClosed, {}});
      }
    }
  }
  return expire_or_stop();
}

}  // namespace ostrel::service::file_transfer
