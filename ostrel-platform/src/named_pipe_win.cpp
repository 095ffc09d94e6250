// Local named pipes on Win32, overlapped so that reads, writes and the wait
// for a client keep their deadlines and stop flags.
#include "ostrel/platform/named_pipe.hpp"

#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <utility>

#include "win32.hpp"

namespace ostrel::platform::named_pipe {
namespace {

using win32::UniqueHandle;

// The host layer's rule for a pipe name, the same on both hosts.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20;
  });
}

std::wstring pipe_path(std::string_view name) { return L"\\\\.\\pipe\\" + win32::wide(name); }

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

DWORD remaining_ms(const Deadline& deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

// One overlapped call on `handle`, waited for until `deadline` (cancelled
// then); the bytes moved, or the Win32 error.
template <typename Start>
Result<std::size_t, std::uint32_t> overlapped(HANDLE handle, const Deadline& deadline, Start start) {
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return fail(static_cast<std::uint32_t>(::GetLastError()));
  OVERLAPPED io{};
  io.hEvent = event.get();
  DWORD moved = 0;
  if (!start(&io)) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_IO_PENDING) return fail(static_cast<std::uint32_t>(error));
    if (::WaitForSingleObject(event.get(), remaining_ms(deadline)) == WAIT_TIMEOUT) {
      ::CancelIoEx(handle, &io);
      // The call may have finished meanwhile: what it moved counts.
      if (!::GetOverlappedResult(handle, &io, &moved, TRUE)) {
        const DWORD after = ::GetLastError();
        return fail(static_cast<std::uint32_t>(after == ERROR_OPERATION_ABORTED ? kErrorSemTimeout : after));
      }
      return static_cast<std::size_t>(moved);
    }
  }
  if (!::GetOverlappedResult(handle, &io, &moved, TRUE)) return fail(static_cast<std::uint32_t>(::GetLastError()));
  return static_cast<std::size_t>(moved);
}

bool peer_gone(std::uint32_t error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA;
}

struct FlushCall {
  HANDLE pipe;
  BOOL done = FALSE;
  DWORD error = 0;
};

DWORD WINAPI flush_thread(void* argument) {
  auto* call = static_cast<FlushCall*>(argument);
  call->done = ::FlushFileBuffers(call->pipe);
  call->error = call->done ? 0 : ::GetLastError();
  return 0;
}

}  // namespace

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
  if (handle_ < 0) return;
  // On the server end this ends the client's connection (the server keeps
  // its own handle of the instance); on the client end it fails harmlessly.
  ::DisconnectNamedPipe(handle_of(handle_));
  ::CloseHandle(handle_of(handle_));
  handle_ = -1;
}

Result<std::size_t, std::uint32_t> PipeConnection::read(char* buffer, std::size_t size, Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  const HANDLE pipe = handle_of(handle_);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  auto n = overlapped(pipe, deadline, [&](OVERLAPPED* io) { return ::ReadFile(pipe, buffer, want, nullptr, io); });
  if (!n && peer_gone(n.error())) return std::size_t{0};
  return n;
}

Result<std::size_t, std::uint32_t> PipeConnection::write(std::string_view bytes, Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  const HANDLE pipe = handle_of(handle_);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  auto n = overlapped(pipe, deadline,
                      [&](OVERLAPPED* io) { return ::WriteFile(pipe, bytes.data(), want, nullptr, io); });
  if (!n && peer_gone(n.error())) return fail(kErrorBrokenPipe);
  return n;
}

Status<std::uint32_t> PipeConnection::flush(Deadline deadline) {
  if (handle_ < 0) return fail(kErrorInvalidParameter);
  // FlushFileBuffers has no overlapped form: it runs on a thread of its
  // own, cancelled when the deadline passes.
  FlushCall call{handle_of(handle_)};
  UniqueHandle thread(::CreateThread(nullptr, 0, flush_thread, &call, 0, nullptr));
  if (!thread.valid()) return fail(static_cast<std::uint32_t>(::GetLastError()));
  if (::WaitForSingleObject(thread.get(), remaining_ms(deadline)) == WAIT_TIMEOUT) {
    ::CancelSynchronousIo(thread.get());
    ::WaitForSingleObject(thread.get(), INFINITE);
    if (!call.done && call.error == ERROR_OPERATION_ABORTED) return fail(kErrorSemTimeout);
  }
  if (!call.done && !peer_gone(call.error)) return fail(static_cast<std::uint32_t>(call.error));
  return {};
}

struct PipeServer::Impl {
  UniqueHandle pipe;
  bool connected = false;
};

Result<PipeServer, std::uint32_t> PipeServer::create(std::string_view name, const PipeServerOptions& options) {
  if (!valid_name(name)) return fail(kErrorInvalidName);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::wide(options.sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return fail(kErrorInvalidParameter);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (options.first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE pipe = ::CreateNamedPipeW(pipe_path(name).c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                   options.buffer_size, options.buffer_size, 0, &attributes);
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) return fail(static_cast<std::uint32_t>(error));
  PipeServer server;
  server.impl_ = new Impl{UniqueHandle(pipe)};
  return server;
}

PipeServer::~PipeServer() { delete impl_; }

PipeServer::PipeServer(PipeServer&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Result<PipeConnection, std::uint32_t> PipeServer::connect(const std::atomic<bool>* stop) {
  if (impl_ == nullptr || !impl_->pipe.valid() || impl_->connected) return fail(kErrorInvalidParameter);
  const HANDLE pipe = impl_->pipe.get();
  UniqueHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return fail(static_cast<std::uint32_t>(::GetLastError()));
  OVERLAPPED io{};
  io.hEvent = event.get();
  if (!::ConnectNamedPipe(pipe, &io)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      for (;;) {
        if (::WaitForSingleObject(event.get(), stop != nullptr ? 100 : INFINITE) == WAIT_OBJECT_0) break;
        if (stop != nullptr && stop->load()) {
          ::CancelIoEx(pipe, &io);
          DWORD ignored = 0;
          if (!::GetOverlappedResult(pipe, &io, &ignored, TRUE)) return fail(kErrorOperationAborted);
          break;  // a client came just as the stop did
        }
      }
      DWORD ignored = 0;
      if (!::GetOverlappedResult(pipe, &io, &ignored, FALSE)) {
        return fail(static_cast<std::uint32_t>(::GetLastError()));
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      return fail(static_cast<std::uint32_t>(error));
    }
  }
  impl_->connected = true;
  ULONG client = 0;
  ::GetNamedPipeClientProcessId(pipe, &client);
  // The connection has a handle of its own; the server's keeps the instance
  // (and so the name) busy until the server goes.
  HANDLE own = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), pipe, ::GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return fail(static_cast<std::uint32_t>(::GetLastError()));
  }
  return PipeConnection(reinterpret_cast<std::intptr_t>(own), client);
}

Result<PipeConnection, std::uint32_t> open_pipe(std::string_view name) {
  if (!valid_name(name)) return fail(kErrorInvalidName);
  HANDLE pipe = ::CreateFileW(pipe_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return fail(static_cast<std::uint32_t>(::GetLastError()));
  ULONG server = 0;
  ::GetNamedPipeServerProcessId(pipe, &server);
  return PipeConnection(reinterpret_cast<std::intptr_t>(pipe), server);
}

}  // namespace ostrel::platform::named_pipe
