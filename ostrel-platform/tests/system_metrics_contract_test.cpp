// The machine figures as both hosts give them, in the Linux and the Windows
// test programs. The stand-in's settings are in system_metrics_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/system_metrics.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

// The computer-name buffer contract against the machine's own name: asked
// with no room, the size needed; one unit short of the NUL, the same and the
// buffer untouched; with room, the name and a NUL; a size beyond the buffer
// refused.
TEST(SystemMetricsContract, HostNameBufferContract) {
  testing::ScopedHostRoot host;  // no name setting: the machine's own
  std::uint32_t size = 0;
  ASSERT_EQ(physical_dns_host_name({}, size), kErrorMoreData);
  ASSERT_GT(size, 1u);
  const std::uint32_t needed = size;

  std::vector<char16_t> short_buffer(needed - 1, u'x');
  size = needed - 1;
  ASSERT_EQ(physical_dns_host_name(short_buffer, size), kErrorMoreData);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(short_buffer, std::vector<char16_t>(needed - 1, u'x'));

  std::vector<char16_t> buffer(needed + 4, u'x');
  size = needed;
  ASSERT_EQ(physical_dns_host_name(buffer, size), kErrorSuccess);
  ASSERT_EQ(size, needed - 1);
  EXPECT_EQ(buffer[size], u'\0');
  const std::u16string name(buffer.data(), size);
  EXPECT_EQ(name.find(u'.'), std::u16string::npos) << "the host name without its domain";
  auto full = computer_name();
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(utf16::to_utf8_lossy(name), full->substr(0, full->find('.')));

  size = static_cast<std::uint32_t>(buffer.size()) + 1;
  EXPECT_EQ(physical_dns_host_name(buffer, size), kErrorInvalidParameter);
}

TEST(SystemMetricsContract, KernelVersion) {
  testing::ScopedHostRoot host;  // no version setting
  auto v = os_version_numbers();
  ASSERT_TRUE(v.ok()) << v.error().message;
  // Windows 7 (Wine's default) and later.
  EXPECT_GE(v->major, 6u);
  EXPECT_GT(v->build, 0u);
}

TEST(SystemMetricsContract, ThisMachine) {
  EXPECT_GT(active_processor_count(), 0u);

  auto m = memory_status();
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_GT(m->total_physical, 0u);
  EXPECT_LE(m->available_physical, m->total_physical);
  EXPECT_LE(m->memory_load, 100u);

  auto first = system_times();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_GE(first->kernel, first->idle) << "kernel time includes idle time";
  auto second = system_times();
  ASSERT_TRUE(second.ok());
  EXPECT_GE(second->kernel + second->user, first->kernel + first->user);
}

}  // namespace
}  // namespace ostrel::platform
