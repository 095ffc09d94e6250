// The ZIP package update script, carried out natively: the stand-in
// recognises the fixed script text and does its steps with libzip, taking
// every value from the environment as the script does. Its paths are drive
// paths, read through the drive table. The package's installer script runs
// under /bin/sh with the same named parameters, paths as drive paths; as a
// shell script cannot throw, a non-zero exit of it counts as the error that
// stops the update (its last line of standard error, or "Package installer
// failed with exit code N", is the message).
#pragma once

#include <cstdint>

namespace ostrel::standins::powershell {

// Runs the update; the exit code PowerShell would end with (0, or 1 after
// the trap wrote a "failed" result).
std::uint32_t run_zip_update();

}  // namespace ostrel::standins::powershell
