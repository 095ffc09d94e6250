#include "ostrel/platform/display_config.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::display_config {
namespace {

using ostrel::testing::ScopedHostRoot;
using monitors::MonitorInfo;

class DisplayConfig : public ::testing::Test {
 protected:
  void SetUp() override { use({{{0, 0, 1920, 1080}, {}, monitors::kMonitorInfoPrimary}, {{1920, -200, 3200, 824}, {}, 0}}); }
  void TearDown() override {
    monitors::set_process_monitor_source(nullptr);
    faults::clear();
  }
  static void use(std::vector<MonitorInfo> list) {
    std::vector<std::optional<MonitorInfo>> entries(list.begin(), list.end());
    monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(entries));
  }
  ScopedHostRoot host_;
};

TEST_F(DisplayConfig, DisplayDevicesAndTheirMonitors) {
  DisplayDevice d;
  ASSERT_TRUE(enum_display_devices(std::nullopt, 1, d));
  EXPECT_EQ(utf16::until_nul(d.device_name), u"\\\\.\\DISPLAY2");
  EXPECT_EQ(d.state_flags, kDisplayDeviceAttachedToDesktop);
  EXPECT_EQ(utf16::until_nul(d.device_string), u"Microsoft Basic Display Adapter") << "no DXGI adapter is listed";
  EXPECT_FALSE(enum_display_devices(std::nullopt, 2, d));

  DisplayDevice monitor;
  ASSERT_TRUE(enum_display_devices(u"\\\\.\\display1", 0, monitor)) << "names compare without case";
  EXPECT_EQ(utf16::until_nul(monitor.device_name), u"\\\\.\\DISPLAY1\\Monitor0");
  EXPECT_EQ(utf16::until_nul(monitor.device_string), u"Generic PnP Monitor");
  EXPECT_FALSE(enum_display_devices(u"\\\\.\\DISPLAY1", 1, monitor));
  EXPECT_FALSE(enum_display_devices(u"\\\\.\\DISPLAY9", 0, monitor));
  DisplayDevice small;
  small.cb = 100;
  EXPECT_FALSE(enum_display_devices(std::nullopt, 0, small));
}

TEST_F(DisplayConfig, OnePathPerMonitorWithItsSourceMode) {
  std::uint32_t paths = 0, modes = 0;
  ASSERT_EQ(get_display_config_buffer_sizes(kQdcOnlyActivePaths, &paths, &modes), kErrorSuccess);
  EXPECT_EQ(paths, 2u);
  EXPECT_EQ(modes, 4u);
  std::vector<PathInfo> path_info(paths);
  std::vector<ModeInfo> mode_info(modes);
  ASSERT_EQ(query_display_config(kQdcOnlyActivePaths, &paths, path_info, &modes, mode_info), kErrorSuccess);
  const PathInfo& second = path_info[1];
  EXPECT_EQ(second.flags & kPathActive, kPathActive);
  const ModeInfo& source = mode_info[second.source_info.mode_info_idx];
  EXPECT_EQ(source.info_type, kModeInfoTypeSource);
  EXPECT_EQ(source.id, second.source_info.id);
  EXPECT_EQ(source.adapter_id, second.source_info.adapter_id);
  EXPECT_EQ(source.source_mode.width, 1280u);
  EXPECT_EQ(source.source_mode.height, 1024u);
  EXPECT_EQ(source.source_mode.position_x, 1920);
  EXPECT_EQ(source.source_mode.position_y, -200);

  SourceDeviceName name;
  name.header = {kDeviceInfoGetSourceName, kSourceDeviceNameBytes, second.source_info.adapter_id, second.source_info.id};
  ASSERT_EQ(display_config_get_device_info(name), kErrorSuccess);
  EXPECT_EQ(utf16::until_nul(name.view_gdi_device_name), u"\\\\.\\DISPLAY2");
  TargetDeviceName target;
  target.header = {kDeviceInfoGetTargetName, kTargetDeviceNameBytes, second.target_info.adapter_id, second.target_info.id};
  ASSERT_EQ(display_config_get_device_info(target), kErrorSuccess);
  EXPECT_EQ(utf16::until_nul(target.monitor_friendly_device_name), u"Generic PnP Monitor");
  target.header.size = 84;
  EXPECT_EQ(display_config_get_device_info(target), kErrorInvalidParameter);

  // Room for one path only.
  std::uint32_t one = 1, four = 4;
  EXPECT_EQ(query_display_config(kQdcOnlyActivePaths, &one, path_info, &four, mode_info), kErrorInsufficientBuffer);
}

