// The process table: the Toolhelp process snapshot (CreateToolhelp32Snapshot
// with TH32CS_SNAPPROCESS, Process32FirstW/Process32NextW) and the queries on
// one process (OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION,
// GetProcessTimes, QueryFullProcessImageNameW, ProcessIdToSessionId).
//
// Callers take a ProcessTable& so that tests can hand in FakeProcessTable.
// Each table may be used from any thread; a ProcessHandle belongs to one
// thread at a time and closes its process on destruction.
//
// Stand-in model on this host (system_process_table()): the live procfs.
// - The snapshot lists /proc/<pid> in directory order, read at once when the
//   snapshot is taken. Each host root is one machine: a process started
//   under another host root (OSTREL_HOST_ROOT in its initial environment) is
//   left out; one that names none is listed. The executable file name is the last component of the
//   process's executable link when it can be read, else the kernel's command
//   name (at most 15 bytes), as for kernel threads and other users' processes.
// - Opening a process opens its /proc/<pid> folder; later queries read
//   through that folder, so they fail (ERROR_INVALID_PARAMETER, as Windows
//   answers for a process that has gone) rather than read a reused pid.
// - Creation time is the boot time plus the start time of the process;
//   kernel and user times are its system and user CPU times; a process that
//   still runs has exit time 0.
// - The image path is the executable link's target, decoded as UTF-8. A
//   program whose file was replaced or removed while it runs reads
//   "<path> (deleted)" there; the suffix is dropped, so the path compares
//   equal to the one recorded at its start, as on Windows, where a running
//   image cannot be replaced.
// - A synchronize handle also holds a pidfd of the process (any process, not
//   only a child), on which the wait polls; the process is never reaped.
// - The session of a process is its audit login session; a process outside
//   any login session (services, daemons) is in session 0, as Windows
//   services are.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// Win32 error codes the queries answer with.
inline constexpr std::uint32_t kProcessErrorAccessDenied = 5;
inline constexpr std::uint32_t kProcessErrorInvalidParameter = 87;
inline constexpr std::uint32_t kProcessErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kProcessErrorNoMoreFiles = 18;
inline constexpr std::uint32_t kProcessErrorGenFailure = 31;

struct ProcessError {
  std::uint32_t code = kProcessErrorGenFailure;
  std::string_view message() const;
};

// Size of the executable name field of a snapshot entry, in UTF-16 units.
inline constexpr std::size_t kProcessExeFileUnits = 260;
// Buffer the image path query is given, in UTF-16 units (with its NUL).
inline constexpr std::size_t kProcessImagePathUnits = 32768;

// One snapshot entry (PROCESSENTRY32W). `exe_file` is a NUL-terminated name
// when it is shorter than the field; a name that fills it has no NUL.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::uint32_t thread_count = 0;
  std::array<char16_t, kProcessExeFileUnits> exe_file{};
};

// Copies `name` into the field, cut at kProcessExeFileUnits units.
void set_exe_file(ProcessEntry& entry, std::u16string_view name);

// GetProcessTimes: FILETIME values, 100 ns units; creation and exit count from
// 1601-01-01 UTC, kernel and user are durations.
struct ProcessTimes {
  std::uint64_t creation_100ns = 0;
  std::uint64_t exit_100ns = 0;
  std::uint64_t kernel_100ns = 0;
  std::uint64_t user_100ns = 0;
};

// An open process (limited query access).
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  virtual Result<ProcessTimes, ProcessError> times() = 0;
  // The full image path, at most kProcessImagePathUnits - 1 units
  // (ERROR_INSUFFICIENT_BUFFER beyond).
  virtual Result<std::u16string, ProcessError> image_path() = 0;
};

// An open process with SYNCHRONIZE as well: it can be waited on.
class SynchronizedProcessHandle : public ProcessHandle {
 public:
  // WaitForSingleObject: true once the process has ended, false when
  // `timeout` passed first.
  virtual Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) = 0;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // The snapshot's entries in snapshot order; an error when no snapshot could
  // be taken. An empty list is a snapshot whose first entry is not readable.
  virtual Result<std::vector<ProcessEntry>, ProcessError> snapshot() = 0;
  // Not inheritable.
  virtual Result<std::unique_ptr<ProcessHandle>, ProcessError> open_limited(std::uint32_t pid) = 0;
  virtual Result<std::uint32_t, ProcessError> session_id(std::uint32_t pid) = 0;
  // OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION), not
  // inheritable, on any process. ERROR_INVALID_PARAMETER when no process
  // has the id (it has gone).
  virtual Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> open_synchronize(std::uint32_t pid) = 0;
};

// The machine's process table (procfs here). Lives for the whole process.
ProcessTable& system_process_table();

// Converts a procfs start time (clock ticks after boot) and the boot time
// (seconds since the Unix epoch) into a FILETIME.
std::uint64_t filetime_from_boot_ticks(std::uint64_t boot_unix_seconds, std::uint64_t start_ticks,
                                       std::uint64_t ticks_per_second);

// An in-memory table for tests: entries as given, per-pid query results, and
// failures set per call. Counts the calls made. Not thread-safe, except that
// end() may be called while another thread waits on a synchronize handle.
// The query answers of one process of a FakeProcessTable.
struct FakeProcess {
  std::optional<ProcessTimes> times;         // nothing: GetProcessTimes fails
  std::optional<std::u16string> image_path;  // nothing: the path query fails
  std::optional<std::uint32_t> session_id;   // nothing: the session query fails
  bool openable = true;                      // false: OpenProcess fails (access denied)
};

class FakeProcessTable final : public ProcessTable {
 public:
  using Process = FakeProcess;

  // Adds an entry to the snapshot, in order, with the process's query answers.
  FakeProcessTable& add(std::uint32_t pid, std::uint32_t parent_pid, std::u16string_view name,
                        Process process = {});
  // Adds a raw entry (for names that fill the whole field).
  FakeProcessTable& add_entry(const ProcessEntry& entry, Process process = {});
  void fail_snapshot(bool fail) { fail_snapshot_ = fail; }
  // Called with the pid at the start of every open_limited.
  void on_open(std::function<void(std::uint32_t)> hook) { on_open_ = std::move(hook); }
  // The process ends: its synchronize handles' waits return true. Handles
  // keep answering queries, as an open handle does on Windows.
  void end(std::uint32_t pid);
  // The process ends and another one gets its id with these answers (for
  // instance another creation time); handles opened before keep the old
  // process, later opens find the new one.
  void reuse(std::uint32_t pid, Process process);
  // The process has gone: later opens fail with ERROR_INVALID_PARAMETER.
  void remove(std::uint32_t pid);

  Result<std::vector<ProcessEntry>, ProcessError> snapshot() override;
  Result<std::unique_ptr<ProcessHandle>, ProcessError> open_limited(std::uint32_t pid) override;
  Result<std::uint32_t, ProcessError> session_id(std::uint32_t pid) override;
  Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> open_synchronize(std::uint32_t pid) override;

  struct Slot;

  // Pids opened, in order, and how many handles are open right now.
  const std::vector<std::uint32_t>& opened() const { return opened_; }
  int open_handles() const { return *open_handles_; }

 private:
  std::vector<ProcessEntry> entries_;
  std::map<std::uint32_t, std::shared_ptr<Slot>> processes_;
  std::vector<std::uint32_t> opened_;
  std::shared_ptr<int> open_handles_ = std::make_shared<int>(0);
  bool fail_snapshot_ = false;
  std::function<void(std::uint32_t)> on_open_;
};

}  // namespace ostrel::platform
