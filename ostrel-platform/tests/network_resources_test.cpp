#include "ostrel/platform/network_resources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::network_resources {
namespace {

struct Listed {
  std::vector<std::string> names;
  std::vector<NetResourceW> records;
};

// Every record of one container, through a buffer of `buffer_bytes`.
Win32Error list(const NetResourceW* container, std::uint32_t buffer_bytes, Listed& out,
                std::vector<std::vector<std::uint64_t>>& keep) {
  Enumeration e;
  if (auto rc = wnet_open_enum(kResourceGlobalNet, kResourceTypeDisk, kResourceUsageAll, container, e); rc != kNoError) {
    return rc;
  }
  for (;;) {
    keep.emplace_back(buffer_bytes / 8 + 1, 0);
    std::uint32_t count = kEnumAll;
    std::uint32_t size = buffer_bytes;
    const auto rc = wnet_enum_resource(e, count, keep.back().data(), size);
    if (rc == kErrorNoMoreItems) break;
    if (rc != kNoError) return rc;
    const auto* records = reinterpret_cast<const NetResourceW*>(keep.back().data());
    for (std::uint32_t i = 0; i < count; ++i) {
      out.records.push_back(records[i]);
      out.names.push_back(utf16::to_utf8_lossy(records[i].lpRemoteName));
    }
  }
  return wnet_close_enum(e);
}

TEST(NetworkResources, ContainersListTheirChildrenInTableOrder) {
  ostrel::testing::ScopedHostRoot host;
  std::vector<std::vector<std::uint64_t>> keep;
  Listed none;
  EXPECT_EQ(list(nullptr, 65536, none, keep), kErrorNoNetwork);

  set_provider_table({{kDisplayTypeNetwork, kResourceUsageContainer, "", "Microsoft Windows Network", ""},
                      {kDisplayTypeDomain, kResourceUsageContainer, "Microsoft Windows Network", "WORKGROUP", ""},
                      {kDisplayTypeServer, kResourceUsageContainer, "WORKGROUP", "\\\\files01", ""},
                      {kDisplayTypeShare, kResourceUsageConnectable, "\\\\files01", "\\\\files01\\Projects", "p"},
                      {kDisplayTypeShare, kResourceUsageConnectable, "\\\\files01", "\\\\files01\\Home", "h"}});
  Listed top;
  ASSERT_EQ(list(nullptr, 65536, top, keep), kNoError);
  ASSERT_EQ(top.names, std::vector<std::string>{"Microsoft Windows Network"});
  EXPECT_EQ(top.records[0].dwDisplayType, kDisplayTypeNetwork);
  Listed domain;
  ASSERT_EQ(list(&top.records[0], 65536, domain, keep), kNoError);
  Listed server;
  ASSERT_EQ(list(&domain.records[0], 65536, server, keep), kNoError);
  Listed shares;
  ASSERT_EQ(list(&server.records[0], 65536, shares, keep), kNoError);
  EXPECT_EQ(shares.names, (std::vector<std::string>{"\\\\files01\\Projects", "\\\\files01\\Home"}));
  EXPECT_EQ(shares.records[0].dwDisplayType, kDisplayTypeShare);
  EXPECT_EQ(shares.records[0].dwType, kResourceTypeDisk);
  Listed leaf;
  EXPECT_EQ(list(&shares.records[0], 65536, leaf, keep), kErrorNotContainer);

  // A buffer too small for one record asks for more, and the next call fits.
  Enumeration e;
  ASSERT_EQ(wnet_open_enum(kResourceGlobalNet, kResourceTypeDisk, kResourceUsageAll, &server.records[0], e), kNoError);
  std::vector<std::uint64_t> tiny(4);
  std::uint32_t count = kEnumAll;
  std::uint32_t size = 32;
  EXPECT_EQ(wnet_enum_resource(e, count, tiny.data(), size), kErrorMoreData);
  EXPECT_GT(size, 48u);
  std::vector<std::uint64_t> enough(size / 8 + 1);
  count = kEnumAll;
  EXPECT_EQ(wnet_enum_resource(e, count, enough.data(), size), kNoError);
  EXPECT_GE(count, 1u);
}

TEST(NetworkResources, AScriptedDelayHoldsEveryCall) {
  ostrel::testing::ScopedHostRoot host;
  set_provider_table({{kDisplayTypeShare, kResourceUsageConnectable, "", "\\\\s\\a", "a"}}, 200);
  Enumeration e;
  ASSERT_EQ(wnet_open_enum(kResourceGlobalNet, kResourceTypeDisk, kResourceUsageAll, nullptr, e), kNoError);
  std::vector<std::uint64_t> buffer(1024);
  std::uint32_t count = kEnumAll;
  std::uint32_t size = 8192;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wnet_enum_resource(e, count, buffer.data(), size), kNoError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace ostrel::platform::network_resources
