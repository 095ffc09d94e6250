#include "update/agent_update/journal.hpp"

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "update/agent_update/outbox.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace pf = platform;

// The script's journal is small; anything larger is no journal we wrote.
constexpr std::uint64_t kMaxJournalBytes = 1'048'576;

std::filesystem::path journal_path(const std::filesystem::path& data_directory) {
  return data_directory / kUpdatesDirectoryName / kJournalFileName;
}

using json::string_or_empty;

}  // namespace

Result<UpdateJournal, json::Error> parse_update_journal(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<UpdateJournal, json::Error> {
    UpdateJournal j;
    json::RecordReader reader(value, json::Unknown::kSkip);
    reader.required("job_id", j.job_id)
        .required("release_id", j.release_id)
        .required("old_version", j.old_version)
        .required("old_sha256", j.old_sha256)
        .required("new_version", j.new_version)
        .optional("artifact_sha256", j.artifact_sha256)
        .required("new_sha256", j.new_sha256)
        .required("phase", j.phase)
        .defaulted("phase_history", j.phase_history)
        .required("updated_at_ms", j.updated_at_ms);
    if (auto s = reader.finish(); !s) return fail(s.error());
    return j;
  });
}

Result<std::optional<UpdateJournal>, std::string> load_journal(const std::filesystem::path& data_directory) {
  const std::filesystem::path path = journal_path(data_directory);
  // Only "not found" is absence: a journal that cannot be looked at may
  // hold a committed update, which must not be taken for none.
  auto info = pf::query_entry_following_links(path);
  if (!info) return fail(std::string(kJournalCorrupt));
  if (!info->exists()) return std::optional<UpdateJournal>();
  pf::OpenOptions options;
  options.follow_final_link = true;
  auto file = pf::open_file(path, options);
  if (!file) return fail(file.error().text());
  auto text = file->read_to_end(kMaxJournalBytes);
  if (!text) {
    if (text.error().kind == pf::IoErrorKind::kTooLarge) return fail(std::string(kJournalCorrupt));
    return fail(text.error().text());
  }
  auto journal = parse_update_journal(*text);
  if (!journal) return fail(std::string(kJournalCorrupt));
  return std::optional<UpdateJournal>(std::move(journal).value());
}

Status<std::string> clear_journal(const std::filesystem::path& data_directory) {
  const std::filesystem::path path = journal_path(data_directory);
  auto info = pf::query_entry_following_links(path);
  if (!info || !info->exists()) return {};
  if (auto removed = pf::remove_file(path); !removed) return fail(removed.error().text());
  return {};
}

bool installer_journal_matches_launch_gate(const UpdateJournal& journal, const json::Value& gate) {
  const json::Value* gate_digest = gate.find("artifact_sha256");
  if (gate_digest == nullptr || !gate_digest->is_string()) return false;
  if (string_or_empty(gate, "job_id") != journal.job_id || string_or_empty(gate, "version") != journal.new_version ||
      string_or_empty(gate, "release_id") != journal.release_id) {
    return false;
  }
  return !journal.artifact_sha256 ||
         encoding::equals_ignoring_ascii_case(*journal.artifact_sha256, gate_digest->as_string());
}

}  // namespace ostrel::core::agent_update
