// Child processes (CreateProcessW / CreateProcessAsUserW with a handle list,
// CREATE_SUSPENDED and ResumeThread, kill-on-close job objects, anonymous
// pipes, GetExitCodeProcess).
//
// A child sees only its three standard handles plus the extra handles that
// the caller names. It can start suspended and then runs only after
// `Process::resume`. A `Job` that it was started in kills it and everything
// it started (grandchildren that double-forked or changed session included)
// when the job is closed or terminated, or when the agent process ends.
//
// Linux stand-in: every child is held by a small shim process
// ("ostrel-spawn-shim", found next to the running executable, else in the
// system directory of the host root) that is a child subreaper, keeps the child at a start gate
// until resume, and kills and reaps the child's whole tree for the job. A
// process can hide from that only by ptrace tricks or by being handed to
// another process tree (e.g. a service manager); job limits (process count,
// memory) are applied through the host's cgroup controllers (below).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/tokens.hpp"

namespace ostrel::platform {

// A handle value as it travels on a command line: a descriptor number here,
// a HANDLE value on Windows.
using NativeHandle = std::int64_t;
inline constexpr NativeHandle kInvalidNativeHandle = -1;

// One owned end of an anonymous pipe. Never inherited by a child unless named
// in `ProcessOptions::inherited_handles` or as a standard handle. Any thread
// may use it; one reader and one writer at a time.
class PipeHandle {
 public:
  PipeHandle() = default;
  // Takes ownership of a handle value, e.g. one inherited from the parent
  // and passed on the command line.
  static PipeHandle adopt(NativeHandle handle) { return PipeHandle(handle); }
  ~PipeHandle();
  PipeHandle(PipeHandle&& other) noexcept;
  PipeHandle& operator=(PipeHandle&& other) noexcept;
  PipeHandle(const PipeHandle&) = delete;
  PipeHandle& operator=(const PipeHandle&) = delete;

  bool valid() const { return handle_ != kInvalidNativeHandle; }
  NativeHandle native() const { return handle_; }
  // Gives up ownership without closing.
  NativeHandle release();
  void close();

  // Reads what is available, at most `size` bytes, blocking until there is
  // some; 0 means the other end is closed.
  Result<std::size_t, IoError> read(char* buffer, std::size_t size);
  // PeekNamedPipe's bytes available: what a read would return now without
  // waiting; 0 when nothing is buffered, also once the writers are gone.
  Result<std::size_t, IoError> bytes_available();
  // Writes everything. A closed reader gives an error (never a signal).
  Status<IoError> write_all(std::string_view bytes);

 private:
  explicit PipeHandle(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_ = kInvalidNativeHandle;
};

struct Pipe {
  PipeHandle read;
  PipeHandle write;
};

// CreatePipe. Neither end is inheritable. `buffer_size` is the pipe's
// buffer (nSize: a suggestion, as on Windows; 0 takes the system's default).
Result<Pipe, IoError> create_pipe(std::uint32_t buffer_size = 0);

// What a child gets as one standard handle.
struct StdioSpec {
  enum class Kind {
    kNull,    // the null device ("NUL")
    kPipe,    // a new pipe; the parent's end comes back in StartedProcess
    kParent,  // the parent's own standard handle of the same slot
    kHandle,  // `handle`, owned by the caller and still open after the start
  };
  Kind kind = Kind::kNull;
  NativeHandle handle = kInvalidNativeHandle;

  static StdioSpec null() { return {Kind::kNull, kInvalidNativeHandle}; }
  static StdioSpec pipe() { return {Kind::kPipe, kInvalidNativeHandle}; }
  static StdioSpec parent() { return {Kind::kParent, kInvalidNativeHandle}; }
  static StdioSpec from(NativeHandle h) { return {Kind::kHandle, h}; }
};

// A program's bytes held where nobody can change them, for a start that runs
// exactly what its caller checked: the caller reads the file once, checks
// what it read and appends it here. On Windows that is the file's handle,
// opened without write or delete sharing and kept until the start; the
// stand-in keeps the bytes in a sealed memory file that the start executes.
// Move-only; any thread.
class ExecutableImage {
 public:
  static Result<ExecutableImage, IoError> create();
  ExecutableImage() = default;
  ~ExecutableImage();
  ExecutableImage(ExecutableImage&& other) noexcept;
  ExecutableImage& operator=(ExecutableImage&& other) noexcept;
  ExecutableImage(const ExecutableImage&) = delete;
  ExecutableImage& operator=(const ExecutableImage&) = delete;

