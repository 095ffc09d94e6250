// The ZIP script's transaction journal on any bytes, and the launch-gate
// match of what reads against the same bytes taken as a gate.
#include "base/json_reader.hpp"
#include "fuzz_support.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = ostrel::core::agent_update;
  const auto text = ostrel::fuzz::as_text(data, size);
  auto journal = au::parse_update_journal(text);
  auto gate = ostrel::core::json::parse(text, {.duplicates = ostrel::core::json::DuplicateKeys::kLastWins});
  if (!journal) return 0;
  if (gate) (void)au::installer_journal_matches_launch_gate(*journal, *gate);
  for (const std::string& phase : journal->phase_history) {
    const au::UpdateReport r = au::journal_phase_report(*journal, phase, 1);
    OSTREL_FUZZ_CHECK(r.job_id == journal->job_id && r.phase == phase);
    OSTREL_FUZZ_CHECK(r.status == "succeeded" || r.status == "failed" || r.status == "in_progress");
  }
  return 0;
}
