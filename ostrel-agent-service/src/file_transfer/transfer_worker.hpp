// The file-transfer worker on "ostrel-file-transfer": it prepares what every
// session needs (the API base, the transferable roots, the clean-up of stale
// partial uploads), polls its endpoint for a grant with a sealed POST on the
// long-poll cadence, and serves each grant to its end with one signaling
// session before it polls again. GStreamer starts at the first grant, so
// that an idle service loads no media library; if it cannot, the worker ends.
//
// run() is the thread's body and returns once the stop flag is set (or at
// once when start-up fails); everything is reported in the event log. A
// poll in flight is not cut short by the flag: it ends within its 30 s.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "file_transfer/transfer_session.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::chrono::seconds kGrantPollTimeout{30};
inline constexpr std::chrono::milliseconds kFirstPollSpread{750};
inline constexpr std::string_view kWorkerStarted = "File transfer signaling worker started";
inline constexpr std::string_view kWorkerStopped = "File transfer signaling worker stopped";
inline constexpr std::string_view kEndpointRejected = "File transfer signaling endpoint configuration rejected";
inline constexpr std::string_view kPollFailedPrefix = "File transfer grant poll failed: ";
inline constexpr std::string_view kExpiredGrantIgnored = "Ignored expired file transfer grant";
inline constexpr std::string_view kSessionEndedPrefix = "File transfer ended: ";
inline constexpr std::string_view kGstInitFailedPrefix = "File transfer GStreamer initialization failed: ";
inline constexpr std::string_view kInvalidEncryptedGrant = "invalid encrypted grant response";
inline constexpr std::string_view kInvalidSignedGrantResponse = "invalid signed grant response";
inline constexpr std::string_view kGrantNotBound = "grant was not bound to this device or has invalid transfer id";

// The endpoint's origin followed by its API prefix ("/api/v2" or nothing).
[[nodiscard]] Result<std::string, std::string> control_base_endpoint(std::string_view endpoint);

// A grant's body: `transfer_id`, `device_id` and `expires_at_ms` (other
// members ignored, one given twice refused). Nothing for an empty body or
// JSON null.
[[nodiscard]] Result<std::optional<Grant>, std::string> read_grant_body(std::string_view body);

// One sealed poll of `grant_url` (payload null, 30 s). Nothing when the
// reply carries no grant (a bare transport 204 included); the failure's
// text otherwise, as the event log names it. A grant for another device
// or with a bad transfer id is a failure.
[[nodiscard]] Result<std::optional<Grant>, std::string> poll_transfer_grant(std::string_view grant_url,
                                                                            std::string_view device_id,
                                                                            const core::AgentCredentials& credentials,
                                                                            core::HeartbeatHttpAgent& client);

// What a test puts in place of the worker's parts; the defaults are the
// service's own.
struct TransferWorkerSeams {
  // One poll; null: poll_transfer_grant against the grant URL.
  std::function<Result<std::optional<Grant>, std::string>()> poll;
  // One session; null: run_grant with `grant_options`.
  std::function<GrantRun(const Grant&)> serve;
  // The waits of the cadence and the first-poll spread; null: interruptible sleeps.
  std::function<void(std::chrono::nanoseconds)> wait;
  // The roots; null: accessible_roots at start.
  std::optional<std::vector<RemoteRoot>> roots;
  const core::WallClock* wall = nullptr;
  GrantRunOptions grant_options;
  // Skips GStreamer's start-up (tests whose sessions never build a peer).
  bool skip_gstreamer = false;
};

void run(std::string endpoint, std::string device_id, core::AgentCredentials credentials,
         std::shared_ptr<const core::AdminMessageVerifier> verifier, const std::atomic<bool>& stop,
         const TransferWorkerSeams& seams = {});

}  // namespace ostrel::service::file_transfer