  // Adds bytes at the end; refused once sealed.
  [[nodiscard]] Status<IoError> append(std::string_view bytes);
  // Ends every change; a start needs a sealed image.
  [[nodiscard]] Status<IoError> seal();
  bool sealed() const { return sealed_; }
  NativeHandle native() const { return handle_; }

 private:
  NativeHandle handle_ = kInvalidNativeHandle;
  bool sealed_ = false;
};

struct ProcessOptions {
  // Absolute path of the program; it is never searched for. With `image`
  // it only names the program (its first argument).
  std::filesystem::path executable;
  // A sealed image to run in place of the file at `executable`; it stays
  // the caller's and may be closed after the start.
  const ExecutableImage* image = nullptr;
  // Arguments after the program name (the program name itself is the path).
  std::vector<std::string> arguments;
  // NAME=value entries; nullopt keeps the parent's environment.
  std::optional<std::vector<std::string>> environment;
  // nullopt keeps the parent's current directory.
  std::optional<std::filesystem::path> working_directory;
  StdioSpec standard_input = StdioSpec::null();
  StdioSpec standard_output = StdioSpec::null();
  StdioSpec standard_error = StdioSpec::null();
  // Further handles the child inherits under the same values (the handle
  // list of the start attributes). They stay owned by the caller.
  std::vector<NativeHandle> inherited_handles;
  // Created but held before the program runs until Process::resume.
  bool suspended = false;
  // The token, window station and desktop the child runs under
  // (CreateProcessAsUserW with lpDesktop); nullopt: a copy of the parent's.
  // Windows starts it with the opened token (Token::native: a primary token
  // with TOKEN_QUERY, TOKEN_DUPLICATE and TOKEN_ASSIGN_PRIMARY); a Token of
  // values fails the start with ERROR_INVALID_HANDLE.
  std::optional<tokens::ProcessIdentity> identity;
};

// How a process ended. `code` is the full 32-bit exit code: what the program
// passed to exit_process, else its 8-bit exit status; for a process ended by
// Process::terminate or Job::terminate the code given there. A process killed
// by any other signal has `signal` set and code 128 + signal (as a shell
// reports it); a job close is such a kill (SIGKILL, code 137). When the
// process's status is lost (its shim was killed from outside) the code is 1.
struct ExitStatus {
  std::uint32_t code = 1;
  std::optional<int> signal;
};

enum class WaitOutcome { kExited, kTimedOut, kCancelled };

class Job;
struct StartedProcess;

// A started child. Destroying a Process neither ends nor waits for the child
// (like closing the handle), except that a child never resumed is ended.
// Methods are thread-safe; several threads may wait at once.
class Process {
 public:
  static constexpr std::chrono::milliseconds kInfinite = std::chrono::milliseconds::max();
  // How often a waiting thread looks at a cancellation flag.
  static constexpr std::chrono::milliseconds kCancelSlice{10};

  Process();
  ~Process();
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::uint32_t id() const;

  // Lets a suspended child run (ResumeThread). Fails when the program cannot
  // be executed after all (its error) or the child is gone. Idempotent.
  Status<IoError> resume();

  // Waits until the child ends, `timeout` passes (kTimedOut) or, when
  // `cancel` is given, the flag becomes true (kCancelled, seen within
  // kCancelSlice).
  WaitOutcome wait_for(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);
  ExitStatus wait();

  // The ending once the child has ended; nullopt while it runs.
  std::optional<ExitStatus> exit_status() const;

