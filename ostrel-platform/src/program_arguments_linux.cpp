#include "ostrel/platform/program_arguments.hpp"

namespace ostrel::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace ostrel::platform
