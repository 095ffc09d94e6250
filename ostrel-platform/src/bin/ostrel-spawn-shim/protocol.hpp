// Messages between the process facility (process_linux.cpp) and the spawn
// shim that stands between the agent and every child it starts. Both sides
// are built from this tree, so the layout is plain fixed-size records on
// SOCK_SEQPACKET sockets: one message per packet.
#pragma once

#include <cstdint>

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

}  // namespace ostrel::platform::spawn_shim
