// The update-record projection over any JSON lines: never crashes, and a
// projected record holds only allowlisted members, in key order, that
// project to themselves again.
#include <algorithm>
#include <array>
#include <string>

#include "device_diagnostics/local_diagnostics.hpp"
#include "fuzz_support.hpp"
#include "json_reader.hpp"

namespace dd = ostrel::core::device_diagnostics;
namespace json = ostrel::core::json;

namespace {
constexpr std::array<std::string_view, 13> kAllowed = {
    "at_ms", "error_code", "exit_code", "force_downgrade", "installed_version", "msiexec_exit_code", "occurred_at_ms",
    "phase", "previous_version", "reboot_required", "status", "timestamp_ms", "version"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = ostrel::fuzz::as_text(data, size);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    auto value = json::parse_document(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!value) continue;
    auto projected = dd::project_update(*value);
    if (!projected) continue;
    const json::Object& members = projected->as_object();
    OSTREL_FUZZ_CHECK(!members.empty());
    for (std::size_t i = 0; i < members.size(); ++i) {
      OSTREL_FUZZ_CHECK(std::find(kAllowed.begin(), kAllowed.end(), members[i].key) != kAllowed.end());
      OSTREL_FUZZ_CHECK(i == 0 || members[i - 1].key < members[i].key);
    }
    OSTREL_FUZZ_CHECK(dd::project_update(*projected) == projected);
  }
  return 0;
}
