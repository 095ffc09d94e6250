#include "ostrel/platform/process_snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/utf16.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform {
namespace {

constexpr std::uint64_t k100nsPerSecond = 10'000'000ULL;
// The audit login session of a process that has none.
constexpr std::uint32_t kNoLoginSession = 4294967295U;

using posix::Fd;

ProcessError error_from_errno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return ProcessError{kProcessErrorAccessDenied};
    case ESRCH:
    case ENOENT:
      return ProcessError{kProcessErrorInvalidParameter};
    default:
      return ProcessError{kProcessErrorGenFailure};
  }
}

// Reads a small procfs file below `dir` whole.
Result<std::string, int> read_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

Result<std::string, int> read_link_at(int dir, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return fail(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The host root a process was started under, from its initial environment;
// nullopt where it names none or cannot be read.
std::optional<std::string> host_root_of(int dir) {
  auto environ_text = read_at(dir, "environ");
  if (!environ_text) return std::nullopt;
  constexpr std::string_view kName = "OSTREL_HOST_ROOT=";
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(kName)) return std::string(entry.substr(kName.size()));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat the table uses.
struct StatLine {
  std::string comm;
  std::uint64_t ppid = 0;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  std::uint64_t threads = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<StatLine> parse_stat(std::string_view text) {
  // "pid (comm) state ppid ...": the command name may itself hold ") ".
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  StatLine line;
  line.comm = std::string(text.substr(open + 1, close - open - 1));
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (fields.size() < 20) return std::nullopt;
  const auto ppid = parse_u64(fields[1]);
  const auto utime = parse_u64(fields[11]);
  const auto stime = parse_u64(fields[12]);
  const auto threads = parse_u64(fields[17]);
  const auto start = parse_u64(fields[19]);
  if (!ppid || !utime || !stime || !threads || !start) return std::nullopt;
  line.ppid = *ppid;
  line.utime = *utime;
  line.stime = *stime;
  line.threads = *threads;
  line.start_ticks = *start;
  return line;
}

std::uint64_t ticks_per_second() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<std::uint64_t>(ticks) : 100;
}

std::uint64_t ticks_to_100ns(std::uint64_t ticks, std::uint64_t per_second) {
  return ticks / per_second * k100nsPerSecond + ticks % per_second * k100nsPerSecond / per_second;
}

std::optional<std::uint64_t> read_boot_time() {
  Fd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc.ok()) return std::nullopt;
  auto text = read_at(proc.get(), "stat");
  if (!text) return std::nullopt;
  const std::string_view all = *text;
  const std::size_t at = all.find("\nbtime ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = all.substr(at + 7);
  value = value.substr(0, value.find('\n'));
  return parse_u64(value);
}

std::string strip_deleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

class LinuxProcessHandle final : public SynchronizedProcessHandle {
 public:
  LinuxProcessHandle(int dir, std::optional<std::uint64_t> boot, std::uint64_t tps, int pidfd = -1)
      : dir_(dir), boot_(boot), tps_(tps), pidfd_(pidfd) {}

  Result<ProcessTimes, ProcessError> times() override {
    if (!boot_) return fail(ProcessError{kProcessErrorGenFailure});
    auto text = read_at(dir_.get(), "stat");
    if (!text) return fail(error_from_errno(text.error()));
    const auto line = parse_stat(*text);
    if (!line) return fail(ProcessError{kProcessErrorGenFailure});
    ProcessTimes times;
    times.creation_100ns = filetime_from_boot_ticks(*boot_, line->start_ticks, tps_);
    times.kernel_100ns = ticks_to_100ns(line->stime, tps_);
    times.user_100ns = ticks_to_100ns(line->utime, tps_);
    return times;
  }

  Result<std::u16string, ProcessError> image_path() override {
    auto target = read_link_at(dir_.get(), "exe");
    if (!target) return fail(error_from_errno(target.error()));
    std::u16string path = utf16::from_utf8_lossy(strip_deleted(std::move(*target)));
    if (path.size() >= kProcessImagePathUnits) return fail(ProcessError{kProcessErrorInsufficientBuffer});
    return path;
  }

  Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) override {
    if (!pidfd_.ok()) return fail(ProcessError{kProcessErrorAccessDenied});
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pidfd_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30)));
      if (n > 0) return true;
      if (n == 0) {
        if (Clock::now() >= deadline) return false;
        continue;
      }
      if (errno != EINTR) return fail(error_from_errno(errno));
    }
  }

 private:
  Fd dir_;
  std::optional<std::uint64_t> boot_;
  std::uint64_t tps_;
  Fd pidfd_;
};

class LinuxProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessEntry>, ProcessError> snapshot() override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return fail(error_from_errno(errno));
    std::vector<ProcessEntry> entries;
    const std::string own_root = host_root().string();
    const auto own_pid = static_cast<std::uint64_t>(::getpid());
    while (const dirent* item = ::readdir(proc)) {
      const auto pid = parse_u64(item->d_name);
      if (!pid || *pid == 0 || *pid > 0xffffffffULL) continue;
      Fd dir(::openat(::dirfd(proc), item->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir.ok()) continue;  // gone since the listing
      if (*pid != own_pid) {
        // Another host root is another machine: its processes are not ours.
        if (auto root = host_root_of(dir.get()); root && *root != own_root) continue;
      }
      auto text = read_at(dir.get(), "stat");
      if (!text) continue;
      const auto line = parse_stat(*text);
      if (!line) continue;
      ProcessEntry entry;
      entry.pid = static_cast<std::uint32_t>(*pid);
      entry.parent_pid = static_cast<std::uint32_t>(line->ppid);
      entry.thread_count = static_cast<std::uint32_t>(line->threads);
      std::string name = line->comm;
      if (auto target = read_link_at(dir.get(), "exe")) {
        const std::string path = strip_deleted(std::move(*target));
        const std::size_t slash = path.rfind('/');
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (!base.empty()) name = base;
      }
      set_exe_file(entry, utf16::from_utf8_lossy(name));
      entries.push_back(entry);
    }
    ::closedir(proc);
    return entries;
  }

  Result<std::unique_ptr<ProcessHandle>, ProcessError> open_limited(std::uint32_t pid) override {
    if (pid == 0) return fail(ProcessError{kProcessErrorInvalidParameter});
    const std::string path = "/proc/" + std::to_string(pid);
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(error_from_errno(errno));
    std::call_once(boot_once_, [this] { boot_ = read_boot_time(); });
    return std::unique_ptr<ProcessHandle>(new LinuxProcessHandle(dir, boot_, tps_));
  }

  Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> open_synchronize(std::uint32_t pid) override {
    if (pid == 0 || pid > 0x7fffffffU) return fail(ProcessError{kProcessErrorInvalidParameter});
    // The pidfd first: it pins this process instance. Should the id pass to
    // another process before the procfs folder is opened, the pidfd has
    // already seen the first one end, so a wait returns at once.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)));
    if (!pidfd.ok()) return fail(error_from_errno(errno));
    const std::string path = "/proc/" + std::to_string(pid);
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return fail(error_from_errno(errno));
    std::call_once(boot_once_, [this] { boot_ = read_boot_time(); });
    return std::unique_ptr<SynchronizedProcessHandle>(new LinuxProcessHandle(dir.release(), boot_, tps_, pidfd.release()));
  }

  Result<std::uint32_t, ProcessError> session_id(std::uint32_t pid) override {
    if (pid == 0) return fail(ProcessError{kProcessErrorInvalidParameter});
    const std::string path = "/proc/" + std::to_string(pid);
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.ok()) return fail(error_from_errno(errno));
    auto text = read_at(dir.get(), "sessionid");
    if (!text) {
      // A kernel without login sessions: every process is a service's.
      if (text.error() == ENOENT && ::faccessat(dir.get(), "stat", F_OK, 0) == 0) return 0u;
      return fail(error_from_errno(text.error()));
    }
    std::string_view value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    const auto session = parse_u64(value);
    if (!session || *session > 0xffffffffULL) return fail(ProcessError{kProcessErrorGenFailure});
    if (*session == kNoLoginSession) return 0u;
    return static_cast<std::uint32_t>(*session);
  }

 private:
  std::once_flag boot_once_;
  std::optional<std::uint64_t> boot_;
  std::uint64_t tps_ = ticks_per_second();
};

}  // namespace

std::uint64_t filetime_from_boot_ticks(std::uint64_t boot_unix_seconds, std::uint64_t start_ticks,
                                       std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) ticks_per_second = 100;
  return kUnixEpochAsFileTime + boot_unix_seconds * k100nsPerSecond +
         ticks_to_100ns(start_ticks, ticks_per_second);
}

ProcessTable& system_process_table() {
  static LinuxProcessTable* const table = new LinuxProcessTable();
  return *table;
}

}  // namespace ostrel::platform
