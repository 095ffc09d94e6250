// The three PowerShell report readers on any script output. Each input is
// given to all three: the outputs share one shape (a trimmed JSON object).
#include "fuzz_support.hpp"
#include "reports/inventory/windows_inventory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::core::inventory::windows_inventory;
  const auto output = ostrel::fuzz::as_text(data, size);
  (void)read_report_metadata(output);
  (void)read_license_snapshot(output);
  (void)read_update_scan(output);
  return 0;
}
