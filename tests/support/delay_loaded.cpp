#include "delay_loaded.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace ostrel::testing {

std::vector<std::string> delay_loaded_libraries() {
  std::vector<std::string> out;
  std::istringstream in(OSTREL_DELAY_LOADED_LIBRARIES);
  std::string soname;
  while (std::getline(in, soname, ':')) {
    if (!soname.empty()) out.push_back(soname);
  }
  return out;
}

std::vector<std::string> mapped_libraries(std::uint32_t pid, const std::vector<std::string>& sonames) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    // The file behind a soname is the soname or the soname with more version digits.
    const std::string file = line.substr(slash + 1);
    for (const std::string& soname : sonames) {
      const bool same = file == soname || (file.starts_with(soname) && file[soname.size()] == '.');
      if (same && std::find(out.begin(), out.end(), soname) == out.end()) out.push_back(soname);
    }
  }
  return out;
}

bool waiting_on_standard_input(std::uint32_t pid) {
  // "<number> <first argument> ...": read(2) is 0 on x86-64.
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number;
  std::string fd;
  return static_cast<bool>(in >> number >> fd) && number == "0" && fd == "0x0";
}

}  // namespace ostrel::testing
