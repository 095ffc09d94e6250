// The live-session lease "tray-session.json": while a browser is connected
// to the desktop stream, the WebRTC session in the capture helper renews a
// short lease in the data directory and the service's tray supervisor reads
// it to show the live session in the tray. An unrenewed lease runs out by
// itself 10 s after its last renewal. Writers never report failures; readers
// treat every problem as no live session. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::tray_runtime {

inline constexpr std::string_view kLeaseFileName = "tray-session.json";
inline constexpr std::uint64_t kLeaseLengthMs = 10'000;
inline constexpr std::uint64_t kLeaseAcceptanceWindowMs = 12'000;
inline constexpr std::uint64_t kMaxLeaseBytes = 256;

inline constexpr std::string_view kAlreadyConfigured = "RTC session activity directory was already configured";
inline constexpr std::string_view kUntrustedDirectory = "Agent data directory is not a trusted directory";
inline constexpr std::string_view kInspectFailedPrefix = "could not inspect Agent data directory: ";

struct Lease {
  std::uint32_t schema_version = 1;
  std::uint64_t active_until_ms = 0;
  friend bool operator==(const Lease&, const Lease&) = default;
};

// Exactly {"active_until_ms":N,"schema_version":1}.
std::string lease_text(std::uint64_t active_until_ms);
// Both members, nothing else, no repeat, either order.
[[nodiscard]] Result<Lease, core::json::Error> parse_lease(std::string_view text);

// The capture helper, once at start: the directory must be a real directory
// (no link); it becomes the process's lease directory (set once: a second
// call fails, also for the same path, and touches nothing) and a lease left
// by a previous run is removed.
[[nodiscard]] Status<std::string> configure_session_activity(const std::filesystem::path& data_directory);

// The tray supervisor's start: sets the lease directory without checks
// unless one is set already.
void adopt_session_activity_directory(const std::filesystem::path& data_directory);

// Active: the lease now lasts until now + 10 s; inactive: it is removed.
// Does nothing before a lease directory is set; errors are swallowed.
void record_rtc_session_activity(bool active);

// The lease end when the lease in `data_directory` is valid at `now_ms`:
// at most 256 bytes, strict, schema 1, now <= end <= now + 12 s.
std::optional<std::uint64_t> read_session_lease(const std::filesystem::path& data_directory, std::uint64_t now_ms);

// Writes `bytes` to "<target>.<pid>.<TEMP_ID>.tmp" (created new, flushed)
// and moves it over `target`; the temporary is removed after a failure.
[[nodiscard]] Status<std::string> atomic_replace_json(const std::filesystem::path& target, std::string_view bytes);

// Tests only: forgets the lease directory and restarts TEMP_ID at 1.
void reset_session_activity_for_testing();

}  // namespace ostrel::service::tray_runtime
