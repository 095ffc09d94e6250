// The ICE servers of a file transfer: the sealed request for them (made
// once fresh before the peer is built, and again as the re-authorization
// before an upload is published), the answer's model, and the settings the
// data-only peer applies to its webrtcbin. The types are the transfer's
// own; the fresh fetch's retry (fresh_ice.hpp), the HTTP client settings and
// the TURN encoding are the ones the media session uses. Runs on the
// file-transfer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/credentials.hpp"
#include "webrtc/ice_config.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::string_view kIceConfigUnavailable = "ICE config unavailable";
inline constexpr std::string_view kTransferInvalidEncryptedIceConfig = "invalid encrypted ICE config";
inline constexpr std::string_view kTransferInvalidSignedIceConfig = "invalid signed ICE config";

// One URL or a list of them.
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

// The opened answer: `ice_servers` (absent: none), each server with `urls`
// (a string or a list of strings) and optional `username` and `credential`;
// other members are ignored, a member given twice fails. The error says
// what is wrong, for diagnostics only.
[[nodiscard]] Result<IceConfig, std::string> parse_transfer_ice_config(std::string_view text);

// Where a transfer asks: "{base}/agents/{device}/file-transfers/webrtc/config".
struct TransferIceSource {
  std::string url;
  std::string device_id;
  core::AgentCredentials credentials;
  std::string transfer_id;
  // Trusted on top of the machine's stores (tests); empty: none.
  std::string extra_ca_file;
};

// One sealed POST of {"transfer_id"} with `timeout` for the whole request.
// Errors: the sealing and opening texts of the credentials,
// kIceConfigUnavailable (any HTTP client failure or error status),
// kTransferInvalidEncryptedIceConfig, "ICE config HTTP {status}" (signed
// status outside 2xx), kTransferInvalidSignedIceConfig.
[[nodiscard]] Result<std::vector<IceServer>, std::string> fetch_ice_servers(const TransferIceSource& source,
                                                                            std::chrono::milliseconds timeout);

// The webrtcbin settings of a list: every "stun:" URL as "stun://..." (so
// the last one is the one in effect), every "turn:" and "turns:" URL with
// the server's encoded user name and password when it has both; other URLs
// and URLs shorter than 5 bytes are left out.
std::vector<webrtc::IceSetting> transfer_ice_settings(const std::vector<IceServer>& servers);

}  // namespace ostrel::service::file_transfer
