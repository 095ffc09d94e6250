// Named threads (SetThreadDescription / GetThreadDescription). Any thread.
//
// Linux keeps only 15 bytes of a thread's name for the kernel (what ps and
// debuggers show); the full name stays readable through current_thread_name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

void set_current_thread_name(std::string_view name);
// The name set on this thread, empty when none was.
std::string current_thread_name();

// Starts `body` on a new detached thread carrying `name`; fails (and `body`
// never runs) when the thread cannot be created.
Status<IoError> start_detached_thread(std::string name, std::function<void()> body);

}  // namespace ostrel::platform