  // TerminateProcess: ends this child only (not its descendants); the exit
  // code reads as `exit_code`. Does nothing when the child already ended.
  Status<IoError> terminate(std::uint32_t exit_code);

  struct State;

 private:
  friend Result<StartedProcess, IoError> start_process(const ProcessOptions&, Job*);
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct StartedProcess {
  Process process;
  // The parent's ends of the pipes asked for with StdioSpec::pipe().
  PipeHandle stdin_pipe;   // write end
  PipeHandle stdout_pipe;  // read end
  PipeHandle stderr_pipe;  // read end
};

// The extended limits of a job (JOBOBJECT_EXTENDED_LIMIT_INFORMATION with
// JOB_OBJECT_LIMIT_ACTIVE_PROCESS and JOB_OBJECT_LIMIT_JOB_MEMORY; every job
// here is kill-on-close already). Nothing: no such limit.
struct JobLimits {
  std::optional<std::uint32_t> active_processes;
  std::optional<std::uint64_t> job_memory_bytes;
};

// A kill-on-close job object. Processes are put into it when they are
// started (before they run). Closing or destroying the job kills every
// process of it and all their descendants and returns once they are gone.
// Thread-safe.
//
// Linux stand-in for the limits: one cgroup per job in the host's pids and
// memory controllers (v2, or v1 as mounted), below the cgroups of the
// calling process; a child enters it before it runs, and what it starts
// stays in it. Where it differs from Windows:
// - the pids controller counts threads as well as processes, and the spawn
//   shim of a child that a process of the job starts through this facility
//   counts as one more;
// - the memory limit counts what the processes touch (page cache included),
//   and a process that goes beyond it is killed by the kernel rather than
//   refused the allocation;
// - limits are set before the job's first process; later they fail with
//   kInvalidInput, where Windows applies them to the processes already in.
class Job {
 public:
  static Result<Job, IoError> create();

  // SetInformationJobObject(JobObjectExtendedLimitInformation). A limit the
  // host cannot apply (no controller mounted or none that this process may
  // create a cgroup in) fails the call, and the job keeps no limit.
  [[nodiscard]] Status<IoError> set_limits(const JobLimits& limits);
  Job();
  ~Job();
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // TerminateJobObject: kills every process tree of the job; the processes
  // still running read `exit_code`. Returns once they are gone. The job
  // stays open for new processes.
  Status<IoError> terminate(std::uint32_t exit_code);
  // Closes the job handle: kills as above and waits. Idempotent.
  void close();

  struct State;

