// The report outbox's files on any bytes: a report, a rebase record, the
// counter and a queue file name. What reads must write and read back to
// itself.
#include "fuzz_support.hpp"
#include "update/agent_update/outbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = ostrel::core::agent_update;
  const auto text = ostrel::fuzz::as_text(data, size);

  if (auto n = au::parse_last_sequence(text)) OSTREL_FUZZ_CHECK(au::parse_last_sequence(std::to_string(*n)) == n);
  if (auto seq = au::sequence_of_report_file_name(text)) OSTREL_FUZZ_CHECK(au::report_file_name(*seq) == text);

  if (auto report = au::parse_update_report(text)) {
    auto written = au::write_update_report(*report);
    if (written) {
      auto reread = au::parse_update_report(*written);
      OSTREL_FUZZ_CHECK(reread && *reread == *report && au::same_report(*reread, *report));
    }
  }
  if (auto rebase = au::parse_report_rebase(text)) {
    auto written = au::write_report_rebase(*rebase);
    if (written) {
      auto reread = au::parse_report_rebase(*written);
      OSTREL_FUZZ_CHECK(reread && *reread == *rebase);
    }
  }
  return 0;
}
