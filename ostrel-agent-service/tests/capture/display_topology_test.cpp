#include "capture/display_topology.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/display_config.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/monitors.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::display_topology {
namespace {

namespace monitors = platform::monitors;
namespace faults = platform::faults;
namespace dc = platform::display_config;

TEST(SanitizeName, KeepsTheAllowedCharactersUpTo64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"},
      {"Dell U2720Q (DP-1)_x", "Dell U2720Q (DP-1)_x"},
      {"Moniteur \xC3\xA9" "cran", "Moniteur cran"},
      {"\xE6\x98\xBE\xE7\xA4\xBA", "unknown"},
      {"", "unknown"},
      {"a/b", "ab"},
      {std::string(80, 'x'), std::string(64, 'x')},
      {std::string(70, '/') + "abc", "abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_name(in), out) << in;
}

class Topology : public ::testing::Test {
 protected:
  void TearDown() override {
    monitors::set_process_monitor_source(nullptr);
    faults::clear();
  }
  static void use(std::size_t count) {
    std::vector<std::optional<monitors::MonitorInfo>> list;
    for (std::size_t i = 0; i < count; ++i) {
      const auto x = static_cast<std::int32_t>(i * 1920);
      list.push_back(monitors::MonitorInfo{{x, 0, x + 1920, 1080}, {}, i == 0 ? monitors::kMonitorInfoPrimary : 0u});
    }
    monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(list));
  }
  ostrel::testing::ScopedHostRoot host_;
};

TEST_F(Topology, OneLinePerActivePath) {
  use(2);
  const std::vector<std::string> expected = {
      "capture display topology diagnostic: active paths=2",
      "capture display path: source=\\\\.\\DISPLAY1, target=Generic PnP Monitor, active=true, "
      "source=1920x1080@(0,0), origin_primary=true",
      "capture display path: source=\\\\.\\DISPLAY2, target=Generic PnP Monitor, active=true, "
      "source=1920x1080@(1920,0), origin_primary=false",
  };
  EXPECT_EQ(active_display_topology_lines(), expected);
  faults::inject("DisplayConfigGetDeviceInfo", 31);
  EXPECT_EQ(active_display_topology_lines()[1],
            "capture display path: source=unavailable(31), target=Generic PnP Monitor, active=true, "
            "source=1920x1080@(0,0), origin_primary=true");
}

TEST_F(Topology, FailuresBecomeOneUnavailableLine) {
  use(17);
  EXPECT_EQ(active_display_topology_lines(),
            std::vector<std::string>{"capture display topology diagnostic unavailable: active topology exceeds "
                                     "diagnostic bounds (paths=17, modes=34)"});
  use(0);
  EXPECT_EQ(active_display_topology_lines(),
            std::vector<std::string>{"capture display topology diagnostic: QueryDisplayConfig returned no active paths"});
  use(1);
  faults::inject("GetDisplayConfigBufferSizes", 5);
  EXPECT_EQ(active_display_topology_lines(),
            std::vector<std::string>{"capture display topology diagnostic unavailable: GetDisplayConfigBufferSizes "
                                     "returned Win32 5"});
  // Two short buffers are retried; a third is the end.
  faults::inject("QueryDisplayConfig", static_cast<std::uint32_t>(dc::kErrorInsufficientBuffer), 2);
  EXPECT_EQ(active_display_topology_lines().size(), 2u);
  faults::inject("QueryDisplayConfig", static_cast<std::uint32_t>(dc::kErrorInsufficientBuffer), 3);
  EXPECT_EQ(active_display_topology_lines(),
            std::vector<std::string>{"capture display topology diagnostic unavailable: QueryDisplayConfig returned "
                                     "Win32 122"});
  faults::clear();
  faults::inject("QueryDisplayConfig", 1610);
  EXPECT_EQ(active_display_topology_lines(),
            std::vector<std::string>{"capture display topology diagnostic unavailable: QueryDisplayConfig returned "
                                     "Win32 1610"});
}

}  // namespace
}  // namespace ostrel::service::display_topology
