// The network enumeration as both hosts give it, in the Linux and the
// Windows test programs. The stand-in's provider table (containers, shares,
// a slow network) is in network_resources_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ostrel/platform/network_resources.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::network_resources {
namespace {

using ostrel::platform::testing::under_wine;

// True when `p` lies inside `buffer`'s bytes.
bool inside(const void* p, const std::vector<std::uint64_t>& buffer) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const auto* at = static_cast<const std::uint8_t*>(p);
  return at >= bytes && at < bytes + buffer.size() * sizeof(std::uint64_t);
}

TEST(NetworkResourcesContract, NoNetworkIsErrorNoNetwork) {
#if defined(_WIN32)
  if (!under_wine()) GTEST_SKIP() << "a Windows machine may be on a network";
#endif
  ostrel::testing::ScopedHostRoot host;  // no provider table: no network
  for (const std::uint32_t scope : {kResourceGlobalNet, kResourceConnected}) {
    SCOPED_TRACE(scope);
    Enumeration e;
    EXPECT_EQ(wnet_open_enum(scope, kResourceTypeDisk, kResourceUsageAll, nullptr, e), kErrorNoNetwork);
    EXPECT_FALSE(e.valid());
  }
}

TEST(NetworkResourcesContract, AnEnumerationNotOpenIsAnInvalidHandle) {
  Enumeration e;
  std::vector<std::uint64_t> buffer(64);
  std::uint32_t count = kEnumAll;
  std::uint32_t size = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
  EXPECT_EQ(wnet_enum_resource(e, count, buffer.data(), size), kErrorInvalidHandle);
  EXPECT_EQ(wnet_close_enum(e), kErrorInvalidHandle);
}

// The top level of the network: records whose strings lie in the caller's
// buffer, a buffer too small for one record answered with the size needed,
// the end as no more items; closed once, the enumeration is gone.
TEST(NetworkResourcesContract, TopLevelRecordsPointIntoTheBuffer) {
  if (under_wine()) GTEST_SKIP() << "Wine 8 has no network provider: WNetOpenEnumW gives ERROR_NO_NETWORK";
  ostrel::testing::ScopedHostRoot host;
#if !defined(_WIN32)
  set_provider_table({{kDisplayTypeNetwork, kResourceUsageContainer, "", "Microsoft Windows Network", ""},
                      {kDisplayTypeDomain, kResourceUsageContainer, "Microsoft Windows Network", "WORKGROUP", ""}});
#endif
  Enumeration e;
  const Win32Error opened = wnet_open_enum(kResourceGlobalNet, kResourceTypeAny, kResourceUsageAll, nullptr, e);
  if (opened == kErrorNoNetwork) GTEST_SKIP() << "this machine is on no network";
  ASSERT_EQ(opened, kNoError);
  ASSERT_TRUE(e.valid());

  std::vector<std::uint64_t> tiny(2);
  std::uint32_t count = kEnumAll;
  std::uint32_t size = static_cast<std::uint32_t>(tiny.size() * sizeof(std::uint64_t));
  ASSERT_EQ(wnet_enum_resource(e, count, tiny.data(), size), kErrorMoreData);
  EXPECT_GT(size, sizeof(NetResourceW));

  std::size_t records = 0;
  Win32Error rc = kNoError;
  for (int calls = 0; calls < 100 && rc == kNoError; ++calls) {
    std::vector<std::uint64_t> buffer(16384 / sizeof(std::uint64_t));
    count = kEnumAll;
    size = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
    rc = wnet_enum_resource(e, count, buffer.data(), size);
    if (rc != kNoError) break;
    EXPECT_GT(count, 0u);
    const auto* listed = reinterpret_cast<const NetResourceW*>(buffer.data());
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_NE(listed[i].lpRemoteName, nullptr);
      EXPECT_TRUE(inside(listed[i].lpRemoteName, buffer));
      if (listed[i].lpProvider != nullptr) {
        EXPECT_TRUE(inside(listed[i].lpProvider, buffer));
      }
    }
    records += count;
  }
  EXPECT_EQ(rc, kErrorNoMoreItems);
  EXPECT_GT(records, 0u);
  EXPECT_EQ(wnet_close_enum(e), kNoError);
  EXPECT_FALSE(e.valid());
  EXPECT_EQ(wnet_close_enum(e), kErrorInvalidHandle);
}

}  // namespace
}  // namespace ostrel::platform::network_resources
