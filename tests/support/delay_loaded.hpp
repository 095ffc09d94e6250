// What a process has mapped of the libraries the agent delay-loads
// (ostrel-platform/delay_load), read from /proc/<pid>/maps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::testing {

// The sonames of the delay-loaded libraries.
std::vector<std::string> delay_loaded_libraries();

// The sonames among `sonames` of the libraries process `pid` has mapped.
std::vector<std::string> mapped_libraries(std::uint32_t pid, const std::vector<std::string>& sonames);

// True once process `pid` is blocked reading its standard input: its
// start-up (the loader's work and its own) is over.
bool waiting_on_standard_input(std::uint32_t pid);

}  // namespace ostrel::testing
