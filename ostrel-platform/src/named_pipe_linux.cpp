#include "ostrel/platform/named_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/tokens.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform::named_pipe {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSidEveryone = "S-1-1-0";
constexpr std::string_view kSidAuthenticatedUsers = "S-1-5-11";

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The pipe folder, opened without following links and checked to be
// SYSTEM's alone; created so when missing.
Result<posix::Fd, std::uint32_t> open_folder(bool create) {
  const auto path = host_root() / "pipes";
  const std::uint32_t system_uid = security_principals().system_uid;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) == 0) {
      if (::chown(path.c_str(), system_uid, static_cast<gid_t>(-1)) != 0 && ::geteuid() == 0) {
        return fail(kErrorAccessDenied);
      }
    }
  }
  posix::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.ok()) return fail(errno == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != system_uid || (st.st_mode & 077) != 0) {
    return fail(kErrorAccessDenied);
  }
  return dir;
}

// "/proc/self/fd/<dir>/<name>": short whatever the host root, and resolved
// through the folder that was checked.
bool socket_address(int dir_fd, std::string_view name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(name);
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::uint32_t peer_pid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return 0;
  return static_cast<std::uint32_t>(cred.pid);
}

int remaining_ms(const Deadline& deadline) {
  if (!deadline) return -1;
  // Rounded up: poll must not return before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 24 * 3600 * 1000));
}

// Waits for `events`; false once the deadline passes first.
Result<bool, std::uint32_t> wait_for(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail(kErrorBrokenPipe);
  }
}

bool admitted(const SecurityDescriptor& sd, std::uint32_t pid) {
  auto token = tokens::open_process_token(pid);
  if (!token) return false;
  const tokens::Token& t = token->token();
  for (const AccessAllowedEntry& e : sd.dacl) {
    if (e.rights == 0 || (e.flags & kAceInheritOnly) != 0) continue;
    if (e.sid == t.user_sid || e.sid == kSidEveryone || e.sid == kSidAuthenticatedUsers) return true;
    if (e.sid == kSidAdministrators && t.elevated) return true;
    if (e.sid == kSidUsers && t.user_sid != tokens::kLocalSystemSid) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- connection

PipeConnection::~PipeConnection() { close(); }

PipeConnection::PipeConnection(PipeConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), peer_pid_(std::exchange(other.peer_pid_, 0)) {}

PipeConnection& PipeConnection::operator=(PipeConnection&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    peer_pid_ = std::exchange(other.peer_pid_, 0);
  }
  return *this;
}

void PipeConnection::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Result<std::size_t, std::uint32_t> PipeConnection::read(char* buffer, std::size_t size, Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  for (;;) {
    auto ready = wait_for(static_cast<int>(handle_), POLLIN, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(kErrorSemTimeout);
    const ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(kErrorBrokenPipe);
  }
}

Result<std::size_t, std::uint32_t> PipeConnection::write(std::string_view bytes, Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  if (bytes.empty()) return std::size_t{0};
  for (;;) {
    auto ready = wait_for(static_cast<int>(handle_), POLLOUT, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(kErrorSemTimeout);
    const ssize_t n = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(kErrorBrokenPipe);
  }
}

Status<std::uint32_t> PipeConnection::flush(Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  // What was written stays charged to this end until the other end has read
  // it (or closed).
  for (;;) {
    int queued = 0;
    if (::ioctl(static_cast<int>(handle_), TIOCOUTQ, &queued) != 0 || queued <= 0) return {};
    pollfd p{static_cast<int>(handle_), 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return {};
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return fail(kErrorSemTimeout);
    std::this_thread::sleep_for(1ms);
  }
}

// ---------------------------------------------------------------- server

struct PipeServer::Impl {
  posix::Fd dir;
  posix::Fd listener;
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  SecurityDescriptor sd;

  ~Impl() {
    // The name goes with the instance, unless it is another server's by now.
    struct stat st {};
    if (dir.ok() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
        st.st_ino == inode) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
};

PipeServer::~PipeServer() { delete impl_; }

PipeServer::PipeServer(PipeServer&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Result<PipeServer, std::uint32_t> PipeServer::create(std::string_view name, const PipeServerOptions& options) {
  if (!valid_name(name)) return fail(kErrorInvalidName);
  auto sd = parse_sddl(options.sddl);
  if (!sd || !sd->has_dacl) return fail(kErrorInvalidParameter);
  auto dir = open_folder(true);
  if (!dir) return fail(dir.error());
  sockaddr_un address{};
  if (!socket_address(dir->get(), name, address)) return fail(kErrorInvalidName);

  const std::string entry(name);
  struct stat st {};
  if (::fstatat(dir->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(kErrorAccessDenied);
    posix::Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.ok()) return fail(kErrorAccessDenied);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      // Someone serves the name already.
      return fail(options.first_instance ? kErrorAccessDenied : kErrorPipeBusy);
    }
    // Nobody listens: what is left of an ended server.
    if (errno != ECONNREFUSED || ::unlinkat(dir->get(), entry.c_str(), 0) != 0) return fail(kErrorAccessDenied);
  }

  posix::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return fail(kErrorAccessDenied);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(errno == EADDRINUSE ? (options.first_instance ? kErrorAccessDenied : kErrorPipeBusy)
                                    : kErrorAccessDenied);
  }
  auto impl = std::make_unique<Impl>();
  impl->name = entry;
  if (::fstatat(dir->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    impl->device = st.st_dev;
    impl->inode = st.st_ino;
  }
  impl->dir = std::move(*dir);
  ::fchmodat(impl->dir.get(), entry.c_str(), 0600, 0);
  if (::listen(listener.get(), 8) != 0) return fail(kErrorAccessDenied);
  const int size = static_cast<int>(std::max<std::uint32_t>(options.buffer_size, 1024));
  ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  impl->listener = std::move(listener);
  impl->sd = std::move(*sd);
  PipeServer server;
  server.impl_ = impl.release();
  return server;
}

Result<PipeConnection, std::uint32_t> PipeServer::connect(const std::atomic<bool>* stop) {
  if (impl_ == nullptr || !impl_->listener.ok()) return fail(kErrorInvalidParameter);
  for (;;) {
    if (stop != nullptr && stop->load()) return fail(kErrorOperationAborted);
    pollfd p{impl_->listener.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, stop != nullptr ? 100 : -1);
    if (n < 0 && errno != EINTR) return fail(kErrorBrokenPipe);
    if (n <= 0) continue;
    const int fd = ::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    PipeConnection connection(fd, peer_pid(fd));
    if (!admitted(impl_->sd, connection.peer_process_id())) continue;  // dropped unseen
    // One instance: busy from now on.
    impl_->listener.reset();
    return connection;
  }
}

// ---------------------------------------------------------------- client

Result<PipeConnection, std::uint32_t> open_pipe(std::string_view name) {
  if (!valid_name(name)) return fail(kErrorInvalidName);
  auto dir = open_folder(false);
  if (!dir) return fail(dir.error());
  sockaddr_un address{};
  if (!socket_address(dir->get(), name, address)) return fail(kErrorInvalidName);
  posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fail(kErrorAccessDenied);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    switch (errno) {
      case ENOENT:
        return fail(kErrorFileNotFound);
      case ECONNREFUSED:
      case EAGAIN:
        return fail(kErrorPipeBusy);
      default:
        return fail(kErrorAccessDenied);
    }
  }
  const int raw = fd.get();
  const std::uint32_t pid = peer_pid(raw);
  PipeConnection connection(raw, pid);
  (void)fd.release();
  return connection;
}

}  // namespace ostrel::platform::named_pipe
