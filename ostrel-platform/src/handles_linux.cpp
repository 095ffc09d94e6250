#include "ostrel/platform/handles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "fault_points.hpp"
#include "kernel_objects.hpp"
#include "ostrel/platform/host_root.hpp"

namespace ostrel::platform {
namespace fs = std::filesystem;
using posix::Fd;

namespace kernel {
namespace {

constexpr std::string_view kProcessMagic = "OSTRPROC";

// At most the first `limit` bytes of a file: procfs lines and handle entries
// (a texture entry is its whole segment; only its magic matters here).
std::optional<std::string> read_small(const char* path, std::size_t limit = 128) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  std::string text;
  char buffer[1024];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot.
std::optional<std::uint64_t> start_ticks_of(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto text = read_small(path.c_str(), 4096);
  if (!text) return std::nullopt;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    rest.remove_prefix(std::min(rest.find(' '), rest.size()));
  }
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  std::uint64_t ticks = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return ticks;
}

// Field 3 of /proc/<pid>/stat: 'Z' or 'X' once the process has ended.
bool ended_unreaped(std::uint32_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const auto text = read_small(path.c_str(), 4096);
  if (!text) return true;
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return true;
  const char state = (*text)[close + 2];
  return state == 'Z' || state == 'X';
}

fs::path kernel_folder() { return host_root() / "kernel"; }
fs::path tables_folder() { return kernel_folder() / "handles"; }

std::string table_name(const ProcessIdentity& p) {
  return std::to_string(p.pid) + "." + std::to_string(p.start_ticks);
}

std::optional<ProcessIdentity> parse_table_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  ProcessIdentity p;
  auto a = std::from_chars(name.data(), name.data() + dot, p.pid);
  auto b = std::from_chars(name.data() + dot + 1, name.data() + name.size(), p.start_ticks);
  if (a.ec != std::errc() || a.ptr != name.data() + dot || b.ec != std::errc() ||
      b.ptr != name.data() + name.size()) {
    return std::nullopt;
  }
  return p;
}

std::string value_name(handles::HandleValue v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
  return buffer;
}

// Tables of processes that ended: their handles are gone, and their links
// must not keep segment data alive.
void sweep_ended_tables() {
  std::error_code ec;
  for (fs::directory_iterator it(tables_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto p = parse_table_name(it->path().filename().string());
    if (p && alive(*p)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The table folder of a running process, created when missing.
Result<fs::path, std::uint32_t> table_of(const ProcessIdentity& p) {
  const fs::path folder = tables_folder() / table_name(p);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(handles::kErrorAccessDenied);
    return folder;
  }
  std::error_code ec;
  fs::create_directories(tables_folder(), ec);
  if (ec) return fail(handles::kErrorAccessDenied);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(handles::kErrorAccessDenied);
  if (p == self()) {
    // Once per host root and process: the first table this process opens.
    static std::mutex mu;
    static std::set<fs::path> swept;
    std::lock_guard lock(mu);
    if (swept.insert(tables_folder()).second) sweep_ended_tables();
  }
  return folder;
}

// Links `make` under a fresh handle value of `table`; `make(path)` creates the
// entry at `path` and gives errno (EEXIST: the value is taken, try another).
template <typename Make>
Result<handles::HandleValue, std::uint32_t> allocate_in(const fs::path& table, Make&& make) {
  static std::atomic<handles::HandleValue> next{0x1000};
  for (int attempt = 0; attempt < 100000; ++attempt) {
    const handles::HandleValue value = next.fetch_add(4);
    if (value == handles::kNullHandle || value == handles::kInvalidHandleValue) continue;
    const int err = make((table / value_name(value)).string());
    if (err == 0) return value;
    if (err != EEXIST) return fail(handles::kErrorAccessDenied);
  }
  return fail(handles::kErrorAccessDenied);
}

int link_fd_at(int fd, const std::string& path) {
  const std::string source = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// A process record written whole before it gets its name.
int write_process_entry(const fs::path& table, const std::string& path, const ProcessIdentity& p,
                        std::uint32_t access) {
  Fd fd(::open(table.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.ok()) return errno;
  const std::string text = std::string(kProcessMagic) + " " + std::to_string(p.pid) + " " +
                           std::to_string(p.start_ticks) + " " + std::to_string(access) + "\n";
  if (!posix::write_all(fd.get(), text)) return errno;
  return link_fd_at(fd.get(), path);
}

struct ProcessEntry {
  ProcessIdentity process;
  std::uint32_t access = 0;
};

std::optional<ProcessEntry> parse_process_entry(std::string_view text) {
  if (text.substr(0, kProcessMagic.size()) != kProcessMagic) return std::nullopt;
  ProcessEntry e;
  unsigned long long pid = 0, ticks = 0, access = 0;
  if (std::sscanf(std::string(text.substr(kProcessMagic.size())).c_str(), " %llu %llu %llu", &pid, &ticks,
                  &access) != 3) {
    return std::nullopt;
  }
  e.process = ProcessIdentity{static_cast<std::uint32_t>(pid), ticks};
  e.access = static_cast<std::uint32_t>(access);
  return e;
}

fs::path own_entry(handles::HandleValue v) { return tables_folder() / table_name(self()) / value_name(v); }

// The process a process handle of this process names, with the right asked for.
Result<ProcessIdentity, std::uint32_t> resolve_process(handles::HandleValue handle, std::uint32_t needed) {
  if (handle == handles::kCurrentProcess) return self();
  if (handle == handles::kNullHandle) return fail(handles::kErrorInvalidHandle);
  const auto text = read_small(own_entry(handle).c_str());
  if (!text) return fail(handles::kErrorInvalidHandle);
  const auto entry = parse_process_entry(*text);
  if (!entry) return fail(handles::kErrorInvalidHandle);
  if ((entry->access & needed) != needed) return fail(handles::kErrorAccessDenied);
  return entry->process;
}

}  // namespace

ProcessIdentity self() {
  static const ProcessIdentity identity = [] {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    return ProcessIdentity{pid, start_ticks_of(pid).value_or(0)};
  }();
  return identity;
}

std::optional<ProcessIdentity> running(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto ticks = start_ticks_of(pid);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{pid, *ticks};
}

bool alive(const ProcessIdentity& process) {
  if (process == self()) return true;
  const auto now = running(process.pid);
  return now && now->start_ticks == process.start_ticks;
}

Result<Fd, int> create_anonymous_object() {
  std::error_code ec;
  fs::create_directories(kernel_folder(), ec);
  if (ec) return fail(ec.value());
  Fd fd(::open(kernel_folder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.ok()) return fail(errno);
  return fd;
}

Result<handles::HandleValue, std::uint32_t> insert_object(int fd) {
  auto table = table_of(self());
  if (!table) return fail(table.error());
  return allocate_in(*table, [&](const std::string& path) { return link_fd_at(fd, path); });
}

Result<Fd, std::uint32_t> open_object(handles::HandleValue handle) {
  if (handle == handles::kNullHandle || handle == handles::kInvalidHandleValue) {
    return fail(handles::kErrorInvalidHandle);
  }
  Fd fd(::open(own_entry(handle).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return fail(handles::kErrorInvalidHandle);
  char magic[sizeof kSegmentMagic];
  if (::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
      std::memcmp(magic, kSegmentMagic, sizeof magic) != 0) {
    return fail(handles::kErrorInvalidHandle);
  }
  return fd;
}

}  // namespace kernel

namespace handles {

using kernel::ProcessIdentity;

Result<HandleValue, std::uint32_t> open_process(std::uint32_t desired_access, std::uint32_t pid) {
  if (auto code = faults::take("OpenProcess")) return fail(*code);
  const auto target = kernel::running(pid);
  if (!target) return fail(kErrorInvalidParameter);
  auto table = kernel::table_of(kernel::self());
  if (!table) return fail(table.error());
  return kernel::allocate_in(*table, [&](const std::string& path) {
    return kernel::write_process_entry(*table, path, *target, desired_access);
  });
}

std::uint32_t wait_for_single_object(HandleValue handle, std::uint32_t milliseconds) {
  if (auto code = faults::take("WaitForSingleObject")) return *code;
  auto process = kernel::resolve_process(handle, kSynchronize);
  if (!process) return kWaitFailed;
  const auto ended = [&] { return !kernel::alive(*process) || kernel::ended_unreaped(process->pid); };
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (ended()) return kWaitObject0;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (milliseconds != 0xFFFFFFFFu && waited >= std::chrono::milliseconds(milliseconds)) return kWaitTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status<std::uint32_t> close_handle(HandleValue handle) {
  if (handle == kCurrentProcess) return {};
  if (handle == kNullHandle) return fail(kErrorInvalidHandle);
  if (::unlink(kernel::own_entry(handle).c_str()) != 0) return fail(kErrorInvalidHandle);
  return {};
}

Result<HandleValue, std::uint32_t> duplicate_handle(HandleValue source_process, HandleValue source_handle,
                                                    HandleValue target_process, std::uint32_t desired_access,
                                                    bool /*inherit*/, std::uint32_t options) {
  if (auto code = faults::take("DuplicateHandle")) return fail(*code);
  const bool close_source = (options & kDuplicateCloseSource) != 0;
  if (target_process == kNullHandle && !close_source) return fail(kErrorInvalidHandle);

  auto source = kernel::resolve_process(source_process, kProcessDupHandle);
  if (!source) return fail(source.error());
  if (!kernel::alive(*source)) return fail(kErrorAccessDenied);
  const fs::path source_entry =
      kernel::tables_folder() / kernel::table_name(*source) / kernel::value_name(source_handle);
  struct stat st{};
  if (source_handle == kNullHandle || ::lstat(source_entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kErrorInvalidHandle);
  }
  // The source handle goes with DUPLICATE_CLOSE_SOURCE whatever happens to the copy.
  struct CloseSource {
    const fs::path& entry;
    bool armed;
    ~CloseSource() {
      if (armed) ::unlink(entry.c_str());
    }
  } closer{source_entry, close_source};

  if (target_process == kNullHandle) return kNullHandle;
  auto target = kernel::resolve_process(target_process, kProcessDupHandle);
  if (!target) return fail(target.error());
  if (!kernel::alive(*target)) return fail(kErrorAccessDenied);
  auto table = kernel::table_of(*target);
  if (!table) return fail(table.error());

  const auto text = kernel::read_small(source_entry.c_str());
  if (!text) return fail(kErrorInvalidHandle);
  if (auto process = kernel::parse_process_entry(*text)) {
    const std::uint32_t access = (options & kDuplicateSameAccess) != 0 ? process->access : desired_access;
    return kernel::allocate_in(*table, [&](const std::string& path) {
      return kernel::write_process_entry(*table, path, process->process, access);
    });
  }
  return kernel::allocate_in(*table, [&](const std::string& path) {
    return ::link(source_entry.c_str(), path.c_str()) == 0 ? 0 : errno;
  });
}

std::vector<HandleValue> open_handle_values(std::uint32_t pid) {
  std::vector<HandleValue> values;
  const auto p = kernel::running(pid);
  if (!p) return values;
  std::error_code ec;
  const fs::path table = kernel::tables_folder() / kernel::table_name(*p);
  for (fs::directory_iterator it(table, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    HandleValue v = 0;
    const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), v, 16);
    if (err == std::errc() && ptr == name.data() + name.size()) values.push_back(v);
  }
  return values;
}

}  // namespace handles
}  // namespace ostrel::platform
