// The ICE servers of a media session: the sealed request for them, the
// answer's model, and how a list of them becomes webrtcbin settings.
//
// A session asks afresh just before its pipeline is built
// (fetch_fresh_media_ice, on the peer's GStreamer worker thread), and hands
// the list to configure_ice on that same thread. Everything else here is a
// plain value or a stateless function. The file-transfer peer has its own
// server type; only the fetch's retry and the TURN encoding are shared.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kIceUrlsMismatch = "data did not match any variant of untagged enum IceUrls";
inline constexpr std::string_view kRequestTransportError = "request transport error";
inline constexpr std::string_view kInvalidEncryptedIceConfig = "invalid encrypted ICE config response";
inline constexpr std::string_view kInvalidSignedIceConfig = "invalid signed ICE config response";
inline constexpr std::string_view kTurnServerRejected = "GStreamer rejected a configured TURN server";
// The longest answer body read; the Control Plane's lists are a few hundred bytes.
inline constexpr std::size_t kMaxIceConfigBodyBytes = 1024 * 1024;

// One URL or a list of them, as the answer wrote it.
struct IceUrls {
  std::vector<std::string> urls;
  bool list = false;
  friend bool operator==(const IceUrls&, const IceUrls&) = default;
};

struct IceServer {
  IceUrls urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

struct IceConfig {
  std::vector<IceServer> ice_servers;
  friend bool operator==(const IceConfig&, const IceConfig&) = default;
};

// A string or an array of strings; kIceUrlsMismatch for anything else.
[[nodiscard]] Result<IceUrls, std::string> read_ice_urls(const core::json::Value& value);
// The opened answer: `ice_servers` (absent: none; given twice: an error),
// each server with `urls` and optional `username` and `credential` (string
// or null); other members are ignored. The error says what is wrong, for
// diagnostics only.
[[nodiscard]] Result<IceConfig, std::string> parse_ice_config(std::string_view text);

// Where a media session asks for its servers.
struct IceSource {
  std::string config_url;  // "{API base}/agents/{device}/webrtc/config"
  std::string device_id;
  core::AgentCredentials credentials;
  // Trusted on top of the system store; empty: SSL_CERT_FILE when set.
  std::string extra_ca_file;
};

// The HTTP client settings of one ICE request: `timeout` for the whole
// request, no pooled connection, the answer bounded to
// kMaxIceConfigBodyBytes (a longer or broken one fails with
// `invalid_reply_text`). Shared by the media and file-transfer requests.
core::HeartbeatHttpOptions ice_request_options(std::chrono::milliseconds timeout, std::string extra_ca_file,
                                               std::string invalid_reply_text);

// One sealed POST of {"session_id"} with `timeout` for the whole request.
// Errors: "HTTP {status}" (400 or above), kRequestTransportError,
// kInvalidEncryptedIceConfig, the credentials' sealing and opening errors,
// "ICE config HTTP {status}" (signed status outside 2xx),
// kInvalidSignedIceConfig.
[[nodiscard]] Result<std::vector<IceServer>, std::string> fetch_ice_servers(const IceSource& source,
                                                                            std::string_view session_id,
                                                                            std::chrono::milliseconds timeout);

// The media instance of the fresh fetch: cancelled once `stop` is set or
// `peer_active` is clear; the deadline is the offer's expiry.
[[nodiscard]] Result<std::vector<IceServer>, std::string> fetch_fresh_media_ice(const IceSource& source,
                                                                                std::string_view session_id,
                                                                                const std::atomic<bool>& stop,
                                                                                const std::atomic<bool>& peer_active,
                                                                                std::uint64_t expires_at_ms);

// One webrtcbin setting that configure_ice applies, in list order.
struct IceSetting {
  enum class Kind : std::uint8_t { kStunServer, kTurnServer };
  Kind kind = Kind::kStunServer;
  std::string url;
  friend bool operator==(const IceSetting&, const IceSetting&) = default;
};

// The settings of a server list: the first "stun:" URL of the whole list as
// "stun://...", every "turn:" and "turns:" URL with the server's encoded
// user name and password when it has both; other URLs, and URLs shorter
// than 5 bytes, are left out.
std::vector<IceSetting> ice_settings(const std::vector<IceServer>& servers);

// A TURN URL ("turn:" or "turns:") as webrtcbin takes it: scheme, "://",
// the percent-encoded user name and password and "@" when both are given,
// then the rest of the URL.
std::string turn_server_url(std::string_view url, const std::optional<std::string>& username,
                            const std::optional<std::string>& credential);

// Applies settings to a webrtcbin in order: "stun-server" and
// "add-turn-server". The first TURN server webrtcbin refuses fails the call
// with kTurnServerRejected; what was applied before stays.
[[nodiscard]] Status<std::string> apply_ice_settings(GstElement* webrtcbin, const std::vector<IceSetting>& settings);
// The media session's servers applied: apply_ice_settings(ice_settings(servers)).
[[nodiscard]] Status<std::string> configure_ice(GstElement* webrtcbin, const std::vector<IceServer>& servers);

}  // namespace ostrel::service::webrtc
