// The input broker's check of a desktop name, which the capture worker
// command line must pass. Pure; any thread.
#pragma once

#include <string_view>

namespace ostrel::service::input_broker {

// True for a non-empty name of at most 1024 UTF-16 units that is neither "."
// nor "..", holds no control character (below U+0020, U+007F to U+009F) and
// no "\" or "/". `name` is UTF-8.
bool valid_input_desktop_name(std::string_view name);

}  // namespace ostrel::service::input_broker
