// The shared event log: one line per event appended to
// "<ProgramData>\Ostrel\agent.log" by every process of the system.
#pragma once

#include <string_view>

namespace ostrel::core {

// Appends "<unix ms> <message>\n" to the event log. Callable from any thread
// of any process; lines of one process are serialised by a process-wide lock.
// Never reports a failure: without "ProgramData", with a folder or file that
// cannot be created or opened, or with a link in place of the `Ostrel` folder
// or of "agent.log", the line is dropped.
void log_agent_event(std::string_view message);

}  // namespace ostrel::core
