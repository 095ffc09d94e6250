// Internal to the Linux stand-ins: what a new file or folder inherits from
// the recorded descriptor of the folder it is created in (security.hpp
// describes the rule). The file facility calls it right after a creation.
#pragma once

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::security_internal {

// Gives the entry just created and open as `child_fd` what the folder open
// as `parent_fd` passes on: nothing when the folder has no recorded
// descriptor or no entry inheritable by that kind of entry.
[[nodiscard]] Status<IoError> inherit_from_parent(int parent_fd, int child_fd);

}  // namespace ostrel::platform::security_internal
