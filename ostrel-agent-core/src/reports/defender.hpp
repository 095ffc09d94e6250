// Microsoft Defender exclusion coverage for the administration program: do
// the configured exclusions cover the three installed executables, and which
// exclusions does the installer's record own? One fixed PowerShell script
// with a 15 s deadline prints a camelCase report; it is read strictly and
// folded into a DefenderStatus that never fails.
//
// read_installed_defender_status blocks its caller for at most about 15 s
// (and the short drain of a program_runner run) and starts one PowerShell
// process (in a kill-on-close job) and one reader thread. Everything else is
// pure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace ostrel::core::defender {

inline constexpr std::size_t kReportLimit = 65536;
inline constexpr std::size_t kMaxExclusions = 256;
inline constexpr std::size_t kMaxExclusionChars = 1024;
inline constexpr std::size_t kMaxInstallerTextChars = 128;
inline constexpr std::chrono::seconds kDeadline{15};
inline constexpr std::chrono::milliseconds kPollInterval{40};

// kNotOffered: the platform has no Defender status to ask (platform::
// defender_status_offered()).
enum class DefenderQueryState { kRead, kUnavailable, kTimedOut, kOutputTooLarge, kUnreadable, kNotOffered };
enum class DefenderPreferenceState { kVisible, kUnavailable, kHidden };
enum class InstallerRecordState { kAvailable, kMissing, kOwnershipUnavailable, kUnavailable, kInvalid };
enum class DefenderTarget { kServiceHost, kProvisioningTool, kAdministrationProgram };
enum class ExclusionCoverage { kExact, kBroad, kNone, kUnknown };

// "ostrel-agent-service-host.exe", "ostrel-agent-provision.exe", "ostrel-agent-admin.exe".
std::string_view target_file_name(DefenderTarget target);

struct InstallerExclusionRecord {
  InstallerRecordState state = InstallerRecordState::kInvalid;
  std::optional<std::string> status;
  std::optional<std::string> updated_utc;
  std::vector<DefenderTarget> owned;  // no duplicates, in discovery order
  friend bool operator==(const InstallerExclusionRecord&, const InstallerExclusionRecord&) = default;
};

struct DefenderTargetCoverage {
  std::string file_name;
  DefenderTarget target = DefenderTarget::kServiceHost;
  std::optional<bool> installer_owned;
  ExclusionCoverage coverage = ExclusionCoverage::kUnknown;
  friend bool operator==(const DefenderTargetCoverage&, const DefenderTargetCoverage&) = default;
};

struct DefenderStatus {
  DefenderQueryState query_state = DefenderQueryState::kUnreadable;
  DefenderPreferenceState preference_state = DefenderPreferenceState::kHidden;
  std::optional<std::size_t> visible_exclusion_count;
  std::optional<bool> exclusions_hidden;
  std::optional<bool> antivirus_enabled;
  std::optional<bool> realtime_protection_enabled;
  std::optional<bool> passive_mode;
  std::optional<bool> tamper_protected;
  bool exclusion_list_incomplete = false;
  // The report listed more than kMaxExclusions: only the first were examined.
  bool exclusion_list_truncated = false;
  InstallerExclusionRecord installer;
  std::vector<DefenderTargetCoverage> targets;  // always three, in DefenderTarget order

  // The defaults of a status that was not read, in `state`.
  static DefenderStatus not_read(DefenderQueryState state);
  // not_read(kUnreadable).
  static DefenderStatus empty();
  std::string display_summary() const;
  friend bool operator==(const DefenderStatus&, const DefenderStatus&) = default;
};

// The installed programs' status. Never fails; every failure is a query state.
DefenderStatus read_installed_defender_status();

struct DefenderRunOptions {
  // The folder of the three executables; nullopt: the running executable's.
  std::optional<std::string> install_root;
  std::chrono::nanoseconds deadline = kDeadline;
  Clocks clocks = system_clocks();
};
DefenderStatus read_windows_status(const DefenderRunOptions& options = {});

// The script's output to a status.
DefenderStatus parse_defender_report(std::string_view bytes);

// Both arguments normalized; byte comparison.
ExclusionCoverage path_covers(std::string_view exclusion, std::string_view target);
// Trimmed, "/" as "\", no trailing "\", full Unicode lower case.
std::string normalize_path(std::string_view path);
// The text when it is non-empty, at most `max_chars` characters and free of
// control characters; nothing otherwise.
std::optional<std::string> safe_display_value(std::string_view text, std::size_t max_chars);
// "X:" or "\\" at the start, after "/" became "\".
bool is_absolute_windows_path(std::string_view path);

}  // namespace ostrel::core::defender
