// Messages between the process facility (process_linux.cpp) and the spawn
// shim that stands between the agent and every child it starts. Both sides
// are built from this tree, so the layout is plain fixed-size records on
// SOCK_SEQPACKET sockets: one message per packet.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace ostrel::platform::spawn_shim {

enum class MessageType : std::uint32_t {
  // shim -> agent, control socket
  kStarted = 1,      // value: child pid; the child waits at its start gate
  kStartFailed = 2,  // value: errno
  kExecOk = 3,       // answer to kResume: the program runs
  kExecFailed = 4,   // answer to kResume, value: errno of chdir/execve
  kExited = 5,       // value: 32-bit exit code, signal: ending signal or 0
  // agent -> shim, control socket
  kResume = 10,
  kTerminate = 11,   // value: exit code to report; kills the child only
  // agent -> shim, job socket
  kTerminateJob = 20,  // value: exit code to report; kills the whole tree
  // shim -> agent, job socket
  kJobDone = 21,       // the tree is gone; the shim exits next
};

struct Message {
  MessageType type;
  std::uint32_t value;
  std::int32_t signal;
  std::uint32_t reserved;
};
static_assert(sizeof(Message) == 16);

// Environment variable through which a child of our own finds the file that
// carries its full 32-bit exit code (see platform::exit_process).
inline constexpr const char* kExitCodeFileVariable = "OSTREL_EXIT_CODE_FILE";

// That file is anonymous (memfd_create with this name), held open by the
// process that reads it, so it never outlives its reader; the child opens it
// through the holder's descriptor link in /proc.
inline constexpr const char* kExitCodeFileName = "ostrel-exit-code";
// What the link of such a descriptor reads.
inline constexpr const char* kExitCodeFileLink = "/memfd:ostrel-exit-code (deleted)";

inline std::string exit_code_file_path(pid_t holder, int fd) {
  return "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd);
}

// The file holds one line "<pid> <code>": the writer's pid, so that a
// descendant that inherited the variable cannot pass for the child.
struct ExitCodeRecord {
  std::uint64_t pid = 0;
  std::uint32_t code = 0;
};

inline std::optional<ExitCodeRecord> read_exit_code_record(int fd) {
  if (fd < 0) return std::nullopt;
  char buffer[64] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  unsigned long long pid = 0;
  unsigned long long code = 0;
  if (std::sscanf(buffer, "%llu %llu", &pid, &code) != 2 || code > 0xFFFFFFFFull) return std::nullopt;
  return ExitCodeRecord{static_cast<std::uint64_t>(pid), static_cast<std::uint32_t>(code)};
}

}  // namespace ostrel::platform::spawn_shim
