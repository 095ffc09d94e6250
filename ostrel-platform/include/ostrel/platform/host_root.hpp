// The one folder that holds all stand-in state of this host layer: registry
// hives, the service table, sessions and drive folders (ProgramData lies in
// the one of C:). Real Windows has no such folder; here a test points it at
// its own temporary directory and every facility follows.
#pragma once

#include <filesystem>

namespace ostrel::platform {

// The current host root. On first use it is taken from OSTREL_HOST_ROOT,
// else "/var/lib/ostrel-host".
std::filesystem::path host_root();

// Replaces the host root for the whole process (tests, tools). Thread-safe;
// callers switch it only while no other facility is in use.
void set_host_root(const std::filesystem::path& root);

}  // namespace ostrel::platform
