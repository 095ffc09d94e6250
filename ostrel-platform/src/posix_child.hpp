// Internal to the Linux stand-ins: the start of a child between fork and
// exec, for children that are not held by the spawn shim (services,
// detached installers). Only async-signal-safe calls.
#pragma once

#include <signal.h>
#include <unistd.h>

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

}  // namespace ostrel::platform::posix
