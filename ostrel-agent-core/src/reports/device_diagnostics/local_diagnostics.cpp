#include "reports/device_diagnostics/local_diagnostics.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/unicode.hpp"
#include "reports/log_bundle_windows/log_bundle_windows.hpp"

namespace ostrel::core::device_diagnostics {
namespace {

constexpr std::array<std::string_view, 28> kPhases = {
    "available",        "downloading",         "verified",           "staged",
    "activating",       "health_check",        "reboot_pending",     "committed",
    "rollback",         "failed",              "cancelled",          "revoked",
    "queued",           "helper_started",      "validate_target",    "verify_target_hash",
    "verify_target_signature", "inspect_target", "inspect_installed", "validate_pair",
    "preserve_recovery", "invoke_msi",         "msiexec_spawn_pending", "msiexec_spawned",
    "msiexec_completed", "verify_service",     "restore_service",    "persist_result",
};

constexpr std::array<std::string_view, 7> kStatuses = {"queued",     "failed",      "succeeded",     "launching",
                                                      "installing", "in_progress", "reboot_pending"};

// The codes the updater and the installer write, and the ones kept from
// earlier builds.
constexpr std::array<std::string_view, 7> kErrorCodes = {
    "release-revoked", "download-failed", "verification-failed", "installer-reconciliation-blocked",
    "update_error",    "reboot-required", "rollback",
};

template <std::size_t N>
bool one_of(const json::Value& v, const std::array<std::string_view, N>& words) {
  return v.is_string() && std::find(words.begin(), words.end(), v.as_string()) != words.end();
}

bool three_group_version(const json::Value& v) {
  if (!v.is_string()) return false;
  std::string_view text = v.as_string();
  for (int group = 0; group < 3; ++group) {
    std::size_t digits = 0;
    while (digits < text.size() && platform::is_ascii_digit(text[digits])) ++digits;
    if (digits < 1 || digits > 5) return false;
    text.remove_prefix(digits);
    if (group < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  return text.empty();
}

bool unsigned_integer(const json::Value& v) {
  return v.is_number() && v.as_number().form() == json::Number::Form::kUnsigned;
}

struct Member {
  std::string_view name;
  bool (*passes)(const json::Value&);
};

constexpr std::array<Member, 13> kMembers = {{
    {"version", three_group_version},
    {"installed_version", three_group_version},
    {"previous_version", three_group_version},
    {"phase", [](const json::Value& v) { return one_of(v, kPhases); }},
    {"status", [](const json::Value& v) { return one_of(v, kStatuses); }},
    {"error_code", [](const json::Value& v) { return one_of(v, kErrorCodes); }},
    {"occurred_at_ms", unsigned_integer},
    {"timestamp_ms", unsigned_integer},
    {"at_ms", unsigned_integer},
    {"msiexec_exit_code", unsigned_integer},
    {"exit_code", unsigned_integer},
    {"reboot_required", [](const json::Value& v) { return v.is_bool(); }},
    {"force_downgrade", [](const json::Value& v) { return v.is_bool(); }},
}};

struct Candidate {
  std::string path;
  bool lines = false;
};

enum class Scan { kJournalsAndReports, kJournalsOnly };

}  // namespace

bool is_phase_journal_name(std::string_view name) {
  constexpr std::string_view kPrefix = "update-";
  constexpr std::string_view kSuffix = ".phase.jsonl";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view job = middle.substr(0, dash);
  const std::string_view nonce = middle.substr(dash + 1);
  if (job.empty() || job.size() > 128 || nonce.size() != 32) return false;
  for (char c : job) {
    if (!(platform::is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'))
      return false;
  }
  return std::all_of(nonce.begin(), nonce.end(), platform::is_hex_digit);
}

bool is_report_name(std::string_view name) {
  constexpr std::string_view kPrefix = "report-";
  constexpr std::string_view kSuffix = ".json";
  if (name.size() != kPrefix.size() + 20 + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
    return false;
  const std::string_view digits = name.substr(kPrefix.size(), 20);
  return std::all_of(digits.begin(), digits.end(), platform::is_ascii_digit);
}

std::optional<json::Value> project_update(const json::Value& record) {
  if (!record.is_object()) return std::nullopt;
  json::Object projected;
  for (const Member& m : kMembers) {
    const json::Value* v = record.find(m.name);
    if (v != nullptr && m.passes(*v)) projected.push_back({std::string(m.name), *v});
  }
  if (projected.empty()) return std::nullopt;
  json::sort_by_key(projected);
  return json::Value(std::move(projected));
}

json::Value agent_diagnostics(SourceFiles& files, std::string_view data_directory) {
  json::Value document = windows::agent_status();
  json::Value heartbeat = nullptr;
  json::Value version = nullptr;
  const std::string marker_path = join_path(join_path(data_directory, "updates"), "ready.json");
  if (auto file = files.open_regular(marker_path)) {
    auto text = read_at_most(**file, kReadyMarkerProbeBytes);
    if (text && text->size() < kReadyMarkerProbeBytes) {
      if (auto marker = json::parse_document(*text); marker && marker->is_object()) {
        if (const json::Value* at = marker->find("heartbeat_at_ms"); at != nullptr && unsigned_integer(*at))
          heartbeat = *at;
        if (const json::Value* v = marker->find("version"); v != nullptr && three_group_version(*v)) version = *v;
      }
    }
  }
  json::set_member(document.as_object(), "connection",
                   json::Object{{"last_local_heartbeat_unix_ms", std::move(heartbeat)},
                                {"reported_agent_version", std::move(version)}});
  json::sort_by_key(document.as_object());
  return document;
}

UpdateDiagnostics update_diagnostics(SourceFiles& files, std::string_view data_directory) {
  const std::string updates = join_path(data_directory, "updates");
  std::vector<Candidate> candidates = {{join_path(updates, "installer-result.json"), false}};
  bool truncated = false;

  const std::pair<std::string, Scan> folders[] = {{updates, Scan::kJournalsAndReports},
                                                  {std::string(data_directory), Scan::kJournalsOnly}};
  for (const auto& [folder, scan] : folders) {
    // One name past the limit tells that the folder holds more.
    auto names = files.list_folder(folder, kFolderEntriesExamined + 1);
    if (!names) {
      if (!names.error().not_found) truncated = true;
      continue;
    }
    std::size_t examined = 0;
    for (const std::string& name : *names) {
      if (examined == kFolderEntriesExamined || candidates.size() == kUpdateCandidates) {
        truncated = true;
        break;
      }
      ++examined;
      if (!platform::is_valid_utf8(name)) continue;
      if (is_phase_journal_name(name)) {
        candidates.push_back({join_path(folder, name), true});
      } else if (scan == Scan::kJournalsAndReports && is_report_name(name)) {
        candidates.push_back({join_path(folder, name), false});
      }
    }
  }

  json::Array records;
  for (const Candidate& candidate : candidates) {
    auto file = files.open_regular(candidate.path);
    if (!file) {
      if (!file.error().not_found) truncated = true;
      continue;
    }
    auto text = read_at_most(**file, kUpdateFileBytes + 1);
    if (!text || text->size() > kUpdateFileBytes) {
      truncated = true;
      continue;
    }
    std::vector<std::string_view> pieces;
    if (candidate.lines) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        if (end > 0) pieces.push_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
    } else {
      pieces.push_back(*text);
    }
    for (std::string_view piece : pieces) {
      if (records.size() == kUpdateRecords) {
        truncated = true;
        break;
      }
      auto value = json::parse_document(piece);
      if (!value) {
        truncated = true;
        continue;
      }
      if (auto projected = project_update(*value)) records.push_back(std::move(*projected));
    }
    if (records.size() == kUpdateRecords && truncated) break;
  }

  return UpdateDiagnostics{
      json::Object{{"note", std::string(kUpdateNote)},
                   {"records", std::move(records)},
                   {"status", truncated ? "partial" : "complete"}},
      truncated,
  };
}

}  // namespace ostrel::core::device_diagnostics
