// A second process at the current host root's files: the platform's test
// child (ostrel-process-test-child) in one of its file modes, for tests that
// need another process to meet the share modes this one holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Runs the child with `arguments` (e.g. {"drive-open", "C:\\x", "2", "7"})
// and OSTREL_HOST_ROOT set to this process's host root, waits for it (at
// most 60 s) and returns its exit status: the Win32 error of its first
// failing call, 0 when all succeeded. Nothing when it could not be run.
std::optional<std::uint32_t> run_second_process(const std::vector<std::string>& arguments);

}  // namespace ostrel::testing
