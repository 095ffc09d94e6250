#include "ostrel/platform/service_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "posix_child.hpp"
#include "service_control_shared.hpp"
#include "ostrel/platform/utf16.hpp"
#include "posix_fd.hpp"
#include "proc_stat_linux.hpp"
#include "standin_text_file.hpp"

namespace ostrel::platform::service_control {

struct StatusHandleAccess {
  static StatusHandle make(std::string name) {
    StatusHandle handle;
    handle.service_name_ = std::move(name);
    return handle;
  }
};

namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------------ helpers

using posix::Fd;
using posix::write_all;

ScmError io_failure(std::string_view what, int err) {
  return ScmError{kErrorIoDevice, std::string(what) + ": " + IoError::from_errno(err).message};
}

// Windows refuses "/" and "\" and more than 256 characters. The name is also
// a file name here: control characters and dot names are refused, and the
// length is bounded so that "<name>.control" still fits a directory entry.
constexpr std::size_t kMaxServiceNameBytes = 240;

bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxServiceNameBytes || name == "." || name == "..") return false;
  for (char c : name) {
    if (is_ascii_control(c) || c == '/' || c == '\\') return false;
  }
  return true;
}

fs::path table_dir() { return host_root() / "services"; }
fs::path entry_path(std::string_view lower) { return table_dir() / (std::string(lower) + ".svc"); }
fs::path socket_path(std::string_view lower) { return table_dir() / (std::string(lower) + ".control"); }
fs::path output_path(std::string_view lower) { return table_dir() / (std::string(lower) + ".output"); }

// Exclusive lock over the whole table, for every read and read-modify-write.
class TableLock {
 public:
  static Result<TableLock, ScmError> acquire() {
    std::error_code ec;
    fs::create_directories(table_dir(), ec);
    if (ec) return fail(io_failure("service table unavailable", ec.value()));
    Fd fd(::open((table_dir() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) return fail(io_failure("service table unavailable", errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(io_failure("service table unavailable", errno));
    }
    TableLock lock;
    lock.fd_ = std::move(fd);
    return lock;
  }

 private:
  Fd fd_;  // closing it releases the lock
};

// ------------------------------------------------------------------ entries

struct Entry {
  ServiceConfig config;
  ServiceStatus status;
  std::uint32_t pid = 0;
  std::uint64_t process_start = 0;  // start time of `pid`, to notice a reused pid
};

std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 2 >= value.size()) return std::nullopt;
    const std::string_view code = value.substr(i + 1, 2);
    if (code == "25") out += '%';
    else if (code == "0A") out += '\n';
    else if (code == "0D") out += '\r';
    else return std::nullopt;
    i += 2;
  }
  return out;
}

constexpr std::string_view kEntryHeader = "ostrel-service 1";
// Far beyond any entry this table writes (a command line is at most 32 K units).
constexpr std::size_t kMaxEntryBytes = 1u << 20;

std::string serialize(const Entry& e) {
  std::ostringstream out;
  out << kEntryHeader << '\n';
  out << "name " << escape(e.config.service_name) << '\n';
  out << "display_name " << escape(e.config.display_name) << '\n';
  out << "binary_path " << escape(e.config.binary_path) << '\n';
  for (const auto& arg : e.config.arguments) out << "argument " << escape(arg) << '\n';
  out << "service_type " << e.config.service_type << '\n';
  out << "start_type " << e.config.start_type << '\n';
  out << "delayed_auto_start " << (e.config.delayed_auto_start ? 1 : 0) << '\n';
  out << "state " << e.status.current_state << '\n';
  out << "controls_accepted " << e.status.controls_accepted << '\n';
  out << "win32_exit_code " << e.status.win32_exit_code << '\n';
  out << "service_specific_exit_code " << e.status.service_specific_exit_code << '\n';
  out << "check_point " << e.status.check_point << '\n';
  out << "wait_hint " << e.status.wait_hint << '\n';
  out << "pid " << e.pid << '\n';
  out << "process_start " << e.process_start << '\n';
  return out.str();
}

