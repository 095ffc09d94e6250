// Internal to the process stand-in: the cgroups that carry a job's limits
// (see process.hpp). One folder per controller hierarchy that a limit needs,
// below the calling process's own cgroup of that hierarchy.
#pragma once

#include <filesystem>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::job_cgroups {

// Makes the job's cgroups and writes the limits; on any failure removes
// what it made. Nothing to make for a JobLimits without limits.
Result<std::vector<std::filesystem::path>, IoError> create(const JobLimits& limits);

// Removes the folders once the job's processes are gone (a folder that
// still holds a process stays).
void remove(const std::vector<std::filesystem::path>& folders);

}  // namespace ostrel::platform::job_cgroups
