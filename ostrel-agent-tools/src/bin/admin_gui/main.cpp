// ostrel-agent-admin: the administration window, the tray icon of a user
// session, the provisioning wizard and two console commands.
#include <string>
#include <vector>

#include "admin_ui/program_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return ostrel::admin_ui::run(arguments);
}