std::optional<Entry> parse(std::string_view text) {
  Entry e;
  bool header = false;
  bool has_name = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // a complete entry ends with a line break
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (!header) {
      if (line != kEntryHeader) return std::nullopt;
      header = true;
      continue;
    }
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, sp);
    const std::string_view raw = line.substr(sp + 1);
    bool ok = true;
    auto text_field = [&](std::string& field) {
      auto value = unescape(raw);
      if (!value) ok = false;
      else field = std::move(*value);
    };
    if (key == "name") { text_field(e.config.service_name); has_name = true; }
    else if (key == "display_name") text_field(e.config.display_name);
    else if (key == "binary_path") text_field(e.config.binary_path);
    else if (key == "argument") { e.config.arguments.emplace_back(); text_field(e.config.arguments.back()); }
    else if (key == "service_type") ok = standin::parse_number(raw, e.config.service_type);
    else if (key == "start_type") ok = standin::parse_number(raw, e.config.start_type);
    else if (key == "delayed_auto_start") {
      ok = raw == "0" || raw == "1";
      e.config.delayed_auto_start = raw == "1";
    }
    else if (key == "state") ok = standin::parse_number(raw, e.status.current_state);
    else if (key == "controls_accepted") ok = standin::parse_number(raw, e.status.controls_accepted);
    else if (key == "win32_exit_code") ok = standin::parse_number(raw, e.status.win32_exit_code);
    else if (key == "service_specific_exit_code") ok = standin::parse_number(raw, e.status.service_specific_exit_code);
    else if (key == "check_point") ok = standin::parse_number(raw, e.status.check_point);
    else if (key == "wait_hint") ok = standin::parse_number(raw, e.status.wait_hint);
    else if (key == "pid") ok = standin::parse_number(raw, e.pid);
    else if (key == "process_start") ok = standin::parse_number(raw, e.process_start);
    else ok = false;
    if (!ok) return std::nullopt;
  }
  if (!header || !has_name) return std::nullopt;
  e.status.service_type = e.config.service_type;
  return e;
}

// Reads an entry; nullopt when there is none.
Result<std::optional<Entry>, ScmError> read_entry(std::string_view lower) {
  const fs::path path = entry_path(lower);
  // Non-blocking: a FIFO or device in an entry's place fails the call at
  // once instead of hanging the manager and every service it reports for.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT) return std::optional<Entry>();
    return fail(io_failure("service table entry unreadable", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_failure("service table entry unreadable", errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(ScmError{kErrorIoDevice, "service table entry is not a regular file: " + path.filename().string()});
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure("service table entry unreadable", errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxEntryBytes) {
      return fail(ScmError{kErrorIoDevice, "service table entry is too large: " + path.filename().string()});
    }
  }
  auto entry = parse(text);
  if (!entry) {
    return fail(ScmError{kErrorIoDevice, "service table entry is corrupt: " + path.filename().string()});
  }
  return std::optional<Entry>(std::move(*entry));
}

Status<ScmError> write_entry(const Entry& entry) {
  const std::string lower = ascii_lowercase(entry.config.service_name);
  const fs::path target = entry_path(lower);
  // Writers hold the table lock, so one temporary name per entry suffices; a
  // leftover of a crash is overwritten by the next write.
  const fs::path temp = table_dir() / (lower + ".tmp");
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.ok()) return fail(io_failure("service table write failed", errno));
    if (!write_all(fd.get(), serialize(entry)) || ::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(temp.c_str());
      return fail(io_failure("service table write failed", err));
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_failure("service table write failed", err));
  }
  Fd dir(::open(table_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) (void)::fsync(dir.get());
  return {};
}

// ------------------------------------------------------------------ processes

std::uint64_t own_start_ticks() {
  auto info = posix::read_proc_stat(static_cast<std::uint32_t>(::getpid()));
  return info ? info->start_ticks : 0;
}

// Children this process started as services, reaped here so that callers
// that start services (tools, the administration program) keep no zombies.
std::mutex& children_mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<pid_t>& children() {
  static std::vector<pid_t> list;
  return list;
}

void reap_children() {
  std::lock_guard lock(children_mutex());
  auto& list = children();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](pid_t pid) {
                              int status = 0;
                              const pid_t r = ::waitpid(pid, &status, WNOHANG);
                              return r == pid || (r < 0 && errno == ECHILD);
                            }),
             list.end());
}

