#include "reports/defender.hpp"

#include <algorithm>
#include <memory>

#include "base/json_reader.hpp"
#include "base/program_runner.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/script_texts/device_report_scripts.hpp"

namespace ostrel::core::defender {
namespace {

constexpr DefenderTarget kTargets[] = {DefenderTarget::kServiceHost, DefenderTarget::kProvisioningTool,
                                       DefenderTarget::kAdministrationProgram};

// The script's report; every key but the four required may be absent or null.
struct PowerShellReport {
  std::uint8_t schema = 0;
  std::optional<std::string> install_root;
  std::string preference_state;
  std::optional<bool> exclusions_hidden;
  std::optional<std::vector<std::string>> exclusions;
  std::optional<bool> antivirus_enabled;
  std::optional<bool> realtime_protection_enabled;
  std::optional<bool> passive_mode;
  std::optional<bool> tamper_protected;
  std::string installer_state;
  std::optional<std::string> installer_status;
  std::optional<std::string> installer_updated_utc;
  std::optional<std::vector<std::string>> installer_owned;
};

std::optional<PowerShellReport> read_report(std::string_view bytes) {
  auto value = json::parse(bytes);  // repeated keys refused
  if (!value) return std::nullopt;
  PowerShellReport r;
  json::RecordReader reader(*value, json::Unknown::kRefuse);
  reader.required("schema", r.schema)
      .optional("installRoot", r.install_root)
      .required("preferenceState", r.preference_state)
      .optional("exclusionsHidden", r.exclusions_hidden)
      .optional("exclusions", r.exclusions)
      .optional("antivirusEnabled", r.antivirus_enabled)
      .optional("realtimeProtectionEnabled", r.realtime_protection_enabled)
      .optional("passiveMode", r.passive_mode)
      .optional("tamperProtected", r.tamper_protected)
      .required("installerState", r.installer_state)
      .optional("installerStatus", r.installer_status)
      .optional("installerUpdatedUtc", r.installer_updated_utc)
      .optional("installerOwned", r.installer_owned);
  if (!reader.finish()) return std::nullopt;
  return r;
}

InstallerRecordState installer_state(std::string_view text) {
  if (text == "available") return InstallerRecordState::kAvailable;
  if (text == "missing") return InstallerRecordState::kMissing;
  if (text == "ownership_unavailable") return InstallerRecordState::kOwnershipUnavailable;
  if (text == "unavailable") return InstallerRecordState::kUnavailable;
  return InstallerRecordState::kInvalid;
}

std::string target_path(std::string_view normalized_root, DefenderTarget target) {
  return std::string(normalized_root) + "\\" + platform::to_lower_full(target_file_name(target));
}

// Matches "?" (one byte) and "*" (any run, backslashes included), going back
// only to the most recent "*".
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::string_view target_file_name(DefenderTarget target) {
  switch (target) {
    case DefenderTarget::kServiceHost: return "ostrel-agent-service-host.exe";
    case DefenderTarget::kProvisioningTool: return "ostrel-agent-provision.exe";
    case DefenderTarget::kAdministrationProgram: return "ostrel-agent-admin.exe";
  }
  return {};
}

DefenderStatus DefenderStatus::not_read(DefenderQueryState state) {
  DefenderStatus s;
  s.query_state = state;
  for (DefenderTarget t : kTargets) {
    s.targets.push_back({std::string(target_file_name(t)), t, std::nullopt, ExclusionCoverage::kUnknown});
  }
  return s;
}

DefenderStatus DefenderStatus::empty() { return not_read(DefenderQueryState::kUnreadable); }

std::string DefenderStatus::display_summary() const {
  switch (query_state) {
    case DefenderQueryState::kRead: {
      if (preference_state != DefenderPreferenceState::kVisible) return "Defender preference details are unavailable.";
      const std::string count = std::to_string(visible_exclusion_count.value_or(0));
      if (passive_mode == true) {
        return "Defender reports passive mode; " + count + " configured exclusion path(s) are visible.";
      }
      return count + " configured Defender exclusion path(s) are visible.";
    }
    case DefenderQueryState::kUnavailable: return "Defender status is unavailable on this device.";
    case DefenderQueryState::kTimedOut: return "Defender status query timed out.";
    case DefenderQueryState::kOutputTooLarge:
    case DefenderQueryState::kUnreadable: return "Defender returned status that could not be safely read.";
    case DefenderQueryState::kNotOffered: return "Defender status is available on Windows.";
  }
  return {};
}

std::optional<std::string> safe_display_value(std::string_view text, std::size_t max_chars) {
  if (text.empty()) return std::nullopt;
  auto count = platform::count_scalar_values(text);
  if (!count || *count > max_chars) return std::nullopt;
  // Valid UTF-8 here, so a plain decode of each lead byte is enough.
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t n = 1;
    if (b >= 0xF0) {
      n = 4;
    } else if (b >= 0xE0) {
      n = 3;
    } else if (b >= 0xC0) {
      n = 2;
      c = static_cast<char32_t>(((b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
    }
    if (n <= 2 && platform::is_control_character(c)) return std::nullopt;
    i += n;
  }
  return std::string(text);
}

bool is_absolute_windows_path(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  if (p.size() < 2) return false;
  const bool letter = (p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z');
  return (letter && p[1] == ':') || (p[0] == '\\' && p[1] == '\\');
}

std::string normalize_path(std::string_view path) {
  std::string p(platform::trim_unicode_white_space(path));
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  while (!p.empty() && p.back() == '\\') p.pop_back();
  return platform::to_lower_full(p);
}

ExclusionCoverage path_covers(std::string_view exclusion, std::string_view target) {
  if (exclusion == target) return ExclusionCoverage::kExact;
  if (exclusion.find_first_of("*?") != std::string_view::npos) {
    return wildcard_match(exclusion, target) ? ExclusionCoverage::kBroad : ExclusionCoverage::kNone;
  }
  if (exclusion.size() < target.size() && target.starts_with(exclusion) && target[exclusion.size()] == '\\') {
    return ExclusionCoverage::kBroad;
  }
  return ExclusionCoverage::kNone;
}

DefenderStatus parse_defender_report(std::string_view bytes) {
  if (bytes.size() > kReportLimit) return DefenderStatus::not_read(DefenderQueryState::kOutputTooLarge);
  auto report = read_report(bytes);
  if (!report || report->schema != 1) return DefenderStatus::empty();

  DefenderStatus s;
  s.query_state = DefenderQueryState::kRead;
  std::vector<std::string> matching;
  bool took_entries = false;
  if (report->preference_state == "available" && report->exclusions) {
    took_entries = true;
    const std::vector<std::string>& all = *report->exclusions;
    s.exclusion_list_truncated = all.size() > kMaxExclusions;
    s.exclusion_list_incomplete = s.exclusion_list_truncated;
    for (std::size_t i = 0; i < all.size() && i < kMaxExclusions; ++i) {
      if (auto safe = safe_display_value(all[i], kMaxExclusionChars)) {
        matching.push_back(*safe);
      } else {
        s.exclusion_list_incomplete = true;
      }
    }
    if (report->exclusions_hidden == false) {
      s.preference_state = DefenderPreferenceState::kVisible;
      s.visible_exclusion_count = all.size();
    } else {
      s.preference_state = DefenderPreferenceState::kHidden;
    }
  } else if (report->preference_state == "unavailable") {
    s.preference_state = DefenderPreferenceState::kUnavailable;
  } else {
    s.preference_state = DefenderPreferenceState::kHidden;
  }
  s.exclusions_hidden = report->exclusions_hidden;
  s.antivirus_enabled = report->antivirus_enabled;
  s.realtime_protection_enabled = report->realtime_protection_enabled;
  s.passive_mode = report->passive_mode;
  s.tamper_protected = report->tamper_protected;

  s.installer.state = installer_state(report->installer_state);
  if (report->installer_status) s.installer.status = safe_display_value(*report->installer_status, kMaxInstallerTextChars);
  if (report->installer_updated_utc) {
    s.installer.updated_utc = safe_display_value(*report->installer_updated_utc, kMaxInstallerTextChars);
  }
  if (report->installer_state == "available" && report->installer_owned && !report->installer_owned->empty() &&
      report->install_root) {
    const std::string root = normalize_path(*report->install_root);
    for (const std::string& owned : *report->installer_owned) {
      const std::string normalized = normalize_path(owned);
      for (DefenderTarget t : kTargets) {
        if (normalized != target_path(root, t)) continue;
        if (std::find(s.installer.owned.begin(), s.installer.owned.end(), t) == s.installer.owned.end()) {
          s.installer.owned.push_back(t);
        }
        break;
      }
    }
  }

  const bool root_absolute = report->install_root && is_absolute_windows_path(*report->install_root);
  for (DefenderTarget t : kTargets) {
    DefenderTargetCoverage c{std::string(target_file_name(t)), t, std::nullopt, ExclusionCoverage::kUnknown};
    if (s.installer.state == InstallerRecordState::kAvailable && root_absolute) {
      c.installer_owned = std::find(s.installer.owned.begin(), s.installer.owned.end(), t) != s.installer.owned.end();
    }
    if (took_entries && root_absolute) {
      const std::string target = target_path(normalize_path(*report->install_root), t);
      bool exact = false, broad = false;
      for (const std::string& entry : matching) {
        const ExclusionCoverage m = path_covers(normalize_path(entry), target);
        exact = exact || m == ExclusionCoverage::kExact;
        broad = broad || m == ExclusionCoverage::kBroad;
      }
      if (exact) {
        c.coverage = ExclusionCoverage::kExact;
      } else if (broad) {
        c.coverage = ExclusionCoverage::kBroad;
      } else if (s.preference_state != DefenderPreferenceState::kVisible || s.exclusion_list_incomplete) {
        c.coverage = ExclusionCoverage::kUnknown;
      } else {
        c.coverage = ExclusionCoverage::kNone;
      }
    }
    s.targets.push_back(std::move(c));
  }
  return s;
}

// ---- Running the script -------------------------------------------------------------

DefenderStatus read_windows_status(const DefenderRunOptions& options) {
  if (!platform::defender_status_offered()) return DefenderStatus::not_read(DefenderQueryState::kNotOffered);
  const std::filesystem::path program = platform::system_program_path(platform::SystemProgram::kPowerShell);
  if (program.empty()) return DefenderStatus::not_read(DefenderQueryState::kUnavailable);

  std::string install_root;
  if (options.install_root) {
    install_root = *options.install_root;
  } else if (auto self = platform::current_executable_path(); self && self->has_parent_path()) {
    install_root = self->parent_path().string();
  }

  program_runner::Program run;
  run.executable = program;
  run.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden",
                   "-Command", std::string(script_texts::kDefenderStatus)};
  run.environment = platform::environment_with("OSTREL_DEFENDER_INSTALL_ROOT", install_root);
  run.output_limit = kReportLimit;
  // A job that cannot be made only loses the safety net.
  run.containment = program_runner::Containment::kJobIfPossible;
  program_runner::Watch watch;
  watch.clocks = options.clocks;
  watch.interval = kPollInterval;
  watch.time_limit = options.deadline;

  auto ran = program_runner::run(run, watch);
  if (!ran) {
    return ran.error().stage == program_runner::RunError::Stage::kStart
               ? DefenderStatus::not_read(DefenderQueryState::kUnavailable)
               : DefenderStatus::empty();
  }
  if (ran->ending != program_runner::Ending::kExited || ran->output.cut_off) {
    return DefenderStatus::not_read(DefenderQueryState::kTimedOut);
  }
  if (ran->output.truncated || ran->output.bytes.size() > kReportLimit) {
    return DefenderStatus::not_read(DefenderQueryState::kOutputTooLarge);
  }
  if (*ran->exit_code != 0) return DefenderStatus::empty();
  return parse_defender_report(ran->output.bytes);
}

DefenderStatus read_installed_defender_status() { return read_windows_status({}); }

}  // namespace ostrel::core::defender
