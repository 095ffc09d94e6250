// The capture worker's rules that need no process: demand transitions,
// frame intervals, the desktop match and the capture bounds.
#include <gtest/gtest.h>

#include "capture/capture_worker.hpp"
#include "console_session.hpp"
#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/monitors.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace monitors = platform::monitors;
using namespace std::chrono_literals;

CaptureWorkerDemand on() {
  CaptureWorkerDemand d;
  d.generation = 6;
  d.epoch = 1;
  d.capture_revision = 1;
  d.fps = 30;
  d.enabled = true;
  return d;
}

TEST(CaptureFrameInterval, FromTheDemandsRate) {
  EXPECT_EQ(capture_frame_interval(30), 33'333us);
  EXPECT_EQ(capture_frame_interval(15), 66'666us);
  EXPECT_EQ(capture_frame_interval(0), 1'000'000us);
  EXPECT_EQ(capture_frame_interval(240), 16'666us) << "at most 60 a second";
}

TEST(CaptureDemandTransition, WhatReopensAndWhatCapturesAtOnce) {
  const CaptureWorkerDemand d = on();
  struct Case {
    const char* what;
    std::optional<CaptureWorkerDemand> current;
    std::function<void(CaptureWorkerDemand&)> change;
    bool drained;
    DemandTransition expected;
  };
  const auto off = [] {
    CaptureWorkerDemand x = on();
    x.enabled = false;
    return x;
  }();
  const std::vector<Case> cases = {
      {"the same demand again", d, [](auto&) {}, false, {}},
      {"a first enabled demand", std::nullopt, [](auto&) {}, true, {true, true, true, false}},
      {"a first disabled demand", std::nullopt, [](auto& x) { x.enabled = false; }, true, {true, false, false, false}},
      {"only the rate", d, [](auto& x) { x.fps = 15; }, true, {true, false, false, true}},
      {"turned off", d, [](auto& x) { x.enabled = false; }, true, {true, true, false, false}},
      {"turned on", off, [](auto& x) { x.enabled = true; }, true, {true, true, true, false}},
      {"a new capture revision", d, [](auto& x) { x.capture_revision = 2; }, true, {true, true, true, false}},
      {"a new epoch, drained", d, [](auto& x) { x.epoch = 2; }, true, {true, true, false, false}},
      {"a new epoch, waited for", d, [](auto& x) { x.epoch = 2; }, false, {true, true, true, false}},
      {"GPU output", d, [](auto& x) { x.gpu_output = true; }, true, {true, true, false, false}},
      {"a new view revision", d, [](auto& x) { x.view_revision = 3; }, true, {true, true, false, false}},
      {"only the region", d,
       [](auto& x) {
         x.region_present = true;
         x.region = {0, 0, 10, 10};
       },
       true, {true, false, false, false}},
  };
  for (const Case& c : cases) {
    CaptureWorkerDemand next = c.current.value_or(d);
    c.change(next);
    const DemandTransition t = capture_demand_transition(c.current, next, c.drained);
    EXPECT_EQ(t.changed, c.expected.changed) << c.what;
    EXPECT_EQ(t.reopen, c.expected.reopen) << c.what;
    EXPECT_EQ(t.capture_now, c.expected.capture_now) << c.what;
    EXPECT_EQ(t.new_interval, c.expected.new_interval) << c.what;
  }
}

TEST(CaptureWorkerDesktop, NamesMatchIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(capture_worker_matches_active_desktop("Default", std::string("default")));
  EXPECT_TRUE(capture_worker_matches_active_desktop("Default", std::string("DEFAULT")));
  EXPECT_FALSE(capture_worker_matches_active_desktop("Default", std::string("Winlogon")));
  EXPECT_FALSE(capture_worker_matches_active_desktop("Default", std::nullopt));
  EXPECT_FALSE(capture_worker_matches_active_desktop("Default", std::string("Defaul")));
  EXPECT_FALSE(capture_worker_matches_active_desktop("caf\xC3\xA9", std::string("CAF\xC3\x89")));
  EXPECT_FALSE(capture_worker_matches_active_desktop("a/b", std::string("a/b")));

  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  EXPECT_EQ(active_input_desktop_name(), "Default");
  auto elsewhere = ostrel::testing::console_system_identity(1);
  elsewhere.window_station = u"Service-0x0-3e7$";
  ostrel::testing::place_this_process(elsewhere);
  EXPECT_EQ(active_input_desktop_name(), std::nullopt) << "only from WinSta0";
}

TEST(CaptureWorkerBounds, TheVirtualScreen) {
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{
          monitors::MonitorInfo{{0, 0, 1920, 1080}, {}, monitors::kMonitorInfoPrimary},
          monitors::MonitorInfo{{-1280, -200, 0, 824}, {}, 0}}));
  EXPECT_EQ(active_capture_bounds(), (DisplayBounds{-1280, -200, 1920, 1080}));
  platform::dpi::set_dpi_changes_refused(true);
  EXPECT_EQ(active_capture_bounds(), std::nullopt);
  platform::dpi::set_dpi_changes_refused(false);
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{}));
  EXPECT_EQ(active_capture_bounds(), std::nullopt);
  monitors::set_process_monitor_source(nullptr);
}

}  // namespace
}  // namespace ostrel::service
