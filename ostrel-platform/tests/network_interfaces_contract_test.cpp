// The interface table as both hosts give it, in the Linux and the Windows
// test programs. The stand-in's reader of /proc/net/dev is in
// network_interfaces_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ostrel/platform/network_interfaces.hpp"

namespace ostrel::platform {
namespace {

TEST(NetworkInterfacesContract, TableHasTheLoopback) {
#if !defined(_WIN32)
  if (!std::filesystem::exists("/sys/class/net/lo")) GTEST_SKIP() << "no loopback interface";
#endif
  auto rows = read_interface_table();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  const InterfaceRow* loopback = nullptr;
  std::set<std::uint32_t> indexes;
  for (const InterfaceRow& row : *rows) {
    SCOPED_TRACE(row.index);
    EXPECT_FALSE(row.name.empty());
    EXPECT_TRUE(indexes.insert(row.index).second) << "one row per interface";
    if (row.type == kInterfaceTypeLoopback && loopback == nullptr) loopback = &row;
  }
  ASSERT_NE(loopback, nullptr);
  EXPECT_GT(loopback->index, 0u);
}

}  // namespace
}  // namespace ostrel::platform
