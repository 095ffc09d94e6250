#include "outside_programs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel::testing {

std::string missing_program_text(const std::string& name, const char* package) {
  return name + " is missing: install the Debian package " + package + " (scripts/setup installs it)";
}

std::optional<std::string> missing_program(const OutsideProgram& program) {
  if (::access(program.path, X_OK) == 0) return std::nullopt;
  return missing_program_text(program.path, program.package);
}

bool require_program(const OutsideProgram& program) {
  const auto missing = missing_program(program);
  if (missing) ADD_FAILURE() << *missing;
  return !missing;
}

}  // namespace ostrel::testing
