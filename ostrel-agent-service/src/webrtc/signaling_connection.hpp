// The Control signaling connection: a WebSocket over TLS over TCP to the
// Control Plane, opened by connect_control_signaling and then read and
// written by one session loop (the media signaling worker, or a file
// transfer's grant runner) on its own thread.
//
// The connect blocks its caller: the name is resolved by the system
// resolver, the addresses are tried one after the other under one 10 s
// deadline, then TLS (1.2 or 1.3, the system store plus the agent's extra
// anchors) and the WebSocket upgrade run with 10 s time-outs, which are
// dropped once the connection is open. Every failure comes back as one of
// the fixed texts of webrtc_diagnostics::format_connect_failure.
//
// A SignalingSocket belongs to the thread that reads it. A read that runs
// out of time leaves the frame in progress where it was: the next read goes
// on with it, so a short read time-out never tears a frame apart; a read
// of no time-out takes only what has arrived already. Pings are
// answered while a read runs, and reads hand pings and pongs on as frames
// of their kind. Writes wait until the frame is handed to the
// kernel. Dropping the socket closes the TCP connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/curl_client.hpp"
#include "ostrel/platform/result.hpp"
#include "webrtc/webrtc_diagnostics.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kTlsVerifierUnavailable = "platform TLS verifier initialization failed";
inline constexpr std::string_view kSignalingRequiresWss = "WebRTC signaling requires WSS";
inline constexpr std::string_view kSignalingUrlHasNoHost = "WebRTC signaling URL has no host";
inline constexpr std::string_view kSignalingTcpConnectTimedOut = "WebRTC signaling TCP connect timed out";
inline constexpr std::string_view kNoEndpointAddressResolved = "no endpoint address resolved";
inline constexpr std::string_view kHandshakeInterrupted = "blocking WebRTC signaling handshake was interrupted";

inline constexpr std::chrono::seconds kSignalingConnectDeadline{10};
inline constexpr std::chrono::seconds kSignalingHandshakeTimeout{10};
inline constexpr std::uint16_t kDefaultSignalingPort = 443;

// A signaling URL as the URL parser gives it: scheme lower-cased, host as
// written (an IPv6 literal keeps its brackets), path "/" when none.
struct SignalingUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;

  // The request target of the upgrade: the path, and "?" and the query.
  std::string request_target() const;
  friend bool operator==(const SignalingUrl&, const SignalingUrl&) = default;
};

// Parses an absolute URL of any scheme; the connect checks the scheme. The
// error is the parser's short reason.
[[nodiscard]] Result<SignalingUrl, std::string> parse_signaling_url(std::string_view text);

// The process's TLS client settings for signaling: TLS 1.2 and 1.3, server
// certificates checked against the system store and the agent's extra
// anchors, no client certificate. Immutable once made; shared read-only.
// Each connection takes the anchors' shared store as it is when it starts
// (core::agent_trust_store), so a changed root store applies to the next one.
class SignalingTlsConfig {
 public:
  // `extra_ca_file` adds to the system store (empty: the file SSL_CERT_FILE
  // names, when set). Fails with kTlsVerifierUnavailable.
  [[nodiscard]] static Result<std::shared_ptr<const SignalingTlsConfig>, std::string> create(
      const std::string& extra_ca_file = {});
  // The system store alone: no extra anchor whatever the environment says.
  [[nodiscard]] static Result<std::shared_ptr<const SignalingTlsConfig>, std::string> system_store_only();

  struct Impl;
  // Built by create() and system_store_only() only.
  explicit SignalingTlsConfig(std::unique_ptr<Impl> impl);
  ~SignalingTlsConfig();
  SignalingTlsConfig(const SignalingTlsConfig&) = delete;
  SignalingTlsConfig& operator=(const SignalingTlsConfig&) = delete;

  Impl& impl() const { return *impl_; }
  // The shared store a connection started now verifies against; null when
  // it cannot be made.
  [[nodiscard]] core::TrustStore trust_store() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide configuration, made by the first caller; its connections
// take SSL_CERT_FILE as the process has it when they start. A failure is
// remembered: every later call fails the same way without trying again.
[[nodiscard]] Result<std::shared_ptr<const SignalingTlsConfig>, std::string> signaling_tls_config();

enum class SignalingFrameKind : std::uint8_t { kText, kBinary, kPing, kPong, kClose };

struct SignalingFrame {
  SignalingFrameKind kind = SignalingFrameKind::kText;
  std::string payload;
};

enum class SignalingReadFailure : std::uint8_t {
  kTimedOut,  // nothing complete within the time-out; try again
  kFailed,    // the connection is unusable
};

struct SignalingReadError {
  SignalingReadFailure failure = SignalingReadFailure::kFailed;
  std::string detail;
};

// What the readiness procedure and its users need of an open connection.
class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;
  // One text message; an error means the connection is unusable.
  [[nodiscard]] virtual Status<std::string> send_text(std::string_view text) = 0;
  // The next message or control frame, waiting at most `timeout`. After a
  // close frame every read fails.
  [[nodiscard]] virtual Result<SignalingFrame, SignalingReadError> read_frame(std::chrono::milliseconds timeout) = 0;
};

class ControlSignalingSocket;

// The upgrade's answer as the server gave it.
struct SignalingHandshake {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct ConnectedSignaling {
  std::unique_ptr<ControlSignalingSocket> socket;
  SignalingHandshake handshake;
};

struct SignalingConnectOptions {
  std::chrono::milliseconds tcp_deadline = kSignalingConnectDeadline;
  std::chrono::milliseconds handshake_timeout = kSignalingHandshakeTimeout;
};

// Connects with `config` (the process configuration when null); the error
// is unformatted, for callers that look at its class.
[[nodiscard]] Result<ConnectedSignaling, webrtc_diagnostics::ConnectError> connect_signaling_socket(
    SignalingUrl url, std::shared_ptr<const SignalingTlsConfig> config, const SignalingConnectOptions& options);

// The connect operation: the open WebSocket, or the failure table's text
// (kTlsVerifierUnavailable as it stands when no configuration can be made).
[[nodiscard]] Result<ConnectedSignaling, std::string> connect_control_signaling(SignalingUrl url);
[[nodiscard]] Result<ConnectedSignaling, std::string> connect_control_signaling(
    SignalingUrl url, std::shared_ptr<const SignalingTlsConfig> config,
    const SignalingConnectOptions& options = {});

class ControlSignalingSocket final : public SignalingSocket {
 public:
  ~ControlSignalingSocket() override;
  ControlSignalingSocket(const ControlSignalingSocket&) = delete;
  ControlSignalingSocket& operator=(const ControlSignalingSocket&) = delete;

  Status<std::string> send_text(std::string_view text) override;
  Result<SignalingFrame, SignalingReadError> read_frame(std::chrono::milliseconds timeout) override;

  struct Impl;

 private:
  friend Result<ConnectedSignaling, webrtc_diagnostics::ConnectError> connect_signaling_socket(
      SignalingUrl, std::shared_ptr<const SignalingTlsConfig>, const SignalingConnectOptions&);
  explicit ControlSignalingSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::service::webrtc
