// ostrel-spawn-shim: the small process that holds one child of the agent.
//
// The process facility starts this shim (detached from the agent by a double
// fork) instead of the program itself. The shim
//   - forks the program's process at once and keeps it at a start gate until
//     the agent sends kResume (a suspended start);
//   - is a child subreaper, so every descendant of the program that loses its
//     parent (double forks, setsid, daemons) is re-parented here and stays
//     findable below this pid;
//   - in job mode, kills that whole tree when the job socket ends (the job was
//     closed or the agent died) or on kTerminateJob, and reaps all of it before
//     it answers or exits;
//   - holds none of the program's handles once the program has its own, so
//     the program alone decides when its pipes end;
//   - reports the program's exit with its full 32-bit code when the program
//     left one in the exit-code file (platform::exit_process): an anonymous
//     file that the shim holds open, so nothing is left behind however the
//     shim ends.
//
//   - with --cgroup, puts the program into the job's cgroups (its limits)
//     while it waits at the gate, refusing the start when the job already
//     has as many tasks as its pids limit allows (moving a task in is not
//     checked by the kernel, only its forks are).
//
// Usage: ostrel-spawn-shim --control=FD [--job=FD] [--cwd=DIR]
//          [--keep=FD,FD...] [--image=FD] [--cgroup=DIR...] -- EXECUTABLE ARGV0 [ARGS...]
// Its standard handles are already the program's; --keep names the extra
// descriptors the program inherits (same numbers).

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol.hpp"

namespace {

using ostrel::platform::spawn_shim::exit_code_file_path;
using ostrel::platform::spawn_shim::kExitCodeFileName;
using ostrel::platform::spawn_shim::kExitCodeFileVariable;
using ostrel::platform::spawn_shim::read_exit_code_record;
using ostrel::platform::spawn_shim::Message;
using ostrel::platform::spawn_shim::MessageType;

struct Options {
  int control_fd = -1;
  int job_fd = -1;
  std::string cwd;
  std::vector<int> keep;
  int image_fd = -1;  // the program's bytes, executed in place of EXECUTABLE's file
  std::vector<std::string> cgroups;
  std::vector<std::string> command;  // executable, argv0, args...
};

bool parse_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 1 << 30) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse_options(int argc, char** argv, Options& o) {
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") { ++i; break; }
    auto value_of = [&](const char* prefix) -> std::optional<std::string> {
      std::size_t n = std::strlen(prefix);
      if (a.compare(0, n, prefix) == 0) return a.substr(n);
      return std::nullopt;
    };
    if (auto v = value_of("--control=")) {
      if (!parse_int(*v, o.control_fd)) return false;
    } else if (auto v2 = value_of("--job=")) {
      if (!parse_int(*v2, o.job_fd)) return false;
    } else if (auto v3 = value_of("--cgroup=")) {
      o.cgroups.push_back(*v3);
    } else if (auto v6 = value_of("--image=")) {
      if (!parse_int(*v6, o.image_fd)) return false;
    } else if (auto v4 = value_of("--cwd=")) {
      o.cwd = *v4;
    } else if (auto v5 = value_of("--keep=")) {
      std::string list = *v5;
      std::size_t pos = 0;
      while (pos <= list.size() && !list.empty()) {
        std::size_t comma = list.find(',', pos);
        std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int fd = -1;
        if (!parse_int(item, fd)) return false;
        o.keep.push_back(fd);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
    } else {
      return false;
    }
  }
  for (; i < argc; ++i) o.command.emplace_back(argv[i]);
  return o.control_fd >= 0 && o.command.size() >= 2;
}

