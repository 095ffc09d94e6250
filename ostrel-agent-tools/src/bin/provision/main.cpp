// ostrel-agent-provision: one provisioning command per run (command_line.hpp).
#include <iostream>
#include <string>
#include <vector>

#include "command_line.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ostrel::provision::run_provisioning_tool(arguments, ostrel::provision::default_command_handlers(),
                                                  std::cout, std::cerr);
}
