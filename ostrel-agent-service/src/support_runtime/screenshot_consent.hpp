// Screenshot consent: whether a one-shot screenshot may be taken now. When
// the Agent policy asks for local confirmation the console user is asked
// through the support window, at most one such question at a time on the
// machine (the marker "support-screenshot-prompt.pending" in the state
// directory, created new by the one who asks). While a marker exists, remote
// peer input and computer use are refused. Called in the capture helper by
// the screenshot poller and the WebRTC session, on any thread; holds no
// lock, marker or barrier after it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/support_services.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kScreenshotGrantInvalid = "screenshot_grant_invalid";
inline constexpr std::string_view kScreenshotSuperseded = "screenshot_authorization_superseded";
inline constexpr std::string_view kScreenshotStateInvalid = "screenshot_prompt_state_invalid";
inline constexpr std::string_view kScreenshotBusy = "screenshot_prompt_busy";
inline constexpr std::string_view kScreenshotStateUnavailable = "screenshot_prompt_state_unavailable";

inline constexpr std::string_view kScreenshotMarkerFileName = "support-screenshot-prompt.pending";
inline constexpr std::uint64_t kMaxScreenshotMarkerBytes = 1024;
// The 27 bytes at the head of the screenshot prompt digest.
inline constexpr std::string_view kScreenshotDigestDomain = "ostrel/screenshot-prompt/v1";
// An unreadable marker older than this is what a process that ended between
// creating and writing it left behind: a question never lasts that long
// unwritten, so it counts as gone.
inline constexpr std::uint64_t kAbandonedPromptMarkerMs = 60'000;

struct ScreenshotPromptMarker {
  std::string request_id;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const ScreenshotPromptMarker&, const ScreenshotPromptMarker&) = default;
};

struct MarkerRead {
  enum class Kind : std::uint8_t { kAbsent, kInvalid, kMarker } kind = Kind::kAbsent;
  ScreenshotPromptMarker marker;  // kMarker only
  // kInvalid only: the file's last write, Unix ms (0 when unknown).
  std::uint64_t written_at_ms = 0;
};

// Compact {"request_id":..,"expires_at_ms":..}, no line feed.
std::string screenshot_prompt_marker_text(const ScreenshotPromptMarker& marker);
// Both members, nothing else, no repeat.
[[nodiscard]] Result<ScreenshotPromptMarker, core::json::Error> parse_screenshot_prompt_marker(std::string_view text);

// Absent (no file), invalid (a link, any other open error, over 1,024 bytes,
// unreadable, not a marker) or the marker.
MarkerRead read_screenshot_prompt_marker(const std::filesystem::path& path);

// SHA-256 of the domain text, 0x00, the id, 0x00 and the expiry as 8 bytes
// little-endian, as 64 lowercase hexadecimal digits.
std::string screenshot_prompt_digest(std::string_view request_id, std::uint64_t expires_at_ms);

// The right to ask the one pending question. Destruction removes the marker
// when it is no link and still names this request and expiry.
class ScreenshotPromptLease {
 public:
  ScreenshotPromptLease(ScreenshotPromptLease&& other) noexcept;
  ScreenshotPromptLease& operator=(ScreenshotPromptLease&&) = delete;
  ScreenshotPromptLease(const ScreenshotPromptLease&) = delete;
  ScreenshotPromptLease& operator=(const ScreenshotPromptLease&) = delete;
  ~ScreenshotPromptLease();

 private:
  friend Result<ScreenshotPromptLease, std::string> acquire_screenshot_prompt(std::string_view, std::uint64_t,
                                                                              std::uint64_t);
  ScreenshotPromptLease(std::filesystem::path path, ScreenshotPromptMarker marker)
      : path_(std::move(path)), marker_(std::move(marker)) {}
  std::filesystem::path path_;  // empty once moved from
  ScreenshotPromptMarker marker_;
};

// Creates the marker in the configured state directory (protected before
// anything is written, flushed), removing a stale one (expired at `now_ms`,
// or unreadable and older than kAbandonedPromptMarkerMs) first. Codes:
// kNotInitialized, kScreenshotStateInvalid (a link), kScreenshotBusy (a
// fresh marker, or an unreadable one), kScreenshotStateUnavailable.
[[nodiscard]] Result<ScreenshotPromptLease, std::string> acquire_screenshot_prompt(std::string_view request_id,
                                                                                   std::uint64_t expires_at_ms,
                                                                                   std::uint64_t now_ms);

enum class PromptClearing : std::uint8_t { kNothing, kRemovedExpired, kRemovedInvalid };
// At initialisation: removes a readable marker whose expiry has passed, and
// an unreadable one older than kAbandonedPromptMarkerMs.
PromptClearing clear_expired_screenshot_prompt(const RuntimeConfig& config);

// True while a marker exists in `state_directory`, stale and unreadable ones
// included, except an unreadable one older than kAbandonedPromptMarkerMs.
bool screenshot_prompt_is_active(const std::filesystem::path& state_directory);

// Whether the screenshot of this request may be taken now; success, or the
// codes above, kPolicyUnavailable, "local_confirmation_unavailable",
// kNotInitialized, kConfirmationDenied and those of the barrier and the
// window.
[[nodiscard]] Status<std::string> authorize_screenshot(std::string_view request_id, std::uint64_t expires_at_ms);
[[nodiscard]] Status<std::string> authorize_screenshot(std::string_view request_id, std::uint64_t expires_at_ms,
                                                       SupportServices& services);

}  // namespace ostrel::service::support_runtime