TEST_F(DisplayConfig, ReturnCodesCanBeArmed) {
  std::uint32_t paths = 0, modes = 0;
  faults::inject("GetDisplayConfigBufferSizes", 31);
  EXPECT_EQ(get_display_config_buffer_sizes(kQdcOnlyActivePaths, &paths, &modes), 31);
  ASSERT_EQ(get_display_config_buffer_sizes(kQdcOnlyActivePaths, &paths, &modes), kErrorSuccess);
  std::vector<PathInfo> path_info(paths);
  std::vector<ModeInfo> mode_info(modes);
  faults::inject("QueryDisplayConfig", static_cast<std::uint32_t>(kErrorInsufficientBuffer), 2);
  EXPECT_EQ(query_display_config(kQdcOnlyActivePaths, &paths, path_info, &modes, mode_info), kErrorInsufficientBuffer);
  EXPECT_EQ(query_display_config(kQdcOnlyActivePaths, &paths, path_info, &modes, mode_info), kErrorInsufficientBuffer);
  EXPECT_EQ(query_display_config(kQdcOnlyActivePaths, &paths, path_info, &modes, mode_info), kErrorSuccess);
  SourceDeviceName name;
  name.header = {kDeviceInfoGetSourceName, kSourceDeviceNameBytes, path_info[0].source_info.adapter_id, 0};
  faults::inject("DisplayConfigGetDeviceInfo", 1168);
  EXPECT_EQ(display_config_get_device_info(name), 1168);
}

TEST_F(DisplayConfig, TheVirtualScreenIsTheUnionOfTheMonitors) {
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmXVirtualScreen), 0);
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmYVirtualScreen), -200);
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmCxVirtualScreen), 3200);
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmCyVirtualScreen), 1280);
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmCxScreen), 1920);
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmCMonitors), 2);
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(std::nullopt));
  EXPECT_EQ(monitors::get_system_metrics(monitors::kSmCxVirtualScreen), 0) << "no enumeration";
}

// MONITORINFOEXW names the monitors as the display devices do, counting only
// those whose information reads; a fixed list may carry names and DPI of its
// own.
TEST_F(DisplayConfig, MonitorDeviceNamesAndDpi) {
  struct Seen {
    std::optional<monitors::MonitorInfoEx> info;
    std::int32_t dpi_result = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
  };
  const auto seen = [] {
    std::vector<Seen> out;
    EXPECT_TRUE(monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
      Seen s;
      s.info = monitors::get_monitor_info_ex(m);
      s.dpi_result = monitors::get_dpi_for_monitor(m, monitors::kMdtEffectiveDpi, &s.x, &s.y);
      out.push_back(s);
      return true;
    }));
    return out;
  };
  const MonitorInfo first{{0, 0, 1920, 1080}, {}, monitors::kMonitorInfoPrimary};
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<MonitorInfo>>{std::nullopt, first}));
  auto list = seen();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].info.has_value());
  ASSERT_TRUE(list[1].info.has_value());
  EXPECT_EQ(list[1].info->info, first);
  EXPECT_EQ(utf16::until_nul(list[1].info->device), u"\\\\.\\DISPLAY1");
  DisplayDevice d;
  ASSERT_TRUE(enum_display_devices(std::nullopt, 0, d));
  EXPECT_EQ(utf16::until_nul(d.device_name), utf16::until_nul(list[1].info->device)) << "the same name";
  EXPECT_EQ(list[1].dpi_result, 0);
  EXPECT_EQ(list[1].x, 96u);
  EXPECT_EQ(list[1].y, 96u);

  const std::u16string long_name(40, u'M');
  monitors::set_process_monitor_source(monitors::FixedMonitorSource::of_entries(std::vector<monitors::MonitorEntry>{
      {first, u"\\\\.\\DISPLAY10", monitors::MonitorDpi{144, 120}},
      {first, long_name, std::nullopt},
  }));
  list = seen();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(utf16::until_nul(list[0].info->device), u"\\\\.\\DISPLAY10");
  EXPECT_EQ(list[0].x, 144u);
  EXPECT_EQ(list[0].y, 120u);
  EXPECT_EQ(utf16::until_nul(list[1].info->device), long_name.substr(0, monitors::kDeviceNameUnits))
      << "a name that fills the field has no NUL";
  EXPECT_EQ(list[1].dpi_result, hresult::kInvalidArg);

  // Every type answers; null pointers and unknown types do not.
  EXPECT_TRUE(monitors::enum_display_monitors([](const monitors::MonitorHandle& m) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    if (monitors::get_dpi_for_monitor(m, monitors::kMdtEffectiveDpi, &x, &y) != 0) return true;
    EXPECT_EQ(monitors::get_dpi_for_monitor(m, monitors::kMdtRawDpi, &x, &y), 0);
    EXPECT_EQ(monitors::get_dpi_for_monitor(m, 3, &x, &y), hresult::kInvalidArg);
    EXPECT_EQ(monitors::get_dpi_for_monitor(m, monitors::kMdtEffectiveDpi, nullptr, &y), hresult::kInvalidArg);
    return true;
  }));
}

}  // namespace
}  // namespace ostrel::platform::display_config
