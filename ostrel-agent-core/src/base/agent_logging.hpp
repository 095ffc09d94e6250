// The shared event log: one line per event appended to
// "<ProgramData>\Ostrel\agent.log" by every process of the system.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

// The folder "ProgramData" names, which Windows writes as a drive path
// ("C:\ProgramData"); nothing without the variable or when it names no drive
// path. The event log's writer and its readers find it here.
std::optional<std::filesystem::path> program_data_from_environment();

// Appends "<unix ms> <message>\n" to the event log. Callable from any thread
// of any process; lines of one process are serialised by a process-wide lock.
// Never reports a failure: without "ProgramData" (or with one that names no
// drive path), with a folder or file that
// cannot be created or opened, or with a link in place of the `Ostrel` folder
// or of "agent.log", the line is dropped.
void log_agent_event(std::string_view message);

// A line that would repeat while its cause lasts: due when it first occurs or
// its text changes, then at most once per interval while it stays the same.
// One owner; not for several threads.
class RepeatedLine {
 public:
  explicit RepeatedLine(std::chrono::steady_clock::duration every) : every_(every) {}
  // True when the line is to be written now; it then counts as written at
  // `now`. Without a text only the interval counts.
  bool due(std::chrono::steady_clock::time_point now, std::string_view text = {});
  // The next line is due whatever its text.
  void reset() { last_.reset(); }

 private:
  std::chrono::steady_clock::duration every_;
  std::string text_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace ostrel::core
