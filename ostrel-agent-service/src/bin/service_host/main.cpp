// The service executable: the Windows service "OstrelAgent" or one of the
// helper roles, chosen by the first argument.
#include <string>
#include <vector>

#include "agent_loop/process_entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return ostrel::service::run_process(arguments, ostrel::service::default_process_entries());
}
