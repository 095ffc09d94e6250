// Internal to the Linux stand-ins: the folder walk that creates missing
// folders, shared by the file facility and the security facility.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::file_system_internal {

// Makes `path` and every missing folder above it with `mode`, and hands each
// folder made here to `made` as open descriptors of the folder it was made
// in and of itself (the new one opened without following a link); a failure
// of `made` ends the walk with it. Existing folders are passed over, links
// among them followed; a non-directory on the way fails.
[[nodiscard]] Status<IoError> make_missing_directories(
    const std::filesystem::path& path, mode_t mode,
    const std::function<Status<IoError>(int parent_fd, int folder_fd)>& made);

}  // namespace ostrel::platform::file_system_internal
