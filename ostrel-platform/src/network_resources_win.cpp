// The network enumeration is mpr.dll's own: the records Windows writes are
// already laid out as the header's NetResourceW, pointers into the caller's
// buffer included.
#include "ostrel/platform/network_resources.hpp"

#include <windows.h>

#include <winnetwk.h>

#include <cstddef>
#include <memory>
#include <utility>

namespace ostrel::platform::network_resources {

static_assert(sizeof(NetResourceW) == sizeof(NETRESOURCEW));
static_assert(offsetof(NetResourceW, dwUsage) == offsetof(NETRESOURCEW, dwUsage));
static_assert(offsetof(NetResourceW, lpLocalName) == offsetof(NETRESOURCEW, lpLocalName));
static_assert(offsetof(NetResourceW, lpRemoteName) == offsetof(NETRESOURCEW, lpRemoteName));
static_assert(offsetof(NetResourceW, lpComment) == offsetof(NETRESOURCEW, lpComment));
static_assert(offsetof(NetResourceW, lpProvider) == offsetof(NETRESOURCEW, lpProvider));
static_assert(kEnumAll == 0xFFFFFFFF && kResourceGlobalNet == RESOURCE_GLOBALNET &&
              kResourceConnected == RESOURCE_CONNECTED && kResourceUsageAll == RESOURCEUSAGE_ALL &&
              kErrorNoNetwork == ERROR_NO_NETWORK && kErrorNotContainer == ERROR_NOT_CONTAINER);

// The open enumeration's handle; WNetCloseEnum when it goes.
struct Enumeration::State {
  HANDLE handle = nullptr;
  explicit State(HANDLE h) : handle(h) {}
  ~State() {
    if (handle != nullptr) ::WNetCloseEnum(handle);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

struct EnumerationAccess {
  static Enumeration::State* of(Enumeration& e) { return e.state_.get(); }
  static void set(Enumeration& e, std::unique_ptr<Enumeration::State> s) { e.state_ = std::move(s); }
  static Enumeration::State* release(Enumeration& e) { return e.state_.release(); }
};

Enumeration::Enumeration() = default;
Enumeration::~Enumeration() = default;
Enumeration::Enumeration(Enumeration&&) noexcept = default;
Enumeration& Enumeration::operator=(Enumeration&&) noexcept = default;

Win32Error wnet_open_enum(std::uint32_t scope, std::uint32_t type, std::uint32_t usage,
                          const NetResourceW* container, Enumeration& out) {
  EnumerationAccess::set(out, nullptr);
  HANDLE handle = nullptr;
  // WNetOpenEnumW reads the container record and changes nothing in it.
  auto* record = const_cast<NETRESOURCEW*>(reinterpret_cast<const NETRESOURCEW*>(container));
  const DWORD rc = ::WNetOpenEnumW(scope, type, usage, record, &handle);
  if (rc != NO_ERROR) return rc;
  EnumerationAccess::set(out, std::make_unique<Enumeration::State>(handle));
  return kNoError;
}

Win32Error wnet_enum_resource(Enumeration& enumeration, std::uint32_t& count, void* buffer,
                              std::uint32_t& buffer_size) {
  Enumeration::State* state = EnumerationAccess::of(enumeration);
  if (state == nullptr) return kErrorInvalidHandle;
  DWORD entries = count;
  DWORD bytes = buffer_size;
  const DWORD rc = ::WNetEnumResourceW(state->handle, &entries, buffer, &bytes);
  if (rc == NO_ERROR) count = entries;
  if (rc == ERROR_NO_MORE_ITEMS) count = 0;
  if (rc == ERROR_MORE_DATA) buffer_size = bytes;
  return rc;
}

Win32Error wnet_close_enum(Enumeration& enumeration) {
  const std::unique_ptr<Enumeration::State> state(EnumerationAccess::release(enumeration));
  if (state == nullptr) return kErrorInvalidHandle;
  return ::WNetCloseEnum(std::exchange(state->handle, nullptr));
}

}  // namespace ostrel::platform::network_resources
