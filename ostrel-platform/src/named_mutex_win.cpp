// Named mutexes on Win32: CreateMutexW with the caller's descriptor; the
// kernel keeps the ownership and abandonment rules.
#include "ostrel/platform/named_mutex.hpp"

#include <windows.h>

#include <sddl.h>

#include "fault_points.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";
constexpr std::chrono::milliseconds kInfinite{0xFFFFFFFFu};

// The host layer's rules for a name, the same on both hosts.
bool usable_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMutexNameBytes) return false;
  std::string_view rest = name;
  if (rest.substr(0, kGlobalPrefix.size()) == kGlobalPrefix) {
    rest.remove_prefix(kGlobalPrefix.size());
  } else if (rest.substr(0, kLocalPrefix.size()) == kLocalPrefix) {
    rest.remove_prefix(kLocalPrefix.size());
  }
  return !rest.empty() && rest.find('\\') == std::string_view::npos;
}

}  // namespace

struct NamedMutex::State {
  win32::UniqueHandle handle;
  bool existed = false;
};

Result<NamedMutex, std::uint32_t> NamedMutex::create(std::string_view name, std::string_view sddl) {
  if (auto code = faults::take("CreateMutexW")) return fail(*code);
  if (!usable_name(name)) return fail(kMutexErrorInvalidName);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(win32::wide(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return fail(kMutexErrorInvalidParameter);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  ::SetLastError(ERROR_SUCCESS);
  HANDLE handle = ::CreateMutexW(&attributes, FALSE, win32::wide(name).c_str());
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (handle == nullptr) return fail(static_cast<std::uint32_t>(error));
  auto state = std::make_shared<State>();
  state->handle.reset(handle);
  state->existed = error == ERROR_ALREADY_EXISTS;
  return NamedMutex(std::move(state));
}

bool NamedMutex::already_existed() const { return state_ && state_->existed; }

NamedMutex::NamedMutex() = default;
NamedMutex::~NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;

MutexWait NamedMutex::wait(std::chrono::milliseconds timeout) {
  if (!state_) return MutexWait::kFailed;
  if (faults::take("WaitForSingleObject")) return MutexWait::kFailed;
  DWORD ms = 0;
  if (timeout >= kInfinite) {
    ms = INFINITE;
  } else if (timeout > std::chrono::milliseconds::zero()) {
    ms = static_cast<DWORD>(timeout.count());
  }
  switch (::WaitForSingleObject(state_->handle.get(), ms)) {
    case WAIT_OBJECT_0: return MutexWait::kAcquired;
    case WAIT_ABANDONED: return MutexWait::kAbandoned;
    case WAIT_TIMEOUT: return MutexWait::kTimedOut;
    default: return MutexWait::kFailed;
  }
}

Status<std::uint32_t> NamedMutex::release() {
  if (!state_) return fail(kMutexErrorInvalidParameter);
  if (!::ReleaseMutex(state_->handle.get())) return fail(static_cast<std::uint32_t>(::GetLastError()));
  return {};
}

void NamedMutex::close() { state_.reset(); }

}  // namespace ostrel::platform
