// Internal to the Linux stand-ins: the start of a child between fork and
// exec, for children that are not held by the spawn shim (services,
// detached installers, the shell's starts). Only async-signal-safe calls
// between the fork and the exec.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::platform::posix {

// A session and process group of its own, no blocked signals, and the
// default action for the signals a parent may have caught or ignored.
inline void begin_own_session_child() {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
}

// What a detached start may add to start_detached_process's: a program
// started as the shell starts one, on its own like any other.
struct DetachedStart {
  std::optional<std::filesystem::path> working_directory;
  // Recorded before the program runs; nullopt: as start_detached_process.
  std::optional<tokens::ProcessIdentity> identity;
  // The null device as standard input, output and error (nothing of the
  // starter's), else the starter's own.
  bool null_standard_handles = false;
};
Result<std::unique_ptr<DetachedProcess>, IoError> start_detached(const DetachedProcessOptions& options,
                                                                 const DetachedStart& start);

}  // namespace ostrel::platform::posix
