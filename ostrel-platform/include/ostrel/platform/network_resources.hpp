// Network resource enumeration (mpr.dll): WNetOpenEnumW, WNetEnumResourceW
// and WNetCloseEnum, with NETRESOURCEW records written into the caller's
// buffer as Windows writes them (fixed records first, their strings packed
// behind them, the pointers pointing into that buffer). Errors are Win32
// error codes. An enumeration belongs to one thread at a time.
//
// Stand-in model: the provider table "<host root>/network-shares" holds the
// whole network, one line per resource, fields separated by tabs:
//
//   <display type> <usage> <container> <remote name> [<folder>]
//
// display type: generic, domain, server, share, network (a provider);
// usage: connectable, container, or both joined by "+"; container: the
// remote name of the container that lists the resource, or "-" for the top
// level; folder (shares): the folder that holds the share's files, relative
// to the host root. A line "delay <milliseconds>" makes every
// WNetEnumResourceW call wait that long first (a slow network); lines that
// begin with "#" and empty lines are skipped, other lines that cannot be read
// too. Without the file there is no network: WNetOpenEnumW gives
// ERROR_NO_NETWORK. Shares with a folder are reachable as "\\server\share\"
// through every call of drive_files.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::platform::network_resources {

using Win32Error = std::uint32_t;
inline constexpr Win32Error kNoError = 0;
inline constexpr Win32Error kErrorInvalidHandle = 6;
inline constexpr Win32Error kErrorInvalidParameter = 87;
inline constexpr Win32Error kErrorMoreData = 234;
inline constexpr Win32Error kErrorNoMoreItems = 259;
inline constexpr Win32Error kErrorBadNetName = 67;
inline constexpr Win32Error kErrorNotContainer = 1207;
inline constexpr Win32Error kErrorNoNetwork = 1222;

// dwScope.
inline constexpr std::uint32_t kResourceConnected = 1;
inline constexpr std::uint32_t kResourceGlobalNet = 2;
// dwType.
inline constexpr std::uint32_t kResourceTypeAny = 0;
inline constexpr std::uint32_t kResourceTypeDisk = 1;
// dwUsage.
inline constexpr std::uint32_t kResourceUsageConnectable = 0x1;
inline constexpr std::uint32_t kResourceUsageContainer = 0x2;
inline constexpr std::uint32_t kResourceUsageAll = 0x13;
// dwDisplayType.
inline constexpr std::uint32_t kDisplayTypeGeneric = 0;
inline constexpr std::uint32_t kDisplayTypeDomain = 1;
inline constexpr std::uint32_t kDisplayTypeServer = 2;
inline constexpr std::uint32_t kDisplayTypeShare = 3;
inline constexpr std::uint32_t kDisplayTypeNetwork = 6;

inline constexpr std::uint32_t kEnumAll = 0xFFFFFFFF;

// NETRESOURCEW as the 64-bit ABI lays it out.
struct NetResourceW {
  std::uint32_t dwScope;
  std::uint32_t dwType;
  std::uint32_t dwDisplayType;
  std::uint32_t dwUsage;
  char16_t* lpLocalName;
  char16_t* lpRemoteName;
  char16_t* lpComment;
  char16_t* lpProvider;
};
static_assert(sizeof(NetResourceW) == 48);

// An open enumeration (HANDLE of WNetOpenEnumW). Move-only; dropping it is
// WNetCloseEnum.
class Enumeration {
 public:
  Enumeration();
  ~Enumeration();
  Enumeration(Enumeration&&) noexcept;
  Enumeration& operator=(Enumeration&&) noexcept;
  Enumeration(const Enumeration&) = delete;
  Enumeration& operator=(const Enumeration&) = delete;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend struct EnumerationAccess;
  std::unique_ptr<State> state_;
};

// WNetOpenEnumW. `container` is null for the top level, else a record an
// earlier enumeration returned (its lpRemoteName is what counts). A
// container the network does not hold gives kErrorBadNetName, a resource
// that is no container kErrorNotContainer.
Win32Error wnet_open_enum(std::uint32_t scope, std::uint32_t type, std::uint32_t usage,
                          const NetResourceW* container, Enumeration& out);

// WNetEnumResourceW: as many of the next records as `count` asks for and
// `buffer_size` bytes hold. `count` comes back as the number written; when
// not even one fits, kErrorMoreData with `buffer_size` set to the bytes the
// next record needs; kErrorNoMoreItems at the end.
Win32Error wnet_enum_resource(Enumeration& enumeration, std::uint32_t& count, void* buffer,
                              std::uint32_t& buffer_size);

// WNetCloseEnum.
Win32Error wnet_close_enum(Enumeration& enumeration);

// The stand-in's provider table (tests and set-up).
struct Resource {
  std::uint32_t display_type = kDisplayTypeShare;
  std::uint32_t usage = kResourceUsageConnectable;
  std::string container;    // remote name of the listing container; empty: top level
  std::string remote_name;  // UTF-8
  std::filesystem::path folder;  // shares: relative to the host root
};
std::filesystem::path provider_table_file();  // <host root>/network-shares
void set_provider_table(const std::vector<Resource>& resources, std::uint32_t delay_ms = 0);

}  // namespace ostrel::platform::network_resources