bool process_alive(std::uint32_t pid, std::uint64_t start_ticks) {
  return posix::process_running(pid, start_ticks);
}

// A service whose process is gone without reporting Stopped reads as a
// crashed service. True when the entry changed.
bool settle(Entry& e) {
  if (e.status.current_state == kServiceStopped) return false;
  reap_children();
  if (process_alive(e.pid, e.process_start)) return false;
  e.status.current_state = kServiceStopped;
  e.status.controls_accepted = 0;
  e.status.win32_exit_code = kErrorProcessAborted;
  e.status.service_specific_exit_code = 0;
  e.status.check_point = 0;
  e.status.wait_hint = 0;
  e.pid = 0;
  e.process_start = 0;
  return true;
}

ServiceStatusProcess status_of(const Entry& e) {
  ServiceStatusProcess out;
  out.status = e.status;
  out.status.service_type = e.config.service_type;
  out.process_id = e.status.current_state == kServiceStopped ? 0 : e.pid;
  return out;
}

// Reads and settles an entry under the held lock; a missing entry is an error.
Result<Entry, ScmError> load_settled(std::string_view name) {
  if (!valid_service_name(name)) return fail(ScmError::of(kErrorInvalidName));
  auto read = read_entry(ascii_lowercase(name));
  if (!read) return fail(std::move(read).error());
  if (!read->has_value()) return fail(ScmError::of(kErrorServiceDoesNotExist));
  Entry e = std::move(**read);
  if (settle(e)) {
    auto written = write_entry(e);
    if (!written) return fail(std::move(written).error());
  }
  return e;
}

bool valid_start_type(std::uint32_t type) {
  return type == kServiceAutoStart || type == kServiceDemandStart || type == kServiceDisabled;
}

bool valid_binary_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// ------------------------------------------------------------------ dispatcher

std::atomic<int> g_signal_write_fd{-1};

void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

