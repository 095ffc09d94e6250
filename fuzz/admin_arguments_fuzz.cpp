// The administration program's command line as its entry dispatches it:
// the input split at NUL bytes into raw arguments. The console commands are
// chosen on the first argument's bytes alone, the other modes only for
// exactly one known argument or none; the export's own grammar on top.
#include <cstdint>
#include <string>
#include <vector>

#include "admin_ui/console_commands.hpp"
#include "admin_ui/program_entry.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::admin_ui;
  std::vector<std::string> arguments;
  if (size > 0) {
    arguments.emplace_back();
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        arguments.emplace_back();
      } else {
        arguments.back().push_back(static_cast<char>(data[i]));
      }
    }
  }
  const Mode mode = select_mode(arguments);
  if (!arguments.empty() && arguments[0] == "service") OSTREL_FUZZ_CHECK(mode == Mode::kServiceCommand);
  if (!arguments.empty() && arguments[0] == "export-log-bundle") OSTREL_FUZZ_CHECK(mode == Mode::kLogBundleCommand);
  if (mode == Mode::kWindow) OSTREL_FUZZ_CHECK(arguments.empty());
  if (mode == Mode::kTray || mode == Mode::kProvision || mode == Mode::kProvisionIfNeeded) {
    OSTREL_FUZZ_CHECK(arguments.size() == 1);
  }
  if (mode == Mode::kTray) OSTREL_FUZZ_CHECK(arguments[0] == "--tray");
  // The export's grammar: exactly the word, "--output" and a path that is
  // not empty nor only white space; else the usage line.
  const auto output = log_bundle_output(arguments);
  OSTREL_FUZZ_CHECK(output.has_value() == (mode == Mode::kLogBundleCommand));
  if (output) {
    if (*output) {
      OSTREL_FUZZ_CHECK(arguments.size() == 3 && arguments[1] == "--output" && **output == arguments[2]);
      OSTREL_FUZZ_CHECK(!arguments[2].empty());
    } else {
      OSTREL_FUZZ_CHECK(output->error() == kExportUsage);
    }
  }
  return 0;
}
