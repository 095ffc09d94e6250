#include "update/update_versions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::service {
namespace {

TEST(UpdateVersions, GeneralOrderAgainstTheRunningVersion) {
  struct Case {
    std::string candidate;
    VersionOrder order;
  };
  const Case cases[] = {
      {"0.2.132", VersionOrder::kEqual},
      {"00.2.132", VersionOrder::kEqual},
      {"+0.2.132", VersionOrder::kEqual},
      {"0.2.133", VersionOrder::kNewer},
      {"0.3", VersionOrder::kNewer},
      {"1", VersionOrder::kNewer},
      {"0.2.132.0", VersionOrder::kNewer},
      {"0.2.132.1", VersionOrder::kNewer},
      {"0.2.131", VersionOrder::kOlder},
      {"0.2", VersionOrder::kOlder},
      {"0", VersionOrder::kOlder},
      {"0.2.132.", VersionOrder::kIncomparable},
      {"0..2", VersionOrder::kIncomparable},
      {"", VersionOrder::kIncomparable},
      {"0.2.-1", VersionOrder::kIncomparable},
      {"1.2.3-beta", VersionOrder::kIncomparable},
      {"18446744073709551616.0.0", VersionOrder::kIncomparable},
      {"0.2.+", VersionOrder::kIncomparable},
  };
  for (const Case& c : cases) EXPECT_EQ(version_order(c.candidate), c.order) << c.candidate;
  EXPECT_EQ(version_order("x", "x"), VersionOrder::kEqual) << "unparsable but the same bytes";
  EXPECT_EQ(version_order("18446744073709551615", "18446744073709551614"), VersionOrder::kNewer);
}

TEST(UpdateVersions, WindowsInstallerVersions) {
  struct Case {
    std::string text;
    std::optional<MsiVersion> fields;
  };
  const Case cases[] = {
      {"0.2.132", MsiVersion{0, 2, 132}},
      {"0.2.0131", MsiVersion{0, 2, 131}},
      {"65535.65535.65535", MsiVersion{65535, 65535, 65535}},
      {"0.1.65536", std::nullopt},
      {"0.2", std::nullopt},
      {"0.2.131.5", std::nullopt},
      {"0.2.131.", std::nullopt},
      {"+0.2.131", std::nullopt},
      {"0.2.x", std::nullopt},
      {"0..1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_msi_version_parts(c.text), c.fields) << c.text;

  EXPECT_EQ(windows_msi_version_order("0.2.131", "0.2.132"), std::strong_ordering::less);
  EXPECT_EQ(windows_msi_version_order("0.1.65535", "0.2.132"), std::strong_ordering::less);
  EXPECT_EQ(windows_msi_version_order("0.2.132", "0.2.132"), std::strong_ordering::equal);
  EXPECT_EQ(windows_msi_version_order("1.0.0", "0.2.132"), std::strong_ordering::greater);
  EXPECT_FALSE(windows_msi_version_order("0.2.131.5", "0.2.132"));
  EXPECT_FALSE(windows_msi_version_order("0.1.65536", "0.2.132"));
}

}  // namespace
}  // namespace ostrel::service
