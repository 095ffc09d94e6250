// Linux stand-in for child processes and job objects; see process.hpp and the
// spawn shim (src/bin/ostrel-spawn-shim) for the model.

#include "ostrel/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "bin/ostrel-spawn-shim/protocol.hpp"
#include "fault_points.hpp"
#include "job_cgroups_linux.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/host_root.hpp"
#include "posix_child.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform {

namespace shim = spawn_shim;

namespace {

constexpr const char* kShimName = "ostrel-spawn-shim";

// How long the agent waits for its shim to answer a start, a resume or a
// job kill. These are local steps (fork, exec, kill and reap) that take
// milliseconds; the bound only keeps a wedged shim from hanging a caller.
constexpr auto kShimAnswerTimeout = std::chrono::seconds(30);

int as_fd(NativeHandle h) { return static_cast<int>(h); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool fd_is_open(NativeHandle h) {
  return h >= 0 && h <= 0x7FFFFFFF && fcntl(as_fd(h), F_GETFD) != -1;
}

IoError invalid(std::string text) { return IoError::make(IoErrorKind::kInvalidInput, std::move(text)); }

bool send_message(int fd, shim::MessageType type, std::uint32_t value = 0) {
  shim::Message m{type, value, 0, 0};
  for (;;) {
    ssize_t n = ::send(fd, &m, sizeof m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof m);
  }
}

// Waits up to `timeout` for one message. nullopt on time-out, end or error.
std::optional<shim::Message> receive_message(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do { rc = ::poll(&p, 1, static_cast<int>(timeout.count())); } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return std::nullopt;
  shim::Message m{};
  ssize_t n;
  do { n = ::recv(fd, &m, sizeof m, 0); } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof m)) return std::nullopt;
  return m;
}

// Beside the running executable (where the build and an installation put
// it), else in the system directory of the host root. Never a path compiled
// in: a build tree is no place to start children from.
std::filesystem::path shim_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = self.parent_path() / kShimName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  const std::filesystem::path system = system_directory();
  if (!system.empty()) {
    auto installed = system / kShimName;
    if (::access(installed.c_str(), X_OK) == 0) return installed;
  }
  return {};
}

// Descriptors created for one start; whatever is left is closed on return.
struct FdSet {
  std::vector<int> fds;
  int add(int fd) { fds.push_back(fd); return fd; }
  void forget(int fd) { fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end()); }
  ~FdSet() { for (int fd : fds) ::close(fd); }
};

