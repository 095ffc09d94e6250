// The Control readiness and liveness exchange on a signaling connection:
// the authentication frame that opens it, the control_ready probes the
// agent sends and the Admin-signed control_ready_ack answers that prove the
// Control Plane live for this very connection.
//
// ControlReadiness is the one component both session loops run on their
// connection (the media signaling worker and a file transfer's grant
// runner); what differs between them is a table of texts and the envelope
// kind (ReadinessTexts). It belongs to the loop's thread and lives as long as
// the connection: a new connection gets a new one, with a new connection id
// and no outstanding probe.
//
// The loop calls pass() about every read time-out (100 ms). A pass checks the
// time-outs, sends a probe when one is due, lets the user send its queued
// signaling once the connection is ready, reads at most one message and
// deals with it. Acknowledgements are verified here and never reach the
// user; other text messages end the connection before readiness and go to
// the user after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/signaling_connection.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kSecureRandomUnavailable = "secure random source unavailable";
inline constexpr std::string_view kSignalLivenessCapability = "signal_liveness_v1";
inline constexpr std::string_view kControlReadyAckKind = "control_ready_ack";
inline constexpr std::size_t kMaxControlReadyAckBytes = 4096;
inline constexpr std::uint64_t kMaxControlReadyAckWindowMs = 45'000;
inline constexpr std::size_t kMaxOutstandingNonces = 3;
inline constexpr std::chrono::seconds kProbeInterval{10};
inline constexpr std::chrono::seconds kFirstAckTimeout{15};
inline constexpr std::chrono::seconds kAckGapTimeout{30};
inline constexpr std::chrono::milliseconds kSignalingReadTimeout{100};

// What one user of the procedure says and logs.
struct ReadinessTexts {
  std::string_view envelope_kind;         // kind of every sealed outbound envelope
  std::string_view readiness_verified;    // logged at the first verified acknowledgement
  std::string_view ack_rejected;          // logged for an acknowledgement that fails a check
  std::string_view liveness_timed_out;    // end text of the 15 s and 30 s time-outs
  std::string_view probe_send_failed;     // end text of a probe that could not be sent (may be empty)
  std::string_view signaling_before_ready;  // end text of another text message before readiness
  std::string_view non_text_frame;        // end text of a binary, ping or pong frame; empty: ignored
  std::string_view read_failed;           // end text of a read error (may be empty)
  std::string_view connection_id_failure_prefix;  // put before the random source's error
  std::string_view probe_nonce_failure_prefix;
};

inline constexpr ReadinessTexts kMediaReadinessTexts{
    "session_signal",
    "WebRTC Control readiness verified",
    "Rejected unauthenticated or stale WebRTC readiness ACK",
    "WebRTC Control readiness/liveness timed out; reconnecting",
    "",
    "WebRTC signaling arrived before Control readiness; reconnecting",
    "",
    "",
    "Could not initialize WebRTC liveness: ",
    "Could not create WebRTC liveness probe: ",
};

inline constexpr ReadinessTexts kFileTransferReadinessTexts{
    "file_transfer_signal",
    "File transfer Control readiness verified",
    "Rejected unauthenticated or stale file transfer readiness ACK",
    "file transfer Control readiness/liveness timed out; reconnecting",
    "file transfer liveness probe send failed; reconnecting",
    "file transfer signaling arrived before Control readiness; reconnecting",
    "non-text signaling frame rejected",
    "signaling websocket read failed",
    "",
    "",
};

// 32 bytes of the secure random source, URL-safe Base64 without padding (43
// characters), or kSecureRandomUnavailable.
[[nodiscard]] Result<std::string, std::string> control_ready_nonce();
// {"type":"control_ready","nonce":...,"connection_id":...}, no metadata.
core::json::Value control_ready_probe(std::string_view nonce, std::string_view connection_id);
// {"type":"auth","capabilities":["signal_liveness_v1"]}, no metadata.
core::json::Value signaling_auth_body();

// At most 4096 bytes, JSON, and a top-level string `kind` equal to
// "control_ready_ack". Never an error.
bool is_control_ready_ack_wire(std::string_view text);
// The body test: exactly `type` "control_ready_ack", `nonce` (one of the
// outstanding ones) and `connection_id` (this connection's).
bool control_ready_payload_matches(const core::json::Value& body, std::span<const std::string> nonces,
                                   std::string_view connection_id);

// Every layer of the acknowledgement checks, at `now_ms` (Unix ms). The
// verifier's ledger records the message id once the signature checks out, so
// an acknowledgement is accepted once. Never an error; the reason is not told.
bool verify_control_ready_ack(std::string_view text, const core::AgentCredentials& credentials,
                              const core::AdminMessageVerifier& verifier, std::string_view device_id,
                              std::string_view route_path, std::span<const std::string> nonces,
                              std::string_view connection_id, std::uint64_t now_ms);

// How outbound bodies get their metadata (the media user's add_signal_metadata,
// or file transfer's counterpart); false refuses the body.
using SignalMetadataStep = bool (*)(core::json::Value& body, const core::WallClock& clock);

struct ReadinessSetup {
  core::AgentCredentials credentials;
  std::shared_ptr<const core::AdminMessageVerifier> verifier;
  std::string device_id;
  std::string route_path;
  const ReadinessTexts* texts = &kMediaReadinessTexts;
  SignalMetadataStep metadata = nullptr;  // null: add_signal_metadata
  const core::WallClock* wall = nullptr;  // null: the system clocks
  const core::MonotonicClock* monotonic = nullptr;
  std::chrono::milliseconds read_timeout = kSignalingReadTimeout;
};

