// Named mutexes shared by every process of the machine (CreateMutexW with a
// security descriptor, WaitForSingleObject, ReleaseMutex, CloseHandle).
//
// A mutex is owned by a thread, not by a handle or a process: the thread that
// acquired it must release it, it may acquire it again (each acquisition
// needs its own release), and a thread that ends while it owns the mutex
// abandons it. The next wait then reports kAbandoned and owns the mutex.
// Closing a handle never releases the mutex. A NamedMutex may be used by any
// thread; ownership goes with the thread that waited.
//
// Linux stand-in: one file per name under "<host root>/kernel/mutexes"
// ("Global\" names in "global", "Local\" and bare names in a folder of the
// caller's session, so that two sessions never share one), holding a
// process-shared robust recursive pthread mutex in a shared mapping. The kernel marks a robust mutex whose owner thread ended
// (the process crashed or was killed included), which is the abandonment. A
// mapping is kept for the life of the process once made, because a robust
// mutex must stay mapped while any thread of the process may own it. The
// descriptor is applied to the file when the call creates it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// Win32 errors of these calls.
inline constexpr std::uint32_t kMutexErrorAccessDenied = 5;
inline constexpr std::uint32_t kMutexErrorInvalidParameter = 87;
inline constexpr std::uint32_t kMutexErrorInvalidName = 123;
inline constexpr std::uint32_t kMutexErrorNotOwner = 288;

// The longest name accepted, in bytes (MAX_PATH).
inline constexpr std::size_t kMaxMutexNameBytes = 260;

// What one wait ended with (WAIT_OBJECT_0, WAIT_ABANDONED, WAIT_TIMEOUT,
// WAIT_FAILED). The first two leave the calling thread owning the mutex.
enum class MutexWait : std::uint8_t { kAcquired, kAbandoned, kTimedOut, kFailed };

class NamedMutex {
 public:
  // CreateMutexW without initial ownership and with a handle that children
  // do not inherit. The security descriptor (SDDL) is applied when the mutex
  // is created by this call; an existing mutex of that name is opened and
  // `sddl` plays no part. Errors are Win32 codes: an empty name, a name over
  // kMaxMutexNameBytes or one with "\" after its namespace prefix
  // (kMutexErrorInvalidName), a descriptor that does not convert
  // (kMutexErrorInvalidParameter), no access to the object
  // (kMutexErrorAccessDenied).
  [[nodiscard]] static Result<NamedMutex, std::uint32_t> create(std::string_view name, std::string_view sddl);
  // CreateMutexW with initial ownership: the calling thread owns the mutex
  // when this call created it; an existing one is opened, not owned.
  [[nodiscard]] static Result<NamedMutex, std::uint32_t> create_owned(std::string_view name, std::string_view sddl);
  // GetLastError() == ERROR_ALREADY_EXISTS after the creating call: another
  // handle to the object was open (in any process). The object lives while
  // a handle is open; its file here outlives it and does not count.
  bool already_existed() const;

  NamedMutex();
  ~NamedMutex();  // CloseHandle
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  bool valid() const { return state_ != nullptr; }

  // WaitForSingleObject on the calling thread for at most `timeout`; zero
  // tests once without waiting.
  MutexWait wait(std::chrono::milliseconds timeout);
  // ReleaseMutex: kMutexErrorNotOwner unless the calling thread owns it.
  [[nodiscard]] Status<std::uint32_t> release();
  // CloseHandle; idempotent.
  void close();

  struct State;

 private:
  explicit NamedMutex(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::platform
