// Two documents of the diagnostic bundle built from local files of the data
// directory, without contacting any server: the agent and service state with
// what the last local heartbeat marker says, and the update records still
// kept on disk, each cut down to a fixed allowlist of members. Nothing else
// of a source record (identifiers, hashes, messages, paths) leaves the device.
//
// Every file is opened through SourceFiles, so links, reparse points and
// files with several links are never read. Runs on the caller's thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "reports/device_diagnostics/source_files.hpp"

namespace ostrel::core::device_diagnostics {

inline constexpr std::size_t kReadyMarkerProbeBytes = 4097;
inline constexpr std::size_t kFolderEntriesExamined = 4096;
inline constexpr std::size_t kUpdateCandidates = 64;
inline constexpr std::size_t kUpdateFileBytes = 32768;
inline constexpr std::size_t kUpdateRecords = 512;
inline constexpr std::string_view kUpdateNote = "Only retained local update records are available.";

// {connection, os, service}: windows::agent_status() and the marker's
// heartbeat time and version (null when the marker is absent or bad).
json::Value agent_diagnostics(SourceFiles& files, std::string_view data_directory);

struct UpdateDiagnostics {
  json::Value document;  // {note, records, status}
  bool truncated = false;  // status is "partial"
};

// Sources in order: "updates\installer-result.json"; the phase journals and
// report files of the "updates" folder in listing order; then phase journals
// that an older build left in the data directory itself.
UpdateDiagnostics update_diagnostics(SourceFiles& files, std::string_view data_directory);

// The members of an update record that pass their tests, or nothing when
// none does (also for a value that is not an object).
std::optional<json::Value> project_update(const json::Value& record);

// File-name patterns of the update folder.
bool is_phase_journal_name(std::string_view name);
bool is_report_name(std::string_view name);

}  // namespace ostrel::core::device_diagnostics
