// ostrel-agent-admin: the administration window, the tray icon of a user
// session, the provisioning wizard and two console commands.
#include <string>
#include <vector>

#include "admin_ui/program_entry.hpp"
#include "ostrel/platform/process.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  // Status workers of the window may still be inside a TLS request: the
  // process ends as ExitProcess ends it, with no library torn down under them.
  ostrel::platform::exit_process(static_cast<std::uint32_t>(ostrel::admin_ui::run(arguments)));
}
