// The service's "Environment" value as any writer of the key may leave it:
// the retirement edit and the owned-name scan of a value that is no whole
// list never crash, the edit leaves no owned entry and a well-formed list,
// and every owned entry a reader could split out is found by the scan.
#include <span>
#include <string>
#include <string_view>

#include "agent_loop/retirement_completion.hpp"
#include "base/owned_environment.hpp"
#include "fuzz_support.hpp"
#include "ostrel/platform/utf16.hpp"

namespace core = ostrel::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::u16string units = ostrel::platform::utf16::units_from_le_bytes(bytes);
  const bool owned_text = core::holds_owned_name_text(bytes);
  OSTREL_FUZZ_CHECK(owned_text || !core::holds_owned_entry(units));

  const std::vector<std::uint8_t> edited = ostrel::service::without_owned_environment_entries(units);
  OSTREL_FUZZ_CHECK(edited.size() >= 4 && edited.size() % 2 == 0);
  OSTREL_FUZZ_CHECK(edited[edited.size() - 1] == 0 && edited[edited.size() - 2] == 0);
  OSTREL_FUZZ_CHECK(edited[edited.size() - 3] == 0 && edited[edited.size() - 4] == 0);
  OSTREL_FUZZ_CHECK(!core::holds_owned_entry(ostrel::platform::utf16::units_from_le_bytes(edited)));
  return 0;
}
