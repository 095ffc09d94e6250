// The transaction journal a ZIP package's installer script keeps in
// "updates/transaction.json": the service reads it to learn the outcome of
// a ZIP update and removes it once that outcome is reported. Free functions
// without state; the script may rewrite the file while they read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_update {

inline constexpr std::string_view kJournalFileName = "transaction.json";
inline constexpr std::string_view kJournalCorrupt = "update transaction journal is corrupt";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseRollback = "rollback";

struct UpdateJournal {
  std::string job_id;
  std::string release_id;
  std::string old_version;
  std::string old_sha256;
  std::string new_version;
  std::optional<std::string> artifact_sha256;  // absent or null: none
  std::string new_sha256;
  std::string phase;
  std::vector<std::string> phase_history;  // absent: empty; null is corrupt
  std::uint64_t updated_at_ms = 0;
  friend bool operator==(const UpdateJournal&, const UpdateJournal&) = default;

  // "committed" or "rollback", exactly.
  bool terminal() const { return phase == kPhaseCommitted || phase == kPhaseRollback; }
};

// A repeated key, a wrong type or a missing required key is refused;
// unknown keys are ignored.
[[nodiscard]] Result<UpdateJournal, json::Error> parse_update_journal(std::string_view text);

// No journal when the file is not there (a dangling link included). A
// lookup that fails any other way, or a file that does not parse, gives
// "update transaction journal is corrupt"; a failed read gives the system's
// text. The file is never removed here.
[[nodiscard]] Result<std::optional<UpdateJournal>, std::string> load_journal(const std::filesystem::path& data_directory);

// Deletes the journal; nothing there is success.
[[nodiscard]] Status<std::string> clear_journal(const std::filesystem::path& data_directory);

// Whether the journal belongs to the launch gate (the parsed
// installer-launch-gate.json): the gate's artifact_sha256 is a string; job,
// version (against new_version) and release equal byte for byte, a gate key
// that is absent or not a string counting as ""; and the journal has no
// digest or the same one ignoring ASCII case.
bool installer_journal_matches_launch_gate(const UpdateJournal& journal, const json::Value& gate);

}  // namespace ostrel::core::agent_update
