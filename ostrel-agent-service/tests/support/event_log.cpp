#include "event_log.hpp"

#include <sstream>

#include "temp_dir.hpp"

namespace ostrel::service::testing {

std::vector<std::string> event_log_messages(const std::filesystem::path& program_data) {
  std::vector<std::string> lines;
  const auto path = program_data / "Ostrel" / "agent.log";
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(ostrel::testing::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

}  // namespace ostrel::service::testing
