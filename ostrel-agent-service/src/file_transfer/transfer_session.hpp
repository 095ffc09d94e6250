// One file-transfer grant served to its end: the signaling WebSocket to the
// Control Plane for that grant, its readiness and liveness exchange
// (webrtc::ControlReadiness with file transfer's texts), the one
// Admin-signed offer with its DTLS fingerprint and optional upload
// constraint, the fresh ICE servers, and the data-only peer that carries the
// transfer; then the browser's candidates in, the peer's answer, candidates
// and upload results out, until the grant expires, the worker stops, the
// browser ends, or something fails.
//
// run_grant runs entirely on the calling (file-transfer) thread and returns
// when the session is over. While a request reads a whole file the peer's
// keep_going runs one liveness step at most every 250 ms, so probes and
// acknowledgements go on; signals that arrive meanwhile wait, in order, for
// the request to return.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "file_transfer/transfer_peer.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/signaling_connection.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::string_view kSignalingRequiresHttps = "file transfer signaling requires HTTPS";
inline constexpr std::string_view kInvalidSignalingIdentifier = "invalid signaling identifier";
inline constexpr std::string_view kInvalidSignalingUrl = "invalid signaling URL";
inline constexpr std::string_view kAuthFrameFailed = "file transfer auth frame failed";
inline constexpr std::string_view kSignalSerializationFailed = "signal serialization failed";
inline constexpr std::string_view kSignalingDisconnected = "signaling websocket disconnected";
inline constexpr std::string_view kOversizedSignal = "oversized signaling message";
inline constexpr std::string_view kInvalidEncryptedSignal = "invalid encrypted signaling envelope";
inline constexpr std::string_view kInvalidSignedGrant = "invalid signed file transfer grant";
inline constexpr std::string_view kGrantSignatureRejected = "file transfer grant signature rejected";
inline constexpr std::string_view kGrantContextMismatch = "signed file transfer grant context mismatch";
inline constexpr std::string_view kSignalBodyMissing = "file transfer signal body missing";
inline constexpr std::string_view kConstraintOutsideOffer = "upload constraint outside signed offer";
inline constexpr std::string_view kInvalidSignedPayload = "invalid signed signaling payload";
inline constexpr std::string_view kDuplicateOffer = "duplicate offer for transfer grant";
inline constexpr std::string_view kFingerprintMismatch = "signed file-transfer DTLS fingerprint does not match offer";
inline constexpr std::string_view kInvalidSignedConstraint = "invalid signed upload constraint";
inline constexpr std::string_view kFreshIceUnavailable = "fresh file-transfer ICE configuration unavailable";
inline constexpr std::string_view kUnexpectedAnswer = "unexpected answer from browser offerer";
inline constexpr std::string_view kOfferAccepted = "Sessionless file transfer WebRTC offer accepted";
inline constexpr std::size_t kMaxSignalBytes = 65536;
inline constexpr std::size_t kOutboundQueueCapacity = 128;

// A grant as the poll returned it.
struct Grant {
  std::string transfer_id;
  std::string device_id;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// The parts a test or benchmark puts in place; the defaults are the
// service's own.
struct GrantRunOptions {
  // Opens the signaling WebSocket; null: connect_control_signaling with the
  // process's TLS configuration.
  std::function<Result<std::unique_ptr<webrtc::SignalingSocket>, std::string>(const webrtc::SignalingUrl&)> connect;
  // Trusted beside the machine's stores by the ICE requests; empty: none.
  std::string extra_ca_file;
  const core::WallClock* wall = nullptr;
  const core::MonotonicClock* monotonic = nullptr;
  // Shared by the sessions of one worker; null: one of the session's own.
  std::shared_ptr<RootListNotice> root_notice;
  // Passed on to the peer (TransferPeerSetup::make_service).
  std::function<std::unique_ptr<TransferChannelService>(TransferRequestsSetup)> make_service;
};

struct GrantRun {
  Status<std::string> result;  // ok: the session ended normally
  // The connection's readiness was verified at some point.
  bool reached_readiness = false;
};

// The signaling URL, route path and ICE URL of a grant, or the set-up text
// that refuses it.
struct GrantRoutes {
  webrtc::SignalingUrl signaling;
  std::string route_path;
  std::string ice_url;
};
[[nodiscard]] Result<GrantRoutes, std::string> grant_routes(std::string_view base, std::string_view device_id,
                                                            std::string_view transfer_id);

GrantRun run_grant(std::string_view base, std::string_view device_id, const core::AgentCredentials& credentials,
                   std::shared_ptr<const core::AdminMessageVerifier> verifier, const Grant& grant,
                   const std::vector<RemoteRoot>& roots, const std::atomic<bool>& stop,
                   const GrantRunOptions& options = {});

}  // namespace ostrel::service::file_transfer
