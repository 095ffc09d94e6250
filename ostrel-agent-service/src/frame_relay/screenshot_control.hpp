// One-shot screenshots: the capture helper polls the screenshot endpoint
// with a sealed request, receives Admin-signed screenshot orders encrypted to
// the agent, checks them, has the console user's consent policy decide, hands
// an authorized order to the session loop through the pending slot, and posts
// the JPEG picture (or a short failure code) back, sealed, to the order's
// result endpoint.
//
// ScreenshotControl is immutable once made and shared by the poll thread
// ("ostrel-screenshot-poll") and any number of result threads
// ("ostrel-screenshot-result"); its transport is used from all of them at
// once. The pending slot is filled by the poll thread only and emptied by the
// session loop only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "capture/frame.hpp"
#include "frame_relay/frame_preparation.hpp"
#include "frame_relay/stream_profile.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::screenshot_control {

inline constexpr std::string_view kPollThread = "ostrel-screenshot-poll";
inline constexpr std::string_view kResultThread = "ostrel-screenshot-result";
inline constexpr std::string_view kRequestKind = "screenshot_request";

inline constexpr std::uint32_t kMaxSide = 1920;
inline constexpr std::uint32_t kMaxProfileHeight = 1080;
inline constexpr std::size_t kMaxRequestIdBytes = 128;
inline constexpr std::size_t kMaxJpegBytes = 2u * 1024u * 1024u;
// A picture of 2 MiB in Base64 with its JSON around it, and a poll answer.
inline constexpr std::size_t kMaxReplyBytes = 1024u * 1024u;
inline constexpr std::chrono::milliseconds kPollTimeout{3000};
inline constexpr std::chrono::milliseconds kResultTimeout{5000};
inline constexpr std::chrono::seconds kRepeatedErrorEvery{60};
inline constexpr std::chrono::milliseconds kSlotWatchEvery{100};
inline constexpr std::chrono::seconds kInitialPhaseMax{5};

// The failure codes a failure result may carry; the poller sends the first five.
inline constexpr std::string_view kConfirmationDenied = "local_confirmation_denied";
inline constexpr std::string_view kConfirmationUnavailable = "local_confirmation_unavailable";
inline constexpr std::string_view kConfirmationExpired = "local_confirmation_expired";
inline constexpr std::string_view kPolicyUnavailable = "support_policy_unavailable";
inline constexpr std::string_view kCaptureUnavailable = "support_capture_unavailable";
inline constexpr std::string_view kDesktopUnavailable = "desktop_unavailable";
inline constexpr std::array<std::string_view, 6> kFailureCodes{kConfirmationDenied, kConfirmationUnavailable,
                                                               kConfirmationExpired, kPolicyUnavailable,
                                                               kCaptureUnavailable, kDesktopUnavailable};

// The body of a signed screenshot order.
struct ScreenshotCaptureRequest {
  std::string request_id;
  std::string device_id;
  std::uint64_t issued_at_ms = 0;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::string poll_request_id;  // empty when absent
  friend bool operator==(const ScreenshotCaptureRequest&, const ScreenshotCaptureRequest&) = default;
};

// An object (keys not named are skipped) or an array of the values in field
// order whose last element may be left out; every key but "poll_request_id"
// required, integers whole, non-negative and of their width.
[[nodiscard]] Result<ScreenshotCaptureRequest, core::json::Error> read_screenshot_capture_request(
    const core::json::Value& body);

enum class ScreenshotErrorKind : std::uint8_t {
  kInvalidEndpoint,
  kPollTransport,
  kPollStatus,
  kInvalidEnvelope,
  kPollAuthentication,
  kInvalidGrant,
  kResultTransport,
  kResultStatus,
  kResultAuthentication,
  kInvalidMessage,
  kResultTooLarge,
  kFrameTransform,
};

struct ScreenshotError {
  ScreenshotErrorKind kind = ScreenshotErrorKind::kInvalidMessage;
  std::uint16_t status = 0;               // kPollStatus, kResultStatus
  std::optional<FrameError> frame_error;  // kFrameTransform

  static ScreenshotError of(ScreenshotErrorKind kind) { return {kind, 0, std::nullopt}; }
  std::string text() const;
  friend bool operator==(const ScreenshotError& e, ScreenshotErrorKind k) { return e.kind == k; }
};

