// The device report scripts against their length, line count and an FNV-1a
// hash of an independent copy of each text: one changed character and the
// stand-in no longer answers the script (or Windows runs another one).
#include "ostrel/script_texts/device_report_scripts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace ostrel::script_texts {
namespace {

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

TEST(DeviceReportScripts, TextsAreExactlyTheFixedScripts) {
  struct Golden {
    const char* name;
    std::string_view text;
    std::size_t length;
    std::size_t line_feeds;
    std::uint64_t hash;
  };
  const Golden cases[] = {
      {"kHardwareInventory", kHardwareInventory, 7882, 94, 0x9d9308a3532d5345ull},
      {"kSoftwareInventory", kSoftwareInventory, 2893, 26, 0xb85fb5548892b942ull},
      {"kDefenderStatus", kDefenderStatus, 2572, 11, 0xe9ed77263acdce3cull},
  };
  for (const Golden& g : cases) {
    EXPECT_EQ(g.text.size(), g.length) << g.name;
    EXPECT_EQ(static_cast<std::size_t>(std::count(g.text.begin(), g.text.end(), '\n')), g.line_feeds) << g.name;
    EXPECT_EQ(g.text.find('\r'), std::string_view::npos) << g.name;
    EXPECT_EQ(g.text.front(), '\n') << g.name;
    EXPECT_EQ(g.text.back(), '\n') << g.name;
    EXPECT_EQ(fnv1a(g.text), g.hash) << g.name;
  }
}

TEST(DeviceReportScripts, ScriptsNameTheirSourcesAndKeys) {
  EXPECT_NE(kHardwareInventory.find("Add-Source 'win32_network_adapter'"), std::string_view::npos);
  EXPECT_NE(kSoftwareInventory.find("Registry::HKEY_USERS\\*\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*"),
            std::string_view::npos);
  EXPECT_NE(kDefenderStatus.find("HKLM:\\SOFTWARE\\Fernwick\\OstrelControl\\InstallerDefenderExclusions"),
            std::string_view::npos);
}

}  // namespace
}  // namespace ostrel::script_texts
