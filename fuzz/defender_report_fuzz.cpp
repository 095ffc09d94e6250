// The Defender status script's report on any bytes: the strict reader, the
// coverage of the three executables and the summary.
#include "fuzz_support.hpp"
#include "reports/defender.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace defender = ostrel::core::defender;
  const auto status = defender::parse_defender_report(ostrel::fuzz::as_text(data, size));
  (void)status.display_summary();
  return 0;
}