 private:
  friend Result<StartedProcess, IoError> start_process(const ProcessOptions&, Job*);
  std::unique_ptr<State> state_;
};

// The environment for a child started with an explicit block: on Windows
// the entries as they are. The stand-in adds the host layer's own settings
// that stand for the machine rather than for the child's environment:
// OSTREL_HOST_ROOT (host_root()), and TMPDIR and the sanitizer options when
// this process has them; an entry of the same name in `entries` wins.
std::vector<std::string> child_environment(std::vector<std::string> entries);

// The Win32 error (GetLastError) that a failed start reports: `os_code` on
// Windows; here the Windows code of the errno (ERROR_FILE_NOT_FOUND for
// ENOENT, ERROR_ACCESS_DENIED for EACCES, ERROR_BAD_EXE_FORMAT for ENOEXEC,
// ...), else of the kind, else ERROR_GEN_FAILURE (31).
std::uint32_t win32_error_of(const IoError& error);

// CreateProcessW. With `job`, the child belongs to it from its creation.
// Fails (and leaves nothing running) when the executable is not an absolute
// path to an executable file, a handle is not open, or the start fails.
Result<StartedProcess, IoError> start_process(const ProcessOptions& options, Job* job = nullptr);

// A child that is not held by anything of ours (CreateProcessW without a job,
// without creation flags and with the default standard handles): the
// installers of self-update, which stop and restart the service that
// started them and must outlive it.
struct DetachedProcessOptions {
  // Absolute path of the program; never searched for.
  std::filesystem::path executable;
  std::vector<std::string> arguments;
  // NAME=value entries; nullopt keeps the parent's environment.
  std::optional<std::vector<std::string>> environment;
};

// The starter's handle on a detached child: it may query and wait on it from
// any thread, and it reads the full 32-bit exit code. Destroying it neither
// ends nor waits for the child (CloseHandle).
//
// Linux stand-in: the child is started directly (no spawn shim) in a session
// and process group of its own, with the parent's standard handles and no
// other descriptor; nothing kills it when the parent ends or when the
// service table stops the parent's service (which signals the service's
// pid only). It stays the starter's child, so the exit is seen without
// reaping it: the handle answers times() after the end as on Windows. The
// image path is the executable link read once the program runs (the
// program's canonical path when it had already ended). The handle reaps the
// child when it is destroyed (in the background when the child still runs).
class DetachedProcess : public SynchronizedProcessHandle {
 public:
  ~DetachedProcess() override = default;
  virtual std::uint32_t id() const = 0;
  // GetExitCodeProcess without waiting: nothing while the child runs.
  virtual Result<std::optional<std::uint32_t>, ProcessError> try_exit_code() = 0;
};

// Fails (and leaves nothing running) when the executable is not an absolute
// path to an executable file or the program cannot be executed.
Result<std::unique_ptr<DetachedProcess>, IoError> start_detached_process(const DetachedProcessOptions& options);

// ExitProcess for programs of our own: ends the calling process at once with
// the full 32-bit `code`, which a parent using this facility reads whole.
// Standard output and error are flushed first; nothing else runs (no static
// destructors, other threads just stop).
[[noreturn]] void exit_process(std::uint32_t code);

// The same without flushing anything: for a process that must end although
// another of its threads may hang inside a call (and hold a stream's lock).
[[noreturn]] void exit_process_now(std::uint32_t code);

// The exit code of a process that the media watchdog ended because a media
// call hung (0xAC40). It needs more than the 8 bits of a Linux exit status;
// a parent reads it whole through this facility.
inline constexpr std::uint32_t kMediaWatchdogExitCode = 44096;

// Output of one pipe read to its end on its own thread: the first `limit`
// bytes are kept, the rest is read and dropped so the writer never blocks.
struct CapturedOutput {
  std::string bytes;
  bool truncated = false;
  std::optional<IoError> error;  // a read failed; `bytes` holds what came before
  // Writers still held the pipe when join_for gave up on it: `bytes` is what
  // came before.
  bool cut_off = false;
};

// A reader's or writer's thread blocks in its pipe only until the pipe ends
// or its owner gives up on it (CancelSynchronousIo on the thread), so a pipe
// that a stray process keeps open never holds the owner.
class BoundedPipeReader {
 public:
  static constexpr std::size_t kReadBufferSize = 8192;

  // Starts the reader thread; fails when the thread cannot be created (the
  // pipe is closed then).
  static Result<BoundedPipeReader, IoError> start(PipeHandle pipe, std::size_t limit);
  BoundedPipeReader();
  // Cancels a read still waiting, then joins.
  ~BoundedPipeReader();
  BoundedPipeReader(BoundedPipeReader&&) noexcept;
  BoundedPipeReader& operator=(BoundedPipeReader&&) noexcept;

  // Waits for the end of the pipe and gives the output; call once.
  CapturedOutput join();
  // The same for at most `timeout`; a read still waiting then is cancelled
  // and the output so far comes back with `cut_off`. Call once.
  CapturedOutput join_for(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Writes one buffer into a pipe on its own thread, then closes the pipe.
class PipeWriter {
 public:
  static Result<PipeWriter, IoError> start(PipeHandle pipe, std::string bytes);
  PipeWriter();
  // Cancels a write still waiting, then joins.
  ~PipeWriter();
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;

  // Waits until everything is written or writing failed; call once.
  Status<IoError> join();
  // The same for at most `timeout`; a write still waiting then is cancelled
  // and fails (the operation-aborted error). Call once.
  Status<IoError> join_for(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::platform