void send_message(int fd, MessageType type, std::uint32_t value = 0, std::int32_t sig = 0) {
  if (fd < 0) return;
  Message m{type, value, sig, 0};
  while (send(fd, &m, sizeof m, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Reads one message; false on end of stream or error.
bool receive_message(int fd, Message& m) {
  for (;;) {
    ssize_t n = recv(fd, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof m);
  }
}

// Closes every descriptor from `from` up, except those in `keep` (sorted).
void close_all_except(int from, const std::vector<int>& keep) {
  int next = from;
  for (int k : keep) {
    if (k < next) continue;
    if (k > next) close_range(static_cast<unsigned>(next), static_cast<unsigned>(k - 1), 0);
    next = k + 1;
  }
  close_range(static_cast<unsigned>(next), ~0U, 0);
}

class Shim {
 public:
  explicit Shim(Options o) : o_(std::move(o)) {}

  int run() {
    self_ = getpid();
    if (o_.job_fd >= 0) fcntl(o_.job_fd, F_SETFD, FD_CLOEXEC);
    fcntl(o_.control_fd, F_SETFD, FD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    signal_fd_ = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) return fail_start(errno);

    make_exit_code_file();
    if (!fork_child()) return 0;  // fail_start already sent
    if (int err = enter_cgroups(); err != 0) {
      kill(child_, SIGKILL);
      while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
      child_alive_ = false;
      return fail_start(err);
    }

    send_message(o_.control_fd, MessageType::kStarted, static_cast<std::uint32_t>(child_));
    loop();
    cleanup();
    return 0;
  }

 private:
  int fail_start(int err) {
    send_message(o_.control_fd, MessageType::kStartFailed, static_cast<std::uint32_t>(err));
    cleanup();
    return 0;
  }

  void make_exit_code_file() {
    unsetenv(kExitCodeFileVariable);
    exit_fd_ = memfd_create(kExitCodeFileName, MFD_CLOEXEC);
    if (exit_fd_ < 0) return;  // the child then reports only 8 bits
    setenv(kExitCodeFileVariable, exit_code_file_path(self_, exit_fd_).c_str(), 1);
  }

  static std::optional<long> read_number(const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "re");
    if (f == nullptr) return std::nullopt;
    char text[32] = {};
    const bool read = std::fgets(text, sizeof text, f) != nullptr;
    std::fclose(f);
    if (!read) return std::nullopt;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text) return std::nullopt;  // "max"
    return v;
  }

  // 0, or the errno that refuses the start.
  int enter_cgroups() {
    for (const std::string& folder : o_.cgroups) {
      const auto limit = read_number(folder + "/pids.max");
      const auto current = read_number(folder + "/pids.current");
      if (limit && current && *current >= *limit) return EAGAIN;
      FILE* f = std::fopen((folder + "/cgroup.procs").c_str(), "we");
      if (f == nullptr) return errno != 0 ? errno : EACCES;
      const bool written = std::fprintf(f, "%ld\n", static_cast<long>(child_)) > 0;
      const bool closed = std::fclose(f) == 0;
      if (!written || !closed) return errno != 0 ? errno : EIO;
    }
    return 0;
  }

  bool fork_child() {
    int gate[2];
    int errpipe[2];
    if (pipe2(gate, O_CLOEXEC) != 0) { fail_start(errno); return false; }
    if (pipe2(errpipe, O_CLOEXEC) != 0) { int e = errno; close(gate[0]); close(gate[1]); fail_start(e); return false; }

    std::vector<char*> argv;
    for (std::size_t i = 1; i < o_.command.size(); ++i) argv.push_back(o_.command[i].data());
    argv.push_back(nullptr);
    std::vector<int> keep = o_.keep;
    keep.push_back(errpipe[1]);
    // Close-on-exec: the program runs from it but does not inherit it.
    if (o_.image_fd >= 0) keep.push_back(o_.image_fd);
    std::sort(keep.begin(), keep.end());
    const bool job_mode = o_.job_fd >= 0;

    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      close(gate[0]); close(gate[1]); close(errpipe[0]); close(errpipe[1]);
      fail_start(e);
      return false;
    }
    if (pid == 0) {
      close(gate[1]);
      close(errpipe[0]);
      if (job_mode) {
        // Backstop: should the shim itself be killed, the program goes too.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != self_) _exit(1);
      }
      char go = 0;
      ssize_t n;
      do { n = read(gate[0], &go, 1); } while (n < 0 && errno == EINTR);
      if (n != 1) _exit(1);  // never resumed
      close(gate[0]);

      sigset_t none;
      sigemptyset(&none);
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      int err = 0;
      if (!o_.cwd.empty() && chdir(o_.cwd.c_str()) != 0) err = errno;
      if (err == 0) {
        close_all_except(3, keep);
        if (o_.image_fd >= 0) {
          ::execveat(o_.image_fd, "", argv.data(), environ, AT_EMPTY_PATH);
        } else {
          execve(o_.command[0].c_str(), argv.data(), environ);
        }
        err = errno;
      }
      (void)!write(errpipe[1], &err, sizeof err);
      _exit(127);
    }
    child_ = pid;
    child_alive_ = true;
    close(gate[0]);
    close(errpipe[1]);
    release_program_handles();
    gate_fd_ = gate[1];
    exec_err_fd_ = errpipe[0];
    return true;
  }

  // The program has its own copies now. Copies kept here would hold its
  // pipes open: a program that closes its output while it runs would give
  // its reader no end of output (as Windows does) until it ends. The numbers
  // 0 to 2 stay taken, by the null device.
  void release_program_handles() {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
      if (null_fd >= 0) {
        dup2(null_fd, fd);
      } else {
        close(fd);
      }
    }
    if (null_fd > 2) close(null_fd);
    for (int fd : o_.keep) close(fd);
  }

  void loop() {
    for (;;) {
      if (!child_alive_ && (o_.job_fd < 0 || job_closed_)) return;
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {signal_fd_, POLLIN, 0};
      int control_index = -1;
      int job_index = -1;
      if (o_.control_fd >= 0) { control_index = static_cast<int>(n); fds[n++] = {o_.control_fd, POLLIN, 0}; }
      if (o_.job_fd >= 0) { job_index = static_cast<int>(n); fds[n++] = {o_.job_fd, POLLIN, 0}; }
      if (poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        kill_tree();
        return;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        while (read(signal_fd_, &info, sizeof info) > 0) {
        }
        reap(false);
        if (!child_alive_ && o_.job_fd < 0) return;
        // A job member with nothing left alive has nothing more to hold.
        if (!child_alive_ && live_descendants().empty()) return;
      }
      if (control_index >= 0 && fds[control_index].revents != 0) on_control();
      if (job_index >= 0 && fds[job_index].revents != 0) {
        if (on_job()) return;
      }
    }
  }

  void on_control() {
    Message m{};
    if (!receive_message(o_.control_fd, m)) {
      // The agent let go of the process handle. A child still at its gate can
      // never be resumed now, so it is ended; a running one runs on.
      close(o_.control_fd);
      o_.control_fd = -1;
      if (!resumed_ && child_alive_) kill(child_, SIGKILL);
      return;
    }
    switch (m.type) {
      case MessageType::kResume: resume(); break;
      case MessageType::kTerminate:
        if (child_alive_) {
          if (!terminate_code_) terminate_code_ = m.value;
          kill(child_, SIGKILL);
        }
        break;
      default: break;
    }
  }

  // True when the shim is done.
  bool on_job() {
    Message m{};
    if (!receive_message(o_.job_fd, m)) {
      kill_tree();
      close(o_.job_fd);
      o_.job_fd = -1;
      job_closed_ = true;
      return true;
    }
    if (m.type == MessageType::kTerminateJob) {
      if (child_alive_ && !terminate_code_) terminate_code_ = m.value;
      kill_tree();
      send_message(o_.job_fd, MessageType::kJobDone);
      return true;
    }
    return false;
  }

  void resume() {
    if (resumed_ || !child_alive_) {
      send_message(o_.control_fd, resumed_ ? MessageType::kExecOk : MessageType::kExecFailed,
                   resumed_ ? 0 : ESRCH);
      return;
    }
    resumed_ = true;
    char go = 1;
    (void)!write(gate_fd_, &go, 1);
    close(gate_fd_);
    gate_fd_ = -1;
    int err = 0;
    ssize_t n;
    do { n = read(exec_err_fd_, &err, sizeof err); } while (n < 0 && errno == EINTR);
    close(exec_err_fd_);
    exec_err_fd_ = -1;
    if (n == static_cast<ssize_t>(sizeof err)) {
      send_message(o_.control_fd, MessageType::kExecFailed, static_cast<std::uint32_t>(err));
    } else {
      send_message(o_.control_fd, MessageType::kExecOk);
    }
  }

  // Reaps children; `block` waits until none is left at all.
  void reap(bool block) {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
      if (pid < 0 && errno == EINTR) continue;
      if (pid <= 0) return;
      if (pid == child_) on_child_ended(status);
    }
  }

  void on_child_ended(int status) {
    child_alive_ = false;
    std::uint32_t code = 1;
    std::int32_t sig = 0;
    if (WIFEXITED(status)) {
      code = static_cast<std::uint32_t>(WEXITSTATUS(status));
      if (auto full = read_exit_code_file(); full && (*full & 0xFFu) == code) code = *full;
    } else if (WIFSIGNALED(status)) {
      sig = WTERMSIG(status);
      if (terminate_code_ && sig == SIGKILL) {
        code = *terminate_code_;
        sig = 0;
      } else {
        code = 128u + static_cast<std::uint32_t>(sig);
      }
    }
    send_message(o_.control_fd, MessageType::kExited, code, sig);
    close_exit_code_file();
  }

  std::optional<std::uint32_t> read_exit_code_file() {
    auto record = read_exit_code_record(exit_fd_);
    if (!record || record->pid != static_cast<std::uint64_t>(child_)) return std::nullopt;
    return record->code;
  }

  void close_exit_code_file() {
    if (exit_fd_ >= 0) close(exit_fd_);
    exit_fd_ = -1;
  }

  // Live (not yet dead) descendants of this shim, from the parent links in /proc.
  std::vector<pid_t> live_descendants() {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    std::unordered_map<pid_t, char> state;
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return {};
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf - 1);
      close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      char* close_paren = std::strrchr(buf, ')');
      if (close_paren == nullptr) continue;
      char st = 0;
      long ppid = 0;
      if (std::sscanf(close_paren + 1, " %c %ld", &st, &ppid) != 2) continue;
      children[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
      state[static_cast<pid_t>(pid)] = st;
    }
    closedir(dir);
    std::vector<pid_t> out;
    std::vector<pid_t> todo{self_};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      auto it = children.find(p);
      if (it == children.end()) continue;
      for (pid_t c : it->second) {
        char st = state[c];
        if (st != 'Z' && st != 'X') out.push_back(c);
        todo.push_back(c);
      }
    }
    return out;
  }

  // Kills every descendant until a sweep finds none alive, then reaps them
  // all. Orphans of killed processes come back to this subreaper, so a
  // process forked during a sweep is caught by the next one.
  void kill_tree() {
    if (child_alive_ && !resumed_) kill(child_, SIGKILL);
    for (int round = 0; round < 10000; ++round) {
      std::vector<pid_t> live = live_descendants();
      if (live.empty()) break;
      for (pid_t p : live) kill(p, SIGKILL);
      reap(false);
    }
    reap(true);
  }

  void cleanup() {
    close_exit_code_file();
  }

  Options o_;
  pid_t self_ = 0;
  pid_t child_ = -1;
  bool child_alive_ = false;
  bool resumed_ = false;
  bool job_closed_ = false;
  int signal_fd_ = -1;
  int gate_fd_ = -1;
  int exec_err_fd_ = -1;
  std::optional<std::uint32_t> terminate_code_;
  int exit_fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o) ||
      (o.image_fd >= 0 && fcntl(o.image_fd, F_SETFD, FD_CLOEXEC) != 0)) {
    std::fputs("ostrel-spawn-shim: started with unusable arguments\n", stderr);
    return 2;
  }
  Shim shim(std::move(o));
  int rc = shim.run();
  std::fflush(nullptr);
  _exit(rc);
}
