#include "ostrel/platform/named_mutex.hpp"

namespace ostrel::platform {

// CreateMutexW(bInitialOwner) takes ownership only of a mutex it creates;
// the first wait on a new, unowned mutex is the same step.
Result<NamedMutex, std::uint32_t> NamedMutex::create_owned(std::string_view name, std::string_view sddl) {
  auto mutex = create(name, sddl);
  if (!mutex) return mutex;
  if (!mutex->already_existed()) {
    const MutexWait taken = mutex->wait(std::chrono::milliseconds(0));
    if (taken != MutexWait::kAcquired && taken != MutexWait::kAbandoned) return fail(kMutexErrorInvalidParameter);
  }
  return mutex;
}

}  // namespace ostrel::platform
