// The messages of the shared event log below a host root's ProgramData, for
// tests that check which lines a component wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::service::testing {

// Each line's message (the text after its time stamp), in order; none when
// nothing was logged.
std::vector<std::string> event_log_messages(const std::filesystem::path& program_data);

}  // namespace ostrel::service::testing
