#include "ostrel/platform/network_interfaces.hpp"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

constexpr const char* kHeading =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

TEST(NetworkInterfaces, ParsesProcNetDev) {
  const std::string text = std::string(kHeading) +
                           "    lo: 1522727    7226    0    0    0     0          0         0  1522727    7226    0    0    0     0       0          0\n"
                           "  eth0:18446744073709551615 3095 1 2 0 0 0 0   245402    2978    3    4    0     0       0          0\n";
  auto rows = parse_proc_net_dev(text);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, u"lo");
  EXPECT_EQ((*rows)[0].alias, u"lo");
  EXPECT_EQ((*rows)[0].in_octets, 1522727u);
  EXPECT_EQ((*rows)[0].out_ucast_packets, 7226u);
  const InterfaceRow& eth = (*rows)[1];
  EXPECT_EQ(eth.name, u"eth0");
  EXPECT_EQ(eth.in_octets, 18446744073709551615ULL);
  EXPECT_EQ(eth.in_ucast_packets, 3095u);
  EXPECT_EQ(eth.in_errors, 1u);
  EXPECT_EQ(eth.in_discards, 2u);
  EXPECT_EQ(eth.out_octets, 245402u);
  EXPECT_EQ(eth.out_ucast_packets, 2978u);
  EXPECT_EQ(eth.out_errors, 3u);
  EXPECT_EQ(eth.out_discards, 4u);
}

TEST(NetworkInterfaces, MalformedTablesFailWhole) {
  const char* bad_lines[] = {
      "eth0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",       // no colon
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",         // 15 counters
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17\n",   // 17 counters
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 -16\n",     // negative
      "eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x\n",       // not a number
      "eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",  // above 64 bits
      ": 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",          // no name
  };
  for (const char* line : bad_lines) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_proc_net_dev(std::string(kHeading) + line).ok());
  }
  auto empty = parse_proc_net_dev(kHeading);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace ostrel::platform
