// Internal to the Linux stand-ins: the handle broker's view of processes and
// of the shared segments behind texture handles (see handles.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/result.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform::kernel {

// One process instance: a pid and the start time that tells a reused pid apart.
struct ProcessIdentity {
  std::uint32_t pid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

ProcessIdentity self();
// The running process with that pid, or nothing.
std::optional<ProcessIdentity> running(std::uint32_t pid);
bool alive(const ProcessIdentity& process);

// Leading bytes of every segment that a texture handle can name.
inline constexpr char kSegmentMagic[8] = {'O', 'S', 'T', 'R', 'T', 'E', 'X', '1'};

// A new unnamed segment file in the broker's folder (O_TMPFILE): it has no
// name until insert_object gives it a handle. errno on failure.
Result<posix::Fd, int> create_anonymous_object();
// A new handle of this process naming the segment open as `fd`.
Result<handles::HandleValue, std::uint32_t> insert_object(int fd);
// The segment named by a handle of this process, opened for reading and
// writing; kErrorInvalidHandle when there is no such handle or it names
// something else.
Result<posix::Fd, std::uint32_t> open_object(handles::HandleValue handle);

}  // namespace ostrel::platform::kernel