// Non-empty, ASCII letters, digits, "-", "." and "_"; never "." or "..",
// which a URL path would resolve away.
bool valid_device_id(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_", and not
// "." or "..": the request id becomes a segment of the result URL.
bool valid_request_id(std::string_view text);

// The API base of a configured base text: a heartbeat endpoint's origin and
// route prefix; an origin followed by "/api/v2"; a bare origin without its
// trailing "/". kInvalidEndpoint otherwise.
[[nodiscard]] Result<std::string, ScreenshotError> api_base(std::string_view configured_base);

// The sides tried for a request, largest first: min(1920, max(w, h)), then
// 1280, 960 and 640 below it, each once.
std::vector<std::uint32_t> candidate_sizes(const ScreenshotCaptureRequest& request);
// The JPEG profile of one candidate.
StreamProfile candidate_profile(std::uint32_t candidate, const ScreenshotCaptureRequest& request);

// The picture of a frame for a request: the JPEG of the first candidate
// size that gives 1 to `max_bytes` bytes (kMaxJpegBytes when posting);
// kFrameTransform when encoding fails, kResultTooLarge when none fits.
[[nodiscard]] Result<EncodedFrame, ScreenshotError> encode_picture(const Frame& frame,
                                                                   const ScreenshotCaptureRequest& request,
                                                                   std::size_t max_bytes);

// The failure code reported for a refusal of local authorization.
std::string_view reported_refusal_code(std::string_view authorization_code, bool expired);

// Unix milliseconds now: 0 before 1970, saturating.
std::uint64_t unix_time_ms();

// One HTTP exchange: the status and body of any answer with a complete
// head, or the transport failure's text.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
};
class ScreenshotTransport {
 public:
  virtual ~ScreenshotTransport() = default;
  // POSTs `body` with "Content-Type: application/json" within `timeout`.
  virtual Result<HttpAnswer, std::string> post(std::string_view url, std::string_view body,
                                               std::chrono::milliseconds timeout) = 0;
};
// HTTPS through the agent's pooled libcurl client.
std::shared_ptr<ScreenshotTransport> https_transport();

class ScreenshotControl {
 public:
  // kInvalidEndpoint for an invalid device id or a base with no API base.
  // The transport defaults to https_transport(), the clock to the system's.
  [[nodiscard]] static Result<std::shared_ptr<const ScreenshotControl>, ScreenshotError> create(
      std::string_view configured_base, std::string device_id, core::AgentCredentials credentials,
      std::shared_ptr<const core::AdminMessageVerifier> verifier,
      std::shared_ptr<ScreenshotTransport> transport = nullptr, const core::WallClock* wall = nullptr);

  // One poll: nothing waiting, one verified order, or the error. An order
  // that fails a check is dropped and reported to nobody.
  [[nodiscard]] Result<std::optional<ScreenshotCaptureRequest>, ScreenshotError> poll() const;
  // Encodes the frame along the size ladder and posts the picture.
  [[nodiscard]] Status<ScreenshotError> submit_frame(const ScreenshotCaptureRequest& request,
                                                     const Frame& frame) const;
  // Posts one of kFailureCodes; the expiry is not checked.
  [[nodiscard]] Status<ScreenshotError> submit_failure(const ScreenshotCaptureRequest& request,
                                                       std::string_view code) const;

  const std::string& poll_url() const { return poll_url_; }
  const std::string& results_url() const { return results_url_; }
  const std::string& device_id() const { return device_id_; }
  std::uint64_t now_ms() const;

 private:
  ScreenshotControl(core::AgentCredentials credentials) : credentials_(std::move(credentials)) {}
  Status<ScreenshotError> post_result(const ScreenshotCaptureRequest& request, core::json::Value body) const;

  std::string poll_url_;
  std::string results_url_;
  std::string device_id_;
  core::AgentCredentials credentials_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::shared_ptr<ScreenshotTransport> transport_;
  const core::WallClock* wall_ = nullptr;
};

// The one authorized order waiting for the session loop.
class PendingSlot {
 public:
  bool holds() const;
  void put(ScreenshotCaptureRequest request);
  std::optional<ScreenshotCaptureRequest> take();

 private:
  mutable std::mutex mu_;
  std::optional<ScreenshotCaptureRequest> request_;
};

// What the poll loop asks of the rest of the helper; the real services by
// default (the support runtime, the input fence, the event log).
struct PollLoopWorld {
  // Success, or the refusal code of local authorization.
  using Authorize = std::function<Status<std::string>(std::string_view request_id, std::uint64_t expires_at_ms)>;
  // True only when the Agent policy is in force and asks for no confirmation.
  std::function<bool()> confirmation_off;
  Authorize authorize;         // without holding input back
  Authorize fenced_authorize;  // holding remote input back meanwhile
  std::function<void(std::string_view)> log;
  core::Sleeper* sleeper = nullptr;
  const core::MonotonicClock* monotonic = nullptr;
};
PollLoopWorld real_poll_loop_world();

// The body of "ostrel-screenshot-poll"; returns once `stop` is seen set.
void poll_loop(std::shared_ptr<const ScreenshotControl> control, std::shared_ptr<PendingSlot> slot,
               const std::atomic<bool>& stop);
void poll_loop(std::shared_ptr<const ScreenshotControl> control, std::shared_ptr<PendingSlot> slot,
               const std::atomic<bool>& stop, const PollLoopWorld& world);

}  // namespace ostrel::service::screenshot_control