// SIGPIPE held back on this thread while it writes to a pipe, so that a
// reader that went away gives EPIPE rather than ending the process; a
// SIGPIPE the write caused is discarded.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHold() {
    if (broke_ && !already_pending_) {
      timespec zero{};
      while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;
  void saw(int err) { broke_ = broke_ || err == EPIPE; }

 private:
  sigset_t pipe_set_;
  sigset_t old_set_;
  bool already_pending_ = false;
  bool broke_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Pipes

PipeHandle::~PipeHandle() { close(); }

PipeHandle::PipeHandle(PipeHandle&& other) noexcept : handle_(other.release()) {}

PipeHandle& PipeHandle::operator=(PipeHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

NativeHandle PipeHandle::release() { return std::exchange(handle_, kInvalidNativeHandle); }

void PipeHandle::close() {
  if (valid()) ::close(as_fd(handle_));
  handle_ = kInvalidNativeHandle;
}

Result<std::size_t, IoError> PipeHandle::read(char* buffer, std::size_t size) {
  if (!valid()) return fail(IoError::from_errno(EBADF));
  for (;;) {
    ssize_t n = ::read(as_fd(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(IoError::from_errno(errno));
  }
}

Result<std::size_t, IoError> PipeHandle::bytes_available() {
  if (!valid()) return fail(IoError::from_errno(EBADF));
  int n = 0;
  if (::ioctl(as_fd(handle_), FIONREAD, &n) != 0) return fail(IoError::from_errno(errno));
  return static_cast<std::size_t>(n < 0 ? 0 : n);
}

Status<IoError> PipeHandle::write_all(std::string_view bytes) {
  if (!valid()) return fail(IoError::from_errno(EBADF));
  SigpipeHold hold;
  while (!bytes.empty()) {
    ssize_t n = ::write(as_fd(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      hold.saw(err);
      return fail(IoError::from_errno(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Pipe, IoError> create_pipe(std::uint32_t buffer_size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
  // nSize is only a suggestion to Windows; a size the kernel refuses (past
  // pipe-max-size, or the user's pipe pages spent) keeps the default.
  if (buffer_size != 0) (void)::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(std::min<std::uint32_t>(buffer_size, 1u << 30)));
  Pipe p;
  p.read = PipeHandle::adopt(fds[0]);
  p.write = PipeHandle::adopt(fds[1]);
  return p;
}

// ---------------------------------------------------------------------------
// Process

struct Process::State {
  int control = -1;
  std::uint32_t pid = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  ExitStatus status;
  bool channel_closed = false;
  bool resumed = false;
  std::optional<int> exec_answer;  // 0 or errno, for a resume in progress
  std::mutex resume_mu;

  std::thread monitor;

  ~State() {
    if (control >= 0) ::shutdown(control, SHUT_RDWR);
    if (monitor.joinable()) monitor.join();
    close_fd(control);
  }

  // The monitor thread: every message of the shim, until its socket ends.
  void run_monitor() {
    for (;;) {
      shim::Message m{};
      ssize_t n;
      do { n = ::recv(control, &m, sizeof m, 0); } while (n < 0 && errno == EINTR);
      std::lock_guard lock(mu);
      if (n != static_cast<ssize_t>(sizeof m)) {
        channel_closed = true;
        if (!exited) {
          exited = true;
          status = ExitStatus{1, std::nullopt};
        }
        cv.notify_all();
        return;
      }
      switch (m.type) {
        case shim::MessageType::kExecOk: exec_answer = 0; break;
        case shim::MessageType::kExecFailed: exec_answer = static_cast<int>(m.value); break;
        case shim::MessageType::kExited:
          exited = true;
          status.code = m.value;
          status.signal = m.signal != 0 ? std::optional<int>(m.signal) : std::nullopt;
          break;
        default: break;
      }
      cv.notify_all();
    }
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

std::uint32_t Process::id() const { return state_ ? state_->pid : 0; }

Status<IoError> Process::resume() {
  if (!state_) return fail(IoError::from_errno(ESRCH));
  State& s = *state_;
  std::lock_guard resume_lock(s.resume_mu);
  std::unique_lock lock(s.mu);
  if (s.resumed) return {};
  if (s.exited || s.channel_closed) return fail(IoError::from_errno(ESRCH));
  s.exec_answer.reset();
  if (!send_message(s.control, shim::MessageType::kResume)) return fail(IoError::from_errno(errno));
  bool answered = s.cv.wait_for(lock, kShimAnswerTimeout,
                                [&] { return s.exec_answer.has_value() || s.channel_closed; });
  if (!answered) return fail(IoError::from_errno(ETIMEDOUT));
  if (!s.exec_answer) return fail(IoError::from_errno(ESRCH));
  if (*s.exec_answer != 0) return fail(IoError::from_errno(*s.exec_answer));
  s.resumed = true;
  return {};
}

WaitOutcome Process::wait_for(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  if (!state_) return WaitOutcome::kExited;
  State& s = *state_;
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout == kInfinite;
  const auto start = Clock::now();
  const auto deadline = forever ? Clock::time_point::max() : start + std::max(timeout, std::chrono::milliseconds(0));
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.exited) return WaitOutcome::kExited;
    if (cancel != nullptr && cancel->load()) return WaitOutcome::kCancelled;
    const auto now = Clock::now();
    if (now >= deadline) return WaitOutcome::kTimedOut;
    auto wake = deadline;
    if (cancel != nullptr) wake = std::min(wake, now + kCancelSlice);
    if (wake == Clock::time_point::max()) {
      s.cv.wait(lock);
    } else {
      s.cv.wait_until(lock, wake);
    }
  }
}

ExitStatus Process::wait() {
  if (!state_) return ExitStatus{};
  (void)wait_for(kInfinite);
  std::lock_guard lock(state_->mu);
  return state_->status;
}

std::optional<ExitStatus> Process::exit_status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->exited) return std::nullopt;
  return state_->status;
}

Status<IoError> Process::terminate(std::uint32_t exit_code) {
  if (!state_) return fail(IoError::from_errno(ESRCH));
  std::lock_guard lock(state_->mu);
  if (state_->exited || faults::termination_refused(state_->pid)) return {};
  if (!send_message(state_->control, shim::MessageType::kTerminate, exit_code)) {
    return fail(IoError::from_errno(errno));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Job

struct Job::State {
  std::mutex mu;
  std::vector<int> members;  // the agent's end of each member shim's job socket
  std::vector<std::uint32_t> member_pids;  // the program each of them holds
  std::vector<std::filesystem::path> cgroups;  // where the limits are, entered by each member
  bool closed = false;

  ~State() { job_cgroups::remove(cgroups); }

  // False when the job was closed meanwhile; the caller then closes `fd`,
  // which ends the new member.
  bool add(int fd, std::uint32_t pid) {
    std::lock_guard lock(mu);
    if (closed) return false;
    members.push_back(fd);
    member_pids.push_back(pid);
    return true;
  }

  // Members whose termination a test refused leave the job's bookkeeping
  // and keep their socket open for good, so nothing of the job ends them.
  void pass_over_refused() {
    static std::mutex kept_mu;
    static std::vector<int>* kept = new std::vector<int>;  // never closed
    for (std::size_t i = members.size(); i-- > 0;) {
      if (!faults::termination_refused(member_pids[i])) continue;
      {
        std::lock_guard lock(kept_mu);
        kept->push_back(members[i]);
      }
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      member_pids.erase(member_pids.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Waits until every member shim has closed its end, i.e. has killed and
  // reaped its tree and exited; then closes ours.
  void await_members_gone() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kShimAnswerTimeout;
    std::vector<int> open = members;
    while (!open.empty()) {
      std::vector<pollfd> fds;
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) break;
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) break;
      std::vector<int> still;
      for (const pollfd& p : fds) {
        if (p.revents == 0) { still.push_back(p.fd); continue; }
        char buf[sizeof(shim::Message)];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) still.push_back(p.fd);
      }
      open = std::move(still);
    }
    for (int fd : members) ::close(fd);
    members.clear();
    member_pids.clear();
  }
};

Job::Job() = default;
Job::~Job() { close(); }
Job::Job(Job&&) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Result<Job, IoError> Job::create() {
  Job job;
  job.state_ = std::make_unique<State>();
  return job;
}

Status<IoError> Job::set_limits(const JobLimits& limits) {
  if (!state_) return fail(IoError::from_errno(EBADF));
  std::lock_guard lock(state_->mu);
  if (state_->closed) return fail(IoError::from_errno(EBADF));
  if (!state_->members.empty()) return fail(invalid("job limits are set before the job's first process"));
  if (auto code = faults::take("SetInformationJobObject")) {
    return fail(IoError::make(IoErrorKind::kOther, "SetInformationJobObject failed", static_cast<int>(*code)));
  }
  auto made = job_cgroups::create(limits);
  if (!made) return fail(std::move(made).error());
  job_cgroups::remove(state_->cgroups);
  state_->cgroups = std::move(made).value();
  return {};
}

Status<IoError> Job::terminate(std::uint32_t exit_code) {
  if (!state_) return fail(IoError::from_errno(EBADF));
  std::lock_guard lock(state_->mu);
  if (state_->closed) return fail(IoError::from_errno(EBADF));
  state_->pass_over_refused();
  for (int fd : state_->members) (void)send_message(fd, shim::MessageType::kTerminateJob, exit_code);
  state_->await_members_gone();
  return {};
}

void Job::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->pass_over_refused();
  for (int fd : state_->members) ::shutdown(fd, SHUT_WR);
  state_->await_members_gone();
  job_cgroups::remove(state_->cgroups);
  state_->cgroups.clear();
}

// ---------------------------------------------------------------------------
// Start

std::vector<std::string> child_environment(std::vector<std::string> entries) {
  auto named = [&](std::string_view name) {
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
    });
  };
  std::vector<std::string> added;
  if (!named("OSTREL_HOST_ROOT")) added.push_back("OSTREL_HOST_ROOT=" + host_root().string());
  for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (named(name)) continue;
    if (auto value = get_env(name)) added.push_back(std::string(name) + "=" + *value);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

namespace {

// An absolute path to an executable regular file.
Status<IoError> check_executable(const std::filesystem::path& exe) {
  if (exe.empty() || !exe.is_absolute()) return fail(invalid("executable path is not absolute"));
  struct stat st{};
  if (::stat(exe.c_str(), &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(IoError::make(IoErrorKind::kNotRegularFile, "executable is not a regular file"));
  }
  if (::access(exe.c_str(), X_OK) != 0) return fail(IoError::from_errno(errno));
  return {};
}

}  // namespace

Result<ExecutableImage, IoError> ExecutableImage::create() {
  const int fd = ::memfd_create("ostrel-executable-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail(IoError::from_errno(errno));
  ExecutableImage image;
  image.handle_ = fd;
  return image;
}

ExecutableImage::~ExecutableImage() {
  if (handle_ != kInvalidNativeHandle) ::close(as_fd(handle_));
}

ExecutableImage::ExecutableImage(ExecutableImage&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalidNativeHandle)), sealed_(std::exchange(other.sealed_, false)) {}

ExecutableImage& ExecutableImage::operator=(ExecutableImage&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalidNativeHandle) ::close(as_fd(handle_));
    handle_ = std::exchange(other.handle_, kInvalidNativeHandle);
    sealed_ = std::exchange(other.sealed_, false);
  }
  return *this;
}

Status<IoError> ExecutableImage::append(std::string_view bytes) {
  if (handle_ == kInvalidNativeHandle || sealed_) return fail(invalid("the image is sealed or gone"));
  while (!bytes.empty()) {
    const ssize_t n = ::write(as_fd(handle_), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(IoError::from_errno(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status<IoError> ExecutableImage::seal() {
  if (handle_ == kInvalidNativeHandle) return fail(invalid("the image is gone"));
  if (sealed_) return {};
  if (::fcntl(as_fd(handle_), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return fail(IoError::from_errno(errno));
  }
  sealed_ = true;
  return {};
}

Result<StartedProcess, IoError> start_process(const ProcessOptions& options, Job* job) {
  const auto& exe = options.executable;
  if (options.image != nullptr) {
    if (!options.image->sealed() || options.image->native() == kInvalidNativeHandle) {
      return fail(invalid("the image is not sealed"));
    }
    if (exe.empty() || !exe.is_absolute()) return fail(invalid("executable path is not absolute"));
  } else if (auto checked = check_executable(exe); !checked) {
    return fail(checked.error());
  }
  struct stat st{};
  if (options.working_directory) {
    if (::stat(options.working_directory->c_str(), &st) != 0) return fail(IoError::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(IoError::from_errno(ENOTDIR));
  }
  std::vector<int> keep;
  for (NativeHandle h : options.inherited_handles) {
    if (h < 3 || !fd_is_open(h)) return fail(invalid("inherited handle is not an open extra handle"));
    keep.push_back(as_fd(h));
  }
  std::sort(keep.begin(), keep.end());
  if (std::adjacent_find(keep.begin(), keep.end()) != keep.end()) {
    return fail(invalid("inherited handle listed twice"));
  }
  if (job != nullptr && !job->state_) return fail(invalid("job is closed"));
  if (job != nullptr) {
    std::lock_guard lock(job->state_->mu);
    if (job->state_->closed) return fail(invalid("job is closed"));
  }
  const std::filesystem::path shim_exe = shim_path();
  if (shim_exe.empty()) {
    return fail(IoError::make(IoErrorKind::kNotFound, "process start helper ostrel-spawn-shim not found"));
  }

  FdSet owned;           // closed on every path
  StartedProcess started;
  int null_fd = -1;
  auto stdio_source = [&](const StdioSpec& spec, int slot, PipeHandle& parent_end) -> Result<int, IoError> {
    switch (spec.kind) {
      case StdioSpec::Kind::kPipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(IoError::from_errno(errno));
        const bool child_reads = slot == 0;
        parent_end = PipeHandle::adopt(child_reads ? p[1] : p[0]);
        return owned.add(child_reads ? p[0] : p[1]);
      }
      case StdioSpec::Kind::kHandle:
        if (!fd_is_open(spec.handle)) return fail(invalid("standard handle is not open"));
        return as_fd(spec.handle);
      case StdioSpec::Kind::kParent:
        if (fd_is_open(slot)) return slot;
        [[fallthrough]];
      case StdioSpec::Kind::kNull:
        if (null_fd < 0) {
          null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
          if (null_fd < 0) return fail(IoError::from_errno(errno));
          owned.add(null_fd);
        }
        return null_fd;
    }
    return fail(invalid("unknown standard handle kind"));
  };
  auto in = stdio_source(options.standard_input, 0, started.stdin_pipe);
  if (!in) return fail(std::move(in).error());
  auto out = stdio_source(options.standard_output, 1, started.stdout_pipe);
  if (!out) return fail(std::move(out).error());
  auto err = stdio_source(options.standard_error, 2, started.stderr_pipe);
  if (!err) return fail(std::move(err).error());

  int control[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
    return fail(IoError::from_errno(errno));
  }
  owned.add(control[0]);
  owned.add(control[1]);
  int job_sock[2] = {-1, -1};
  if (job != nullptr) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, job_sock) != 0) {
      return fail(IoError::from_errno(errno));
    }
    owned.add(job_sock[0]);
    owned.add(job_sock[1]);
  }

  // Descriptor plan of the shim: control at hi, job at hi + 1, the standard
  // handles staged at hi + 2..4 before they move to 0..2.
  const int image_fd = options.image != nullptr ? as_fd(options.image->native()) : -1;
  int hi = std::max({2, *in, *out, *err, control[1], job_sock[1], image_fd});
  if (!keep.empty()) hi = std::max(hi, keep.back());
  hi += 1;
  // The image follows the control and job sockets once the standard
  // handles have left their staging places.
  const int image_slot = hi + (job != nullptr ? 2 : 1);

  std::vector<std::string> args;
  args.push_back(shim_exe.string());
  args.push_back("--control=" + std::to_string(hi));
  if (job != nullptr) {
    args.push_back("--job=" + std::to_string(hi + 1));
    std::lock_guard lock(job->state_->mu);
    for (const auto& folder : job->state_->cgroups) args.push_back("--cgroup=" + folder.string());
  }
  if (options.working_directory) args.push_back("--cwd=" + options.working_directory->string());
  if (!keep.empty()) {
    std::string list;
    for (int fd : keep) list += (list.empty() ? "" : ",") + std::to_string(fd);
    args.push_back("--keep=" + list);
  }
  if (image_fd >= 0) args.push_back("--image=" + std::to_string(image_slot));
  args.push_back("--");
  args.push_back(exe.string());
  args.push_back(exe.string());
  for (const auto& a : options.arguments) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (options.environment) {
    env_copy = *options.environment;
    for (auto& e : env_copy) envp.push_back(e.data());
  } else {
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  const int child_control = control[1];
  const int child_job = job_sock[1];
  const int in_fd = *in;
  const int out_fd = *out;
  const int err_fd = *err;

  // The shim is a grandchild (double fork) so that nothing here has to reap
  // it; only the short-lived middle process is waited for.
  pid_t middle = ::fork();
  if (middle < 0) return fail(IoError::from_errno(errno));
  if (middle == 0) {
    pid_t grand = ::_Fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    ::dup2(child_control, hi);
    if (child_job >= 0) ::dup2(child_job, hi + 1);
    ::dup2(in_fd, hi + 2);
    ::dup2(out_fd, hi + 3);
    ::dup2(err_fd, hi + 4);
    ::dup2(hi + 2, 0);
    ::dup2(hi + 3, 1);
    ::dup2(hi + 4, 2);
    int next = 3;
    for (int k : keep) {
      ::fcntl(k, F_SETFD, 0);
      if (k > next) ::close_range(static_cast<unsigned>(next), static_cast<unsigned>(k - 1), 0);
      next = k + 1;
    }
    if (image_fd >= 0) ::dup2(image_fd, image_slot);
    if (hi > next) ::close_range(static_cast<unsigned>(next), static_cast<unsigned>(hi - 1), 0);
    ::close_range(static_cast<unsigned>(image_fd >= 0 ? image_slot + 1 : hi + (child_job >= 0 ? 2 : 1)), ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    shim::Message m{shim::MessageType::kStartFailed, static_cast<std::uint32_t>(errno), 0, 0};
    (void)!::send(hi, &m, sizeof m, MSG_NOSIGNAL);
    ::_exit(127);
  }
  int middle_status = 0;
  while (::waitpid(middle, &middle_status, 0) < 0 && errno == EINTR) {
  }

  // Only the shim holds its ends now.
  ::close(child_control);
  owned.forget(child_control);
  if (child_job >= 0) {
    ::close(child_job);
    owned.forget(child_job);
  }

  auto first = receive_message(control[0], kShimAnswerTimeout);
  if (!first || first->type != shim::MessageType::kStarted) {
    int e = (first && first->type == shim::MessageType::kStartFailed) ? static_cast<int>(first->value) : ECHILD;
    return fail(IoError::from_errno(e));
  }

  auto state = std::make_unique<Process::State>();
  state->control = control[0];
  owned.forget(control[0]);
  state->pid = first->value;
  try {
    Process::State* raw = state.get();
    state->monitor = std::thread([raw] { raw->run_monitor(); });
  } catch (const std::system_error& e) {
    // Closing the control socket (and the job socket, below) ends the child,
    // which still waits at its gate.
    return fail(IoError::from_errno(e.code().value()));
  }
  if (job != nullptr) {
    if (!job->state_->add(job_sock[0], state->pid)) return fail(invalid("job is closed"));
    owned.forget(job_sock[0]);
  }
  started.process = Process(std::move(state));

  // The child waits at its gate: its identity is in place before it runs.
  std::optional<tokens::ProcessIdentity> identity = options.identity;
  if (!identity) identity = tokens::current_process_identity();
  if (identity) {
    auto recorded = tokens::record_process_identity(started.process.id(), *identity);
    if (!recorded.ok()) return fail(recorded.error());
  }

  if (!options.suspended) {
    auto resumed = started.process.resume();
    if (!resumed.ok()) return fail(resumed.error());
  }
  return started;
}

// ---------------------------------------------------------------------------

namespace {

// Leaves the full code where the shim reads it (the status keeps 8 bits):
// only in an exit-code file, never in whatever else the inherited variable
// might name by now, and without waiting on a FIFO it might name. Allocates
// nothing: another thread may hold the heap's lock.
void record_exit_code(std::uint32_t code) {
  const char* path = std::getenv(shim::kExitCodeFileVariable);
  if (path == nullptr || *path != '/') return;
  const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char own[32];
  std::snprintf(own, sizeof own, "/proc/self/fd/%d", fd);
  char link[64] = {};
  const ssize_t length = ::readlink(own, link, sizeof link - 1);
  if (length > 0 && std::string_view(link, static_cast<std::size_t>(length)) == shim::kExitCodeFileLink) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%ld %lu\n", static_cast<long>(::getpid()),
                          static_cast<unsigned long>(code));
    if (n > 0 && ::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, buf, static_cast<std::size_t>(n), 0);
  }
  ::close(fd);
}

}  // namespace

void exit_process_now(std::uint32_t code) {
  record_exit_code(code);
  ::_exit(static_cast<int>(code & 0xFFu));
}

void exit_process(std::uint32_t code) {
  record_exit_code(code);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(static_cast<int>(code & 0xFFu));
}

// ---------------------------------------------------------------------------
// Reader and writer threads

namespace {

// The wake-up that cancels one thread's pipe I/O: an eventfd the thread polls
// beside its pipe, and the thread's end, which its owner waits for.
struct CancellableThread {
  int cancel_fd = -1;
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;

  CancellableThread() : cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancellableThread() {
    if (cancel_fd >= 0) ::close(cancel_fd);
  }
  CancellableThread(const CancellableThread&) = delete;
  CancellableThread& operator=(const CancellableThread&) = delete;

  void finished() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
  void cancel() {
    cancelled.store(true);
    const std::uint64_t one = 1;
    if (cancel_fd >= 0) (void)!::write(cancel_fd, &one, sizeof one);
  }
  // True when the thread ended by itself within `timeout`; cancels it
  // otherwise. Joins in both cases.
  bool join_for(std::chrono::milliseconds timeout) {
    if (!thread.joinable()) return true;
    bool in_time;
    {
      std::unique_lock lock(mu);
      in_time = cv.wait_for(lock, std::max(timeout, std::chrono::milliseconds(0)), [&] { return done; });
    }
    if (!in_time) cancel();
    thread.join();
    return in_time;
  }

  // Waits until `fd` is ready for `events` or the thread is cancelled:
  // false once cancelled (or when polling fails, with errno set).
  bool wait_ready(int fd, short events) {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
      const int rc = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) {
        errno = ECANCELED;
        return false;
      }
      if (fds[0].revents != 0) return true;
    }
  }
};

}  // namespace

struct BoundedPipeReader::State {
  PipeHandle pipe;
  std::size_t limit = 0;
  CapturedOutput output;
  CancellableThread worker;

  // Reads without blocking and waits only when the pipe is empty, so a
  // stream that keeps coming costs no wait per read; the flag is seen
  // between reads all the same.
  void run() {
    char buffer[kReadBufferSize];
    const int fd = as_fd(pipe.native());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) output.error = IoError::from_errno(errno);
    while (!output.error) {
      if (worker.cancelled.load()) {
        output.cut_off = true;
        break;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (worker.wait_ready(fd, POLLIN)) continue;
          if (errno == ECANCELED) {
            output.cut_off = true;
            break;
          }
        }
        output.error = IoError::from_errno(errno);
        break;
      }
      const auto got = static_cast<std::size_t>(n);
      std::size_t room = limit - std::min(limit, output.bytes.size());
      if (got > room) output.truncated = true;
      output.bytes.append(buffer, std::min(got, room));
    }
    pipe.close();
    worker.finished();
  }
};

BoundedPipeReader::BoundedPipeReader() = default;
BoundedPipeReader::BoundedPipeReader(BoundedPipeReader&&) noexcept = default;

BoundedPipeReader& BoundedPipeReader::operator=(BoundedPipeReader&& other) noexcept {
  if (this != &other) {
    if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
    state_ = std::move(other.state_);
  }
  return *this;
}

BoundedPipeReader::~BoundedPipeReader() {
  if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
}

Result<BoundedPipeReader, IoError> BoundedPipeReader::start(PipeHandle pipe, std::size_t limit) {
  BoundedPipeReader reader;
  reader.state_ = std::make_unique<State>();
  if (reader.state_->worker.cancel_fd < 0) return fail(IoError::from_errno(errno));
  reader.state_->pipe = std::move(pipe);
  reader.state_->limit = limit;
  try {
    State* raw = reader.state_.get();
    reader.state_->worker.thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(IoError::from_errno(e.code().value()));
  }
  return reader;
}

CapturedOutput BoundedPipeReader::join() {
  if (!state_) return CapturedOutput{{}, false, IoError::from_errno(EBADF)};
  if (state_->worker.thread.joinable()) state_->worker.thread.join();
  return std::move(state_->output);
}

CapturedOutput BoundedPipeReader::join_for(std::chrono::milliseconds timeout) {
  if (!state_) return CapturedOutput{{}, false, IoError::from_errno(EBADF)};
  (void)state_->worker.join_for(timeout);
  return std::move(state_->output);
}

struct PipeWriter::State {
  PipeHandle pipe;
  std::string bytes;
  Status<IoError> result;
  CancellableThread worker;

  void run() {
    result = write_everything();
    pipe.close();
    std::string().swap(bytes);
    worker.finished();
  }

  Status<IoError> write_everything() {
    const int fd = as_fd(pipe.native());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(IoError::from_errno(errno));
    SigpipeHold hold;
    std::string_view left = bytes;
    while (!left.empty()) {
      if (worker.cancelled.load()) return fail(IoError::from_errno(ECANCELED));
      const ssize_t n = ::write(fd, left.data(), left.size());
      if (n >= 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN && worker.wait_ready(fd, POLLOUT)) continue;
      const int err = errno;
      hold.saw(err);
      return fail(IoError::from_errno(err));
    }
    return {};
  }
};

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
}

Result<PipeWriter, IoError> PipeWriter::start(PipeHandle pipe, std::string bytes) {
  PipeWriter writer;
  writer.state_ = std::make_unique<State>();
  if (writer.state_->worker.cancel_fd < 0) return fail(IoError::from_errno(errno));
  writer.state_->pipe = std::move(pipe);
  writer.state_->bytes = std::move(bytes);
  try {
    State* raw = writer.state_.get();
    writer.state_->worker.thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(IoError::from_errno(e.code().value()));
  }
  return writer;
}

Status<IoError> PipeWriter::join() {
  if (!state_) return fail(IoError::from_errno(EBADF));
  if (state_->worker.thread.joinable()) state_->worker.thread.join();
  return state_->result;
}

Status<IoError> PipeWriter::join_for(std::chrono::milliseconds timeout) {
  if (!state_) return fail(IoError::from_errno(EBADF));
  (void)state_->worker.join_for(timeout);
  return state_->result;
}


// ---------------------------------------------------------------------------
// Detached children

namespace {

std::string strip_deleted_suffix(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::optional<std::string> read_exe_link(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return strip_deleted_suffix(std::move(target));
}

class LinuxDetachedProcess final : public DetachedProcess {
 public:
  LinuxDetachedProcess(std::uint32_t pid, std::unique_ptr<SynchronizedProcessHandle> handle, std::u16string image,
                       int exit_fd)
      : pid_(pid), handle_(std::move(handle)), image_(std::move(image)), exit_fd_(exit_fd) {}

  // The exit-code file stays open until the child is reaped: its number must
  // not pass to another file the child could still write to.
  ~LinuxDetachedProcess() override {
    handle_.reset();
    const pid_t pid = static_cast<pid_t>(pid_);
    const int exit_fd = exit_fd_;
    std::lock_guard lock(mu_);
    if (exit_code_) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      if (exit_fd >= 0) ::close(exit_fd);
      return;
    }
    // Still running: reap it whenever it ends, so it never lingers as a
    // zombie of the service. The reaper holds a pid and a descriptor only,
    // nothing exit destroys, so it is not joined.
    try {
      std::thread([pid, exit_fd] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        if (exit_fd >= 0) ::close(exit_fd);
      }).detach();
    } catch (const std::system_error&) {
      // No thread: the child is reaped when this process ends.
    }
  }

  std::uint32_t id() const override { return pid_; }

  Result<std::optional<std::uint32_t>, ProcessError> try_exit_code() override {
    std::lock_guard lock(mu_);
    if (exit_code_) return exit_code_;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return fail(ProcessError{errno == ECHILD ? kProcessErrorInvalidParameter : kProcessErrorGenFailure});
    }
    if (info.si_pid == 0) return std::optional<std::uint32_t>();
    std::uint32_t code = 1;
    if (info.si_code == CLD_EXITED) {
      code = static_cast<std::uint32_t>(info.si_status) & 0xFFu;
      if (auto record = shim::read_exit_code_record(exit_fd_); record && record->pid == pid_) code = record->code;
    } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
      code = 128u + static_cast<std::uint32_t>(info.si_status);
    }
    exit_code_ = code;
    return exit_code_;
  }

  Result<ProcessTimes, ProcessError> times() override { return handle_->times(); }
  Result<std::u16string, ProcessError> image_path() override { return image_; }
  Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) override { return handle_->wait(timeout); }

 private:
  std::uint32_t pid_;
  std::unique_ptr<SynchronizedProcessHandle> handle_;
  std::u16string image_;
  int exit_fd_;
  std::mutex mu_;
  std::optional<std::uint32_t> exit_code_;
};

}  // namespace

