// The desktop that currently receives input (OpenInputDesktop, then
// GetUserObjectInformationW with UOI_NAME). Any thread.
//
// Stand-in model: "<host root>/desktop/input" holds the name on its first
// line ("Default", "Winlogon", ...). Without the file the input desktop is
// "Default"; an empty first line means the desktop cannot be opened, as the
// secure desktop is to a process without the right to it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::desktop {

// The input desktop's name, or nothing when it cannot be opened or named.
std::optional<std::string> input_desktop_name();

// The stand-in's state (tests and set-up scripts).
std::filesystem::path input_desktop_file();  // <host root>/desktop/input
// Nothing: the desktop cannot be opened.
Status<IoError> set_input_desktop_name(const std::optional<std::string>& name);

}  // namespace ostrel::platform::desktop
