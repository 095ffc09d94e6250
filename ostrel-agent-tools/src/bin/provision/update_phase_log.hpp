// The installer phase journal "update-{job_id}-{nonce}.phase.jsonl" in the
// updates folder: an append-only trace of how far one update run got, which
// the service follows while the tool runs. Each line is a compact object
// {"job_id","nonce","phase","version"} and a line feed, flushed to the disk
// before the work it names begins, so the last line is the step that failed
// or was cut off.
//
// The journal never affects the update: a failed write, or a line that
// would take it past 4096 bytes, silently stops every later record.
// Single-threaded; the update run owns the one journal it reserved.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/file_system.hpp"

namespace ostrel::provision {

inline constexpr std::uint64_t kPhaseJournalMaxBytes = 4096;

// The fifteen phases in the order an update run reaches them.
inline constexpr std::array<std::string_view, 15> kUpdatePhases = {
    "helper_started",       "validate_target",  "verify_target_hash", "verify_target_signature",
    "inspect_target",       "inspect_installed", "validate_pair",      "preserve_recovery",
    "invoke_msi",           "msiexec_spawn_pending", "msiexec_spawned", "msiexec_completed",
    "verify_service",       "restore_service",  "persist_result"};

// <directory>/update-{job_id}-{nonce}.phase.jsonl
std::filesystem::path update_phase_path(const std::filesystem::path& directory, std::string_view job_id,
                                        std::string_view nonce);

class UpdatePhaseLog {
 public:
  // Takes over the open journal at `path` (created new by the reservation).
  UpdatePhaseLog(std::filesystem::path path, platform::File file, std::string job_id, std::string version,
                 std::string nonce);
  UpdatePhaseLog(UpdatePhaseLog&&) noexcept = default;
  UpdatePhaseLog& operator=(UpdatePhaseLog&&) noexcept = default;
  UpdatePhaseLog(const UpdatePhaseLog&) = delete;
  UpdatePhaseLog& operator=(const UpdatePhaseLog&) = delete;

  // Appends and flushes one line; a name outside kUpdatePhases writes
  // nothing. Never reports an error.
  void record(std::string_view phase);
  // Closes and deletes the journal; both outcomes ignored.
  void remove() &&;

  const std::filesystem::path& path() const { return path_; }
  bool disabled() const { return disabled_; }

 private:
  std::filesystem::path path_;
  platform::File file_;
  std::string job_id_;
  std::string version_;
  std::string nonce_;
  std::uint64_t written_ = 0;
  bool disabled_ = false;
};

}  // namespace ostrel::provision