Result<std::unique_ptr<DetachedProcess>, IoError> start_detached_process(const DetachedProcessOptions& options) {
  return posix::start_detached(options, {});
}

Result<std::unique_ptr<DetachedProcess>, IoError> posix::start_detached(const DetachedProcessOptions& options,
                                                                        const DetachedStart& start) {
  const auto& exe = options.executable;
  if (auto checked = check_executable(exe); !checked) return fail(checked.error());

  const int exit_fd = ::memfd_create(shim::kExitCodeFileName, MFD_CLOEXEC);
  if (exit_fd < 0) return fail(IoError::from_errno(errno));
  auto drop_exit_file = [&] { ::close(exit_fd); };

  std::vector<std::string> args;
  args.push_back(exe.string());
  for (const auto& a : options.arguments) args.push_back(a);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string exit_variable = std::string(shim::kExitCodeFileVariable) + "=";
  std::vector<std::string> env_copy;
  if (options.environment) {
    env_copy = child_environment(*options.environment);
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_copy.emplace_back(*e);
  }
  std::erase_if(env_copy, [&](const std::string& e) { return e.starts_with(exit_variable); });
  env_copy.push_back(exit_variable + shim::exit_code_file_path(::getpid(), exit_fd));
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string directory = start.working_directory ? start.working_directory->string() : std::string();

  int null_fd = -1;
  if (start.null_standard_handles) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      const int err = errno;
      drop_exit_file();
      return fail(IoError::from_errno(err));
    }
  }
  auto drop_null = [&] {
    if (null_fd >= 0) ::close(null_fd);
  };
  // The child waits at this gate while its identity is recorded.
  int gate[2] = {-1, -1};
  if (start.identity && ::pipe2(gate, O_CLOEXEC) != 0) {
    const int err = errno;
    drop_null();
    drop_exit_file();
    return fail(IoError::from_errno(err));
  }
  auto close_gate = [&] {
    for (int& fd : gate) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_gate();
    drop_null();
    drop_exit_file();
    return fail(IoError::from_errno(err));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    close_gate();
    drop_null();
    drop_exit_file();
    return fail(IoError::from_errno(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    posix::begin_own_session_child();
    int err = 0;
    if (gate[0] >= 0) {
      char go = 0;
      ssize_t n;
      do {
        n = ::read(gate[0], &go, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) ::_exit(127);  // the starter gave up on it
    }
    if (null_fd >= 0) {
      for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null_fd, fd) < 0) err = errno;
      }
    }
    if (err == 0 && !directory.empty() && ::chdir(directory.c_str()) != 0) err = errno;
    if (err == 0) {
      // The standard handles (the starter's or the null device) stay; every
      // other descriptor closes at the exec (the status pipe reports a
      // failed exec until then).
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(status_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  drop_null();
  if (gate[0] >= 0) {
    ::close(gate[0]);
    gate[0] = -1;
    const auto recorded = tokens::record_process_identity(static_cast<std::uint32_t>(pid), *start.identity);
    if (recorded.ok()) {
      const char go = 1;
      (void)!::write(gate[1], &go, 1);
    }
    close_gate();  // without the byte the child ends at its gate
    if (!recorded.ok()) {
      ::close(status_pipe[0]);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      drop_exit_file();
      return fail(recorded.error());
    }
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    drop_exit_file();
    return fail(IoError::from_errno(exec_errno));
  }
  const auto id = static_cast<std::uint32_t>(pid);
  auto handle = system_process_table().open_synchronize(id);
  if (!handle) {
    // Unreaped, the child keeps its id: this only fails for want of
    // descriptors. The child runs on; it is reaped in the background (by a
    // thread that holds nothing exit destroys).
    std::thread([pid, exit_fd] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      ::close(exit_fd);
    }).detach();
    return fail(IoError::from_errno(EMFILE));
  }
  std::string image;
  if (auto link = read_exe_link(id)) {
    image = std::move(*link);
  } else {
    std::error_code ec;
    image = std::filesystem::weakly_canonical(exe, ec).string();
    if (ec) image = exe.string();
  }
  return std::unique_ptr<DetachedProcess>(
      new LinuxDetachedProcess(id, std::move(handle).value(), utf16::from_utf8_lossy(image), exit_fd));
}

std::uint32_t win32_error_of(const IoError& error) {
  switch (error.os_code) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES: case EPERM: return 5;
    case ENOMEM: return 8;
    case EINVAL: return 87;
    case ENOEXEC: return 193;
    case EEXIST: return 183;
    case EBUSY: return 32;
    default: break;
  }
  switch (error.kind) {
    case IoErrorKind::kNotFound: return 2;
    case IoErrorKind::kPermissionDenied: return 5;
    case IoErrorKind::kAlreadyExists: return 183;
    case IoErrorKind::kInvalidInput: return 87;
    case IoErrorKind::kSharingViolation: return 32;
    default: return 31;
  }
}

}  // namespace ostrel::platform
