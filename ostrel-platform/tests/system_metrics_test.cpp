#include "ostrel/platform/system_metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

using ostrel::testing::ScopedHostRoot;

std::u16string name_in(const std::vector<char16_t>& buffer, std::uint32_t size) {
  return std::u16string(buffer.data(), size);
}

TEST(SystemMetricsHostName, BufferContract) {
  ScopedHostRoot host;
  ASSERT_TRUE(system_metrics_seed::set_computer_name("WS-0042").ok());

  // Fits: the name, a NUL after it, size without the NUL.
  std::vector<char16_t> buffer(8, u'x');
  std::uint32_t size = 8;
  ASSERT_EQ(physical_dns_host_name(buffer, size), kErrorSuccess);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(name_in(buffer, size), u"WS-0042");
  EXPECT_EQ(buffer[7], u'\0');

  // Exactly one unit short for the NUL: more data, needed size counts the
  // NUL, the buffer untouched.
  std::vector<char16_t> small(7, u'x');
  size = 7;
  ASSERT_EQ(physical_dns_host_name(small, size), kErrorMoreData);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small, std::vector<char16_t>(7, u'x'));

  // A size beyond the real buffer is refused rather than trusted.
  size = 9;
  EXPECT_EQ(physical_dns_host_name(buffer, size), kErrorInvalidParameter);
}

TEST(SystemMetricsHostName, LongNameNeedsMoreThan256Units) {
  ScopedHostRoot host;
  ASSERT_TRUE(system_metrics_seed::set_computer_name(std::string(300, 'h')).ok());
  std::vector<char16_t> buffer(256);
  std::uint32_t size = 256;
  ASSERT_EQ(physical_dns_host_name(buffer, size), kErrorMoreData);
  EXPECT_EQ(size, 301u);
}

TEST(SystemMetricsVersion, DefaultSettingAndMalformed) {
  ScopedHostRoot host;
  auto v = os_version_numbers();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->build, 22631u);

  ASSERT_TRUE(system_metrics_seed::set_kernel_version("6.3.9600").ok());
  v = os_version_numbers();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 6u);
  EXPECT_EQ(v->minor, 3u);
  EXPECT_EQ(v->build, 9600u);

  for (const char* bad : {"10.0", "10.0.x", "", "10..1", "10.0.1.2", "-1.0.0", "4294967296.0.0"}) {
    ASSERT_TRUE(system_metrics_seed::set_kernel_version(bad).ok());
    EXPECT_FALSE(os_version_numbers().ok()) << bad;
  }
}

}  // namespace
}  // namespace ostrel::platform
