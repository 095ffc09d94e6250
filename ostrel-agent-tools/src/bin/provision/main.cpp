// ostrel-agent-provision: one provisioning command per run (command_line.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "ostrel/platform/program_arguments.hpp"

int main(int argc, char** argv) {
  // In UTF-8: a configuration file's name may hold any character.
  const std::vector<std::string> arguments = ostrel::platform::program_arguments(argc, argv);
  return ostrel::provision::run_provisioning_tool(arguments, ostrel::provision::default_command_handlers(),
                                                  std::cout, std::cerr);
}
