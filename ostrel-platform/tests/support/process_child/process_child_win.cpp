// Child program for the process facility's tests in the Windows build: the
// modes of process_child.cpp that mean the same on Windows.
//   exit CODE            ends through platform::exit_process (decimal or 0x hex)
//   spew N               writes N bytes to stdout and N to stderr, exits 0
//   touch PATH           creates PATH, exits 0
//   sleep MS             sleeps, exits 0
//   cat                  copies stdin to stdout
//   close-output MS [HANDLE]  writes "closing\n" to stdout, closes stdout,
//                        stderr and HANDLE (a value), then sleeps MS, exits 0
//   pipe-client NAME TEXT  opens the named pipe NAME, writes TEXT, prints
//                        what comes back until the server closes; exits
//                        10 + the open error when the pipe cannot be opened
//   hold-mutex NAME PATH THEN  acquires the named mutex NAME, creates PATH,
//                        then ends without releasing it ("exit") or sleeps
//                        until killed ("sleep")
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/named_pipe.hpp"
#include "ostrel/platform/process.hpp"

namespace {

void write_all(DWORD which, const char* data, std::size_t size) {
  HANDLE out = ::GetStdHandle(which);
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(out, data, static_cast<DWORD>(size), &n, nullptr) || n == 0) ::ExitProcess(3);
    data += n;
    size -= n;
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  namespace pf = ostrel::platform;
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "exit" && argc == 3) pf::exit_process(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  if (mode == "spew" && argc == 3) {
    long left = std::strtol(argv[2], nullptr, 10);
    const std::string out(1000, 'o');
    const std::string err(1000, 'e');
    while (left > 0) {
      const auto n = static_cast<std::size_t>(left < 1000 ? left : 1000);
      write_all(STD_OUTPUT_HANDLE, out.data(), n);
      write_all(STD_ERROR_HANDLE, err.data(), n);
      left -= static_cast<long>(n);
    }
    return 0;
  }
  if (mode == "touch" && argc == 3) return pf::create_or_truncate_file(argv[2]).ok() ? 0 : 3;
  if (mode == "sleep" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == "close-output" && (argc == 3 || argc == 4)) {
    write_all(STD_OUTPUT_HANDLE, "closing\n", 8);
    ::CloseHandle(::GetStdHandle(STD_OUTPUT_HANDLE));
    ::CloseHandle(::GetStdHandle(STD_ERROR_HANDLE));
    if (argc == 4) {
      ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[3], nullptr, 0))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == "cat") {
    char buffer[8192];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) || n == 0) {
        const DWORD error = ::GetLastError();
        return n == 0 && (error == ERROR_BROKEN_PIPE || error == ERROR_SUCCESS) ? 0 : 3;
      }
      write_all(STD_OUTPUT_HANDLE, buffer, n);
    }
  }
  if (mode == "pipe-client" && argc == 4) {
    namespace np = pf::named_pipe;
    auto pipe = np::open_pipe(argv[2]);
    if (!pipe.ok()) return static_cast<int>(10 + pipe.error());
    if (!pipe->write(argv[3]).ok()) return 5;
    std::string reply;
    char buffer[256];
    for (;;) {
      auto n = pipe->read(buffer, sizeof buffer);
      if (!n.ok() || *n == 0) break;
      reply.append(buffer, *n);
    }
    write_all(STD_OUTPUT_HANDLE, reply.data(), reply.size());
    return 0;
  }
  if (mode == "hold-mutex" && argc == 5) {
    auto mutex = pf::NamedMutex::create(argv[2], "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)");
    if (!mutex.ok()) return 3;
    if (mutex->wait(std::chrono::milliseconds(5000)) != pf::MutexWait::kAcquired) return 4;
    if (!pf::create_or_truncate_file(argv[3]).ok()) return 5;
    if (std::strcmp(argv[4], "exit") == 0) pf::exit_process(0);
    sleep_forever();
  }
  return 2;
}