struct Dispatcher {
  std::mutex mu;
  bool active = false;
  std::string name;  // as the table spells it
  ControlHandler handler;
  bool pending_stop = false;
  // After a Stopped report no control reaches the handler, as with the real manager.
  bool reported_stopped = false;
  int signal_write = -1;  // the control thread's wake-up for a Stop
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

// Calls the registered handler; runs on the control thread only.
std::uint32_t deliver(std::uint32_t control) {
  ControlHandler handler;
  {
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    if (d.reported_stopped) return kErrorServiceNotActive;
    if (!d.handler) {
      if (control == kServiceControlStop) d.pending_stop = true;
      return kErrorServiceCannotAcceptCtrl;
    }
    handler = d.handler;
  }
  return handler(control);
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool read_exact(int fd, void* buffer, std::size_t size, int timeout_ms) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    if (!wait_readable(fd, timeout_ms)) return false;
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void put_u32(unsigned char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t get_u32(const unsigned char* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

constexpr int kClientReadTimeoutMs = 1000;
// As long as the real manager waits for a handler.
constexpr int kControlReplyTimeoutMs = 30000;

void control_loop(int signal_read, int wake_read, int listen_fd) {
  for (;;) {
    pollfd fds[3] = {{signal_read, POLLIN, 0}, {wake_read, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    const int r = ::poll(fds, listen_fd >= 0 ? 3 : 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      unsigned char bytes[64];
      const ssize_t n = ::read(signal_read, bytes, sizeof bytes);
      for (ssize_t i = 0; i < n; ++i) (void)deliver(kServiceControlStop);
    }
    if (listen_fd >= 0 && (fds[2].revents & POLLIN)) {
      Fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.ok()) continue;
      unsigned char request[4];
      if (!read_exact(client.get(), request, sizeof request, kClientReadTimeoutMs)) continue;
      unsigned char reply[4];
      put_u32(reply, deliver(get_u32(request)));
      (void)::send(client.get(), reply, sizeof reply, MSG_NOSIGNAL);
    }
  }
}

bool fill_socket_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Listens on the control socket; -1 when it cannot (the host root's path is
// too long for a socket name, or binding failed): then only Stop reaches the service.
Fd listen_control_socket(const fs::path& path) {
  sockaddr_un address{};
  if (!fill_socket_address(path, address)) return Fd();
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return Fd();
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return Fd();
  }
  return fd;
}

// Everything the dispatcher sets up, torn down in reverse on every path.
class DispatcherSession {
 public:
  DispatcherSession() = default;
  DispatcherSession(const DispatcherSession&) = delete;
  DispatcherSession& operator=(const DispatcherSession&) = delete;

  // Takes over SIGTERM and SIGINT; a signal from now on waits in the pipe
  // for the control thread.
  Status<ScmError> open() {
    int sp[2];
    int wp[2];
    if (::pipe2(sp, O_CLOEXEC | O_NONBLOCK) != 0) return fail(io_failure("dispatcher set-up failed", errno));
    signal_read_ = Fd(sp[0]);
    signal_write_ = Fd(sp[1]);
    if (::pipe2(wp, O_CLOEXEC) != 0) return fail(io_failure("dispatcher set-up failed", errno));
    wake_read_ = Fd(wp[0]);
    wake_write_ = Fd(wp[1]);

    g_signal_write_fd.store(signal_write_.get());
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &old_term_);
    ::sigaction(SIGINT, &action, &old_int_);
    signals_installed_ = true;

    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    d.name.clear();
    d.handler = nullptr;
    d.pending_stop = false;
    d.reported_stopped = false;
    d.signal_write = signal_write_.get();
    return {};
  }

  // Once the entry is ours: listens for controls and starts the control thread.
  void start(const fs::path& control_path) {
    control_path_ = control_path;
    listen_ = listen_control_socket(control_path);
    thread_ = std::thread(control_loop, signal_read_.get(), wake_read_.get(), listen_.get());
  }

  ~DispatcherSession() {
    if (thread_.joinable()) {
      const char byte = 0;
      (void)!::write(wake_write_.get(), &byte, 1);
      thread_.join();
    }
    if (signals_installed_) {
      ::sigaction(SIGTERM, &old_term_, nullptr);
      ::sigaction(SIGINT, &old_int_, nullptr);
    }
    g_signal_write_fd.store(-1);
    if (listen_.ok()) ::unlink(control_path_.c_str());
    Dispatcher& d = dispatcher();
    std::lock_guard lock(d.mu);
    d.active = false;
    d.handler = nullptr;
    d.pending_stop = false;
    d.reported_stopped = false;
    d.signal_write = -1;
    d.name.clear();
  }

 private:
  Fd signal_read_, signal_write_, wake_read_, wake_write_, listen_;
  fs::path control_path_;
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  bool signals_installed_ = false;
  std::thread thread_;
};

// ------------------------------------------------------------------ start

std::uint32_t exec_error_code(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: return kErrorFileNotFound;
    case EACCES: case EPERM: return kErrorAccessDenied;
    case ENOEXEC: return kErrorBadExeFormat;
    default: return kErrorIoDevice;
  }
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// ================================================================== service side

Status<ScmError> run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
  if (!valid_service_name(service_name)) return fail(ScmError::of(kErrorInvalidName));
  Dispatcher& d = dispatcher();
  {
    std::lock_guard lock(d.mu);
    if (d.active) return fail(ScmError::of(kErrorServiceAlreadyRunning));
    d.active = true;
  }
  // Signals are taken over before the entry shows this process, so that a
  // Stop sent as soon as the pid is visible is kept, not fatal.
  DispatcherSession session;
  auto opened = session.open();
  if (!opened) return opened;

  std::string table_name;
  {
    auto lock = TableLock::acquire();
    if (!lock) return fail(std::move(lock).error());
    auto entry = load_settled(service_name);
    if (!entry) return fail(std::move(entry).error());
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (entry->status.current_state != kServiceStopped && entry->pid != self) {
      return fail(ScmError::of(kErrorServiceAlreadyRunning));
    }
    entry->status = ServiceStatus{};
    entry->status.service_type = entry->config.service_type;
    entry->status.current_state = kServiceStartPending;
    entry->pid = self;
    entry->process_start = own_start_ticks();
    // Every service runs as LocalSystem in session 0.
    auto identity = tokens::record_process_identity(self, tokens::service_identity());
    if (!identity) return fail(io_failure("service identity could not be recorded", EIO));
    auto written = write_entry(*entry);
    if (!written) return fail(std::move(written).error());
    table_name = entry->config.service_name;
  }
  session.start(socket_path(ascii_lowercase(table_name)));
  {
    std::lock_guard lock(d.mu);
    d.name = table_name;
  }
  service_main({table_name});
  return {};
}

Result<StatusHandle, ScmError> register_control_handler(std::string_view service_name,
                                                       ControlHandler handler) {
  Dispatcher& d = dispatcher();
  std::lock_guard lock(d.mu);
  if (!d.active || d.name.empty()) return fail(ScmError::of(kErrorFailedServiceControllerConnect));
  if (ascii_lowercase(service_name) != ascii_lowercase(d.name)) return fail(ScmError::of(kErrorServiceNotInExe));
  d.handler = std::move(handler);
  if (d.pending_stop && d.handler) {
    // Hand the early Stop to the control thread, where handlers run.
    d.pending_stop = false;
    const unsigned char byte = SIGTERM;
    (void)!::write(d.signal_write, &byte, 1);
  }
  return StatusHandleAccess::make(d.name);
}

Status<ScmError> set_service_status(const StatusHandle& handle, const ServiceStatus& status) {
  if (!handle.valid() || !valid_service_name(handle.service_name())) {
    return fail(ScmError::of(kErrorInvalidHandle));
  }
  if (status.current_state < kServiceStopped || status.current_state > kServicePaused) {
    return fail(ScmError::of(kErrorInvalidData));
  }
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto read = read_entry(ascii_lowercase(handle.service_name()));
  if (!read) return fail(std::move(read).error());
  if (!read->has_value()) return fail(ScmError::of(kErrorServiceDoesNotExist));
  Entry e = std::move(**read);
  e.status = status;
  e.status.service_type = e.config.service_type;
  if (status.current_state == kServiceStopped) {
    e.pid = 0;
    e.process_start = 0;
  } else {
    e.pid = static_cast<std::uint32_t>(::getpid());
    e.process_start = own_start_ticks();
  }
  auto written = write_entry(e);
  if (written) {
    Dispatcher& d = dispatcher();
    std::lock_guard dispatcher_lock(d.mu);
    if (d.active && ascii_lowercase(d.name) == ascii_lowercase(handle.service_name())) {
      d.reported_stopped = status.current_state == kServiceStopped;
    }
  }
  return written;
}

// ================================================================== manager side

Status<ScmError> create_service(const ServiceConfig& config) {
  if (!valid_service_name(config.service_name)) return fail(ScmError::of(kErrorInvalidName));
  if (!valid_binary_path(config.binary_path) || !valid_start_type(config.start_type) ||
      (config.service_type != kServiceWin32OwnProcess && config.service_type != kServiceWin32ShareProcess)) {
    return fail(ScmError::of(kErrorInvalidParameter));
  }
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto read = read_entry(ascii_lowercase(config.service_name));
  if (!read) return fail(std::move(read).error());
  if (read->has_value()) return fail(ScmError::of(kErrorServiceExists));
  auto key = registry::create_key(registry::local_machine(), registry_key_path(config.service_name), 0,
                                  registry::kKeyAllAccess);
  if (!key) return fail(from_registry(key.error()));
  Entry e;
  e.config = config;
  if (e.config.display_name.empty()) e.config.display_name = config.service_name;
  e.status.service_type = config.service_type;
  return write_entry(e);
}

Status<ScmError> delete_service(std::string_view service_name) {
  if (!valid_service_name(service_name)) return fail(ScmError::of(kErrorInvalidName));
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto read = read_entry(ascii_lowercase(service_name));
  if (!read) return fail(std::move(read).error());
  if (!read->has_value()) return fail(ScmError::of(kErrorServiceDoesNotExist));
  if (::unlink(entry_path(ascii_lowercase(service_name)).c_str()) != 0) {
    return fail(io_failure("service table write failed", errno));
  }
  (void)registry::delete_key(registry::local_machine(), registry_key_path((*read)->config.service_name), 0);
  return {};
}

Status<ScmError> change_service_config(std::string_view service_name, const ServiceConfigChange& change) {
  if (change.start_type && !valid_start_type(*change.start_type)) {
    return fail(ScmError::of(kErrorInvalidParameter));
  }
  if (change.binary_path && !valid_binary_path(*change.binary_path)) {
    return fail(ScmError::of(kErrorInvalidParameter));
  }
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto entry = load_settled(service_name);
  if (!entry) return fail(std::move(entry).error());
  ServiceConfig& c = entry->config;
  if (change.start_type) c.start_type = *change.start_type;
  if (change.delayed_auto_start) c.delayed_auto_start = *change.delayed_auto_start;
  if (change.display_name) c.display_name = change.display_name->empty() ? c.service_name : *change.display_name;
  if (change.binary_path) c.binary_path = *change.binary_path;
  if (change.arguments) c.arguments = *change.arguments;
  return write_entry(*entry);
}

Result<ServiceConfig, ScmError> query_service_config(std::string_view service_name) {
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto entry = load_settled(service_name);
  if (!entry) return fail(std::move(entry).error());
  return entry->config;
}

Result<ServiceStatusProcess, ScmError> query_service_status(std::string_view service_name) {
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto entry = load_settled(service_name);
  if (!entry) return fail(std::move(entry).error());
  return status_of(*entry);
}

Result<std::vector<ServiceEntry>, ScmError> enum_services() {
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  std::vector<std::string> lowers;
  std::error_code ec;
  for (fs::directory_iterator it(table_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() > 4 && file.ends_with(".svc") && file.front() != '.') {
      lowers.push_back(file.substr(0, file.size() - 4));
    }
  }
  // A host root where no service was ever created has an empty table.
  if (ec == std::errc::no_such_file_or_directory) return std::vector<ServiceEntry>{};
  if (ec) return fail(io_failure("service table unreadable", ec.value()));
  std::sort(lowers.begin(), lowers.end());
  std::vector<ServiceEntry> out;
  for (const auto& lower : lowers) {
    auto read = read_entry(lower);
    if (!read) return fail(std::move(read).error());
    if (!read->has_value()) continue;
    Entry e = std::move(**read);
    if (settle(e)) {
      auto written = write_entry(e);
      if (!written) return fail(std::move(written).error());
    }
    out.push_back(ServiceEntry{e.config.service_name, e.config.display_name, status_of(e)});
  }
  return out;
}

Status<ScmError> start_service(std::string_view service_name) {
  auto lock = TableLock::acquire();
  if (!lock) return fail(std::move(lock).error());
  auto loaded = load_settled(service_name);
  if (!loaded) return fail(std::move(loaded).error());
  Entry e = std::move(*loaded);
  if (e.config.start_type == kServiceDisabled) return fail(ScmError::of(kErrorServiceDisabled));
  if (e.status.current_state != kServiceStopped) return fail(ScmError::of(kErrorServiceAlreadyRunning));

  auto environment = service_environment(e.config.service_name);
  if (!environment) return fail(std::move(environment).error());
  std::vector<std::string> argv_strings;
  argv_strings.push_back(e.config.binary_path);
  argv_strings.insert(argv_strings.end(), e.config.arguments.begin(), e.config.arguments.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(*environment);

  const std::string lower = ascii_lowercase(e.config.service_name);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd output(::open(output_path(lower).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!null_in.ok() || !output.ok()) return fail(io_failure("service start failed", errno));
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(io_failure("service start failed", errno));
  Fd status_read(status_pipe[0]);
  Fd status_write(status_pipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return fail(io_failure("service start failed", errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    posix::begin_own_session_child();
    ::dup2(null_in.get(), 0);
    ::dup2(output.get(), 1);
    ::dup2(output.get(), 2);
    if (::chdir("/") != 0) {
      // Not fatal: the program still runs where the caller was.
    }
    ::execve(argv[0], argv.data(), envp.data());
    const int err = errno;
    (void)!::write(status_write.get(), &err, sizeof err);
    ::_exit(127);
  }
  status_write.reset();
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(ScmError::of(exec_error_code(exec_errno)));
  }
  {
    std::lock_guard children_lock(children_mutex());
    children().push_back(pid);
  }
  e.status = ServiceStatus{};
  e.status.service_type = e.config.service_type;
  e.status.current_state = kServiceStartPending;
  e.pid = static_cast<std::uint32_t>(pid);
  auto info = posix::read_proc_stat(e.pid);
  e.process_start = info ? info->start_ticks : 0;
  return write_entry(e);
}

namespace {

bool control_allowed(std::uint32_t control) {
  return (control >= kServiceControlStop && control <= kServiceControlInterrogate) ||
         (control >= kServiceControlParamChange && control <= 10) || (control >= 128 && control <= 255);
}

// The accepted-control bit a control needs; 0 for those always delivered.
std::uint32_t required_accept_bit(std::uint32_t control) {
  switch (control) {
    case kServiceControlStop: return kServiceAcceptStop;
    case kServiceControlPause: case kServiceControlContinue: return kServiceAcceptPauseContinue;
    case kServiceControlParamChange: return kServiceAcceptParamChange;
    case 7: case 8: case 9: case 10: return 0x10;  // NETBIND*
    default: return 0;
  }
}

Result<std::uint32_t, ScmError> send_control(std::string_view lower, std::uint32_t control) {
  sockaddr_un address{};
  if (!fill_socket_address(socket_path(lower), address)) {
    return fail(ScmError::of(kErrorServiceCannotAcceptCtrl));
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fail(io_failure("service control failed", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(ScmError::of(kErrorServiceCannotAcceptCtrl));
  }
  unsigned char request[4];
  put_u32(request, control);
  if (::send(fd.get(), request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
    return fail(ScmError::of(kErrorServiceCannotAcceptCtrl));
  }
  unsigned char reply[4];
  if (!read_exact(fd.get(), reply, sizeof reply, kControlReplyTimeoutMs)) {
    return fail(ScmError::of(kErrorServiceRequestTimeout));
  }
  return get_u32(reply);
}

}  // namespace

Result<ServiceStatusProcess, ScmError> control_service(std::string_view service_name, std::uint32_t control) {
  Entry e;
  {
    auto lock = TableLock::acquire();
    if (!lock) return fail(std::move(lock).error());
    auto loaded = load_settled(service_name);
    if (!loaded) return fail(std::move(loaded).error());
    e = std::move(*loaded);
  }
  if (!control_allowed(control)) return fail(ScmError::of(kErrorInvalidParameter));
  const std::uint32_t state = e.status.current_state;
  if (state == kServiceStopped) return fail(ScmError::of(kErrorServiceNotActive));
  if (state == kServiceStartPending || state == kServiceStopPending) {
    return fail(ScmError::of(kErrorServiceCannotAcceptCtrl));
  }
  const std::uint32_t bit = required_accept_bit(control);
  if (bit != 0 && (e.status.controls_accepted & bit) == 0) {
    return fail(ScmError::of(kErrorInvalidServiceControl));
  }
  if (control == kServiceControlStop) {
    if (::kill(static_cast<pid_t>(e.pid), SIGTERM) != 0) {
      if (errno == EPERM) return fail(ScmError::of(kErrorAccessDenied));
      return fail(ScmError::of(kErrorServiceNotActive));
    }
  } else {
    auto answer = send_control(ascii_lowercase(e.config.service_name), control);
    if (!answer) return fail(std::move(answer).error());
    if (*answer != kNoError) return fail(ScmError::of(*answer));
  }
  return query_service_status(service_name);
}

// ================================================================== environment

std::vector<std::string> system_environment() {
  std::vector<std::string> env;
  const auto path = get_env("PATH");
  env.push_back("PATH=" + (path && !path->empty() ? *path
                                                  : std::string("/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")));
  // As Windows gives every service: ProgramData and the Windows directory,
  // as Windows writes them.
  if (auto program_data = drives::drive_path_of(program_data_directory())) {
    env.push_back("ProgramData=" + *program_data);
    env.push_back("ALLUSERSPROFILE=" + *program_data);
  }
  if (auto root = drives::drive_path_of(windows_directory())) env.push_back("SystemRoot=" + *root);
  if (auto name = computer_name()) env.push_back("COMPUTERNAME=" + *name);
  return child_environment(std::move(env));
}

}  // namespace ostrel::platform::service_control