struct OutboundFailure {
  enum class Kind : std::uint8_t {
    kNotPrepared,  // metadata, writing or sealing failed: skip the body
    kNotSent,      // the send failed: the connection is gone
  };
  Kind kind = Kind::kNotPrepared;
  std::string detail;
};

// Seals bodies for the connection and sends them. Handed to the user during
// a pass; valid only inside that call.
class SealedSender {
 public:
  SealedSender(const ReadinessSetup& setup, SignalingSocket& socket) : setup_(setup), socket_(socket) {}
  // Metadata, compact JSON in ascending key order, sealed with the user's
  // envelope kind for the device and route path.
  [[nodiscard]] Result<std::string, std::string> seal(core::json::Value body) const;
  [[nodiscard]] Status<OutboundFailure> send(core::json::Value body);
  // A body the user completed and wrote itself: sealed and sent.
  [[nodiscard]] Status<OutboundFailure> send_serialized(std::string_view json_text);

 private:
  const ReadinessSetup& setup_;
  SignalingSocket& socket_;
};

// The session loop's side of a ready connection.
class ReadinessUser {
 public:
  virtual ~ReadinessUser() = default;
  // The first verified acknowledgement of the connection.
  virtual void on_first_ready() {}
  // Each pass once ready, before reading: the queued outbound signaling. An
  // error ends the connection with that text.
  virtual Status<std::string> send_outbound(SealedSender& sender) {
    (void)sender;
    return {};
  }
  // A text message after readiness that is not an acknowledgement. An error
  // ends the connection with that text.
  virtual Status<std::string> on_inbound(std::string_view text) = 0;
};

enum class ReadinessEndReason : std::uint8_t {
  kLivenessTimedOut,
  kProbeNonceFailed,
  kProbeFailed,
  kSignalingBeforeReady,
  kNonTextFrame,
  kClosed,
  kReadFailed,
  kUserFailed,
};

// Why a connection ended, with the user's text for it (empty where the
// table gives none). The media user logs it; file transfer reports it.
struct ReadinessEnd {
  ReadinessEndReason reason = ReadinessEndReason::kClosed;
  std::string text;
};

struct ReadinessOpenFailure {
  enum class Kind : std::uint8_t {
    kAuthNotSent,         // wait and reconnect; nothing to log
    kConnectionIdFailed,  // `text` to log; the connection ends
  };
  Kind kind = Kind::kAuthNotSent;
  std::string text;
};

class ControlReadiness {
 public:
  // Sends the authentication frame and makes the connection id; the
  // connection counts as opened from then on.
  [[nodiscard]] static Result<ControlReadiness, ReadinessOpenFailure> open(SignalingSocket& socket,
                                                                          ReadinessSetup setup);

  // One pass on the connection; nothing while it goes on, else why it ended.
  // A message kept by keep_alive is taken before the socket is read again.
  [[nodiscard]] std::optional<ReadinessEnd> pass(SignalingSocket& socket, ReadinessUser& user);

  // One liveness step while the user's thread is busy with a long request
  // (a whole file hashed): the time-outs, a due probe, the queued outbound
  // signaling once ready, and every message already waiting, read without
  // blocking. Acknowledgements are verified as in a pass; other text
  // messages are kept, in arrival order, for the passes that follow. What
  // would end a pass ends the step the same way.
  [[nodiscard]] std::optional<ReadinessEnd> keep_alive(SignalingSocket& socket, ReadinessUser& user);

  // The read time-out of the passes from now on.
  void set_read_timeout(std::chrono::milliseconds timeout) { setup_.read_timeout = timeout; }
  std::size_t kept_messages() const { return kept_.size(); }

  bool ready() const { return ready_; }
  const std::string& connection_id() const { return connection_id_; }
  const std::vector<std::string>& outstanding_nonces() const { return outstanding_; }
  std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }
  std::chrono::steady_clock::time_point next_probe_at() const { return next_probe_at_; }
  std::optional<std::chrono::steady_clock::time_point> last_ack_at() const { return last_ack_at_; }
  const ReadinessSetup& setup() const { return setup_; }

 private:
  explicit ControlReadiness(ReadinessSetup setup) : setup_(std::move(setup)) {}
  std::chrono::steady_clock::time_point now() const { return setup_.monotonic->now(); }
  std::optional<ReadinessEnd> probe(SignalingSocket& socket);
  // The time-outs, a due probe and the outbound signaling: the start of a
  // pass and of a liveness step.
  std::optional<ReadinessEnd> before_read(SignalingSocket& socket, ReadinessUser& user);
  // A frame that is not text, or nothing when it is one.
  std::optional<ReadinessEnd> non_text(SignalingFrameKind kind) const;
  // An acknowledgement handled, or nothing when the text is another message.
  bool on_ack(std::string_view text, ReadinessUser& user);
  std::optional<ReadinessEnd> on_text(std::string text, ReadinessUser& user);
  ReadinessEnd end(ReadinessEndReason reason, std::string_view text) const {
    return ReadinessEnd{reason, std::string(text)};
  }

  ReadinessSetup setup_;
  std::string connection_id_;
  std::vector<std::string> outstanding_;
  std::chrono::steady_clock::time_point connected_at_{};
  std::chrono::steady_clock::time_point next_probe_at_{};
  std::optional<std::chrono::steady_clock::time_point> last_ack_at_;
  std::deque<std::string> kept_;
  bool ready_ = false;
};

}  // namespace ostrel::service::webrtc
