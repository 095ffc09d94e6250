// Named threads (SetThreadDescription / GetThreadDescription). Any thread.
//
// Linux keeps only 15 bytes of a thread's name for the kernel (what ps and
// debuggers show); the full name stays readable through current_thread_name.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::platform {

void set_current_thread_name(std::string_view name);
// The name set on this thread, empty when none was.
std::string current_thread_name();

}  // namespace ostrel::platform
