// Local named pipes, byte mode, one instance at a time (CreateNamedPipeW,
// ConnectNamedPipe, DisconnectNamedPipe, CreateFileW on "\\.\pipe\<name>",
// ReadFile, WriteFile, FlushFileBuffers, GetNamedPipeServerProcessId,
// GetNamedPipeClientProcessId). A server or connection belongs to one thread
// at a time.
//
// Stand-in: "\\.\pipe\<name>" is the Unix domain socket "<host root>/pipes/
// <name>" in a folder owned by SYSTEM (the system uid, security.hpp) with
// mode 0700, which both ends refuse to use when it is anything else (a link,
// another owner, wider access). The server's security descriptor admits a
// client only when the client's recorded token (tokens.hpp, found through
// SO_PEERCRED) names a SID that an allow entry grants; a refused client is
// dropped before the server sees it. Each end learns the other's process id
// through SO_PEERCRED. While the one instance serves a client, other clients
// get kErrorPipeBusy; when no instance exists, kErrorFileNotFound. Reads and
// writes may carry a deadline (overlapped I/O with a wait, on Windows).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::named_pipe {

// Win32 errors of these calls.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorSemTimeout = 121;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorPipeBusy = 231;
inline constexpr std::uint32_t kErrorOperationAborted = 995;

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// One connected end. Closing (or destroying) it disconnects.
class PipeConnection {
 public:
  PipeConnection() = default;
  ~PipeConnection();
  PipeConnection(PipeConnection&& other) noexcept;
  PipeConnection& operator=(PipeConnection&& other) noexcept;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  bool valid() const { return handle_ >= 0; }
  // ReadFile: up to `size` bytes, at least one; 0 when the other end has
  // closed; kErrorSemTimeout once `deadline` passes.
  Result<std::size_t, std::uint32_t> read(char* buffer, std::size_t size, Deadline deadline = std::nullopt);
  // WriteFile: how many bytes went (possibly fewer than given);
  // kErrorBrokenPipe when the other end has closed.
  Result<std::size_t, std::uint32_t> write(std::string_view bytes, Deadline deadline = std::nullopt);
  // FlushFileBuffers: waits until the other end has read everything written
  // or has closed, or the deadline passes.
  Status<std::uint32_t> flush(Deadline deadline = std::nullopt);
  // The process id of the other end (GetNamedPipeServerProcessId on the
  // client end, GetNamedPipeClientProcessId on the server end).
  std::uint32_t peer_process_id() const { return peer_pid_; }
  // DisconnectNamedPipe / CloseHandle.
  void close();

 private:
  friend class PipeServer;
  friend Result<PipeConnection, std::uint32_t> open_pipe(std::string_view name);
  PipeConnection(std::intptr_t handle, std::uint32_t peer_pid) : handle_(handle), peer_pid_(peer_pid) {}
  // A HANDLE on Windows, a descriptor here; -1 for none.
  std::intptr_t handle_ = -1;
  std::uint32_t peer_pid_ = 0;
};

struct PipeServerOptions {
  // Who may connect, as an SDDL text of allow entries ("D:P(A;;GA;;;SY)").
  std::string sddl;
  // FILE_FLAG_FIRST_PIPE_INSTANCE: fail with kErrorAccessDenied when another
  // process already serves the name.
  bool first_instance = true;
  std::uint32_t buffer_size = 4096;
};

// One pipe instance; destroying it removes the name unless another server
// has taken it since.
class PipeServer {
 public:
  // CreateNamedPipeW(PIPE_ACCESS_DUPLEX, byte mode, blocking,
  // PIPE_REJECT_REMOTE_CLIENTS, 1 instance). kErrorInvalidName for a name
  // that is not one plain component, kErrorInvalidParameter for an SDDL text
  // that cannot be used.
  static Result<PipeServer, std::uint32_t> create(std::string_view name, const PipeServerOptions& options);

  PipeServer() = default;
  ~PipeServer();
  PipeServer(PipeServer&& other) noexcept;
  PipeServer& operator=(PipeServer&& other) noexcept;
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // ConnectNamedPipe: waits for a client that the descriptor admits. Once
  // one is connected the instance is busy until this server is destroyed.
  // With `stop`, returns kErrorOperationAborted within 100 ms of it being set.
  Result<PipeConnection, std::uint32_t> connect(const std::atomic<bool>* stop = nullptr);

  struct Impl;

 private:
  Impl* impl_ = nullptr;
};

// CreateFileW(GENERIC_READ | GENERIC_WRITE, no sharing, OPEN_EXISTING,
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION): the client end.
// kErrorFileNotFound when no instance exists, kErrorPipeBusy while the
// instance serves another client, kErrorAccessDenied when the pipe folder is
// not SYSTEM's own. Impersonation does not exist here, so the quality of
// service needs no stand-in.
Result<PipeConnection, std::uint32_t> open_pipe(std::string_view name);

}  // namespace ostrel::platform::named_pipe
