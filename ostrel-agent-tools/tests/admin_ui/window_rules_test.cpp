// The window's pure rules: the command line's modes, the window's bounds in
// a work area, the layout on resize (also for widths that overflow 32-bit
// arithmetic), the texts built from results, the caption and colour rules,
// and the provisioning tool's failure reason.
#include <gtest/gtest.h>

#include <limits>

#include "admin_ui/control_ids.hpp"
#include "admin_ui/main_controls.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/provisioning_wizard.hpp"
#include "admin_ui/theme.hpp"

namespace ostrel::admin_ui {
namespace {

TEST(CommandLine, ModesByTheRawArguments) {
  using V = std::vector<std::string>;
  const struct {
    V arguments;
    Mode mode;
  } cases[] = {
      {{}, Mode::kWindow},
      {{"--tray"}, Mode::kTray},
      {{"--provision"}, Mode::kProvision},
      {{"--provision-if-needed"}, Mode::kProvisionIfNeeded},
      {{"service"}, Mode::kServiceCommand},
      {{"service", "restart", "extra"}, Mode::kServiceCommand},
      {{"export-log-bundle", "--output"}, Mode::kLogBundleCommand},
      {{"--tray", "--provision"}, Mode::kUnsupported},
      {{"--PROVISION"}, Mode::kUnsupported},
      {{"Service"}, Mode::kUnsupported},
      {{""}, Mode::kUnsupported},
      {{"--tray\xFF"}, Mode::kUnsupported},
      {{"--provision", "service"}, Mode::kUnsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_mode(c.arguments), c.mode) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

TEST(WindowBounds, CentredAndNoLargerThanTheDesign) {
  using R = platform::monitors::Rect;
  const struct {
    std::optional<R> area;
    WindowBounds bounds;
  } cases[] = {
      {R{0, 0, 900, 600}, {0, 0, 900, 600}},
      {R{0, 0, 1920, 1040}, {420, 130, 1080, 780}},
      {R{100, 50, 2020, 1090}, {520, 180, 1080, 780}},
      {R{0, 0, 0, 0}, {0, 0, 1, 1}},
      {std::nullopt, {platform::window::kCwUseDefault, platform::window::kCwUseDefault, 1080, 780}},
  };
  for (const auto& c : cases) EXPECT_EQ(centered_window_bounds(c.area), c.bounds);
}

TEST(Layout, ContentScalesSidebarStays) {
  using layout::Bounds;
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  const struct {
    const char* name;
    Bounds design;
    std::int32_t width;
    Bounds placed;
  } cases[] = {
      {"1064 wide", {264, 10, 740, 30}, 1064, {278, 10, 754, 30}},
      {"700 wide keeps the 480 minimum", {264, 10, 740, 30}, 700, {278, 10, 480, 30}},
      {"a control right of the edge", {638, 0, 366, 96}, 1064, {659, 0, 373, 96}},
      {"sidebar", {16, 120, 214, 44}, 3000, {16, 120, 214, 44}},
      {"x 245 is sidebar", {245, 0, 10, 10}, 3000, {245, 0, 10, 10}},
      {"x just right of the sidebar", {246, 0, 30, 10}, 1064, {260, 0, 30, 10}},
      // e x (x + width - 264) is far beyond 32 bits here.
      {"a very wide window", {264, 0, 740, 30}, kMax, {278, 0, kMax - 310, 30}},
      // The right edge saturates, and the scaled width beyond 32 bits is cut.
      {"a width that reaches the 32-bit edge", {264, 0, kMax, 30}, 1064, {278, 0, kMax, 30}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout::place(c.design, c.width), c.placed) << c.name;
  EXPECT_EQ(layout::placed_y(ids::kAppearance, 630, 740), 638);
  EXPECT_EQ(layout::placed_y(ids::kAppearance, 630, 500), 470);
  EXPECT_EQ(layout::placed_y(ids::kVersionLine, 680, 500), 520);
  EXPECT_EQ(layout::placed_y(ids::kVersionLine, 680, 800), 754);
  EXPECT_EQ(layout::placed_y(ids::kBanner, 104, 800), 104);
}

TEST(ResultTexts, BannerTrayAndPriority) {
  RefreshStatus status;
  status.service = "Running";
  status.control_connection = "connected, last success 3s ago";
  EXPECT_EQ(banner_text(status), "Connected to Control\nconnected, last success 3s ago  ·  Service Running");
  status.control_connection = "service stopped";
  status.service = "Stopped";
  EXPECT_EQ(banner_text(status), "Connection needs attention\nservice stopped  ·  Service Stopped");

  constexpr std::uint64_t kNow = 1'700'000'000'000;
  core::tray::TrayPublicStatus tray;
  tray.local_enabled = true;
  const std::string unavailable = "Service tray status unavailable.\nThe local preference is saved separately.";
  const struct {
    const char* name;
    std::uint64_t updated;
    core::tray::TrayPolicyMode policy;
    std::string text;
  } cases[] = {
      {"15,000 ms ago", kNow - 15'000, core::tray::TrayPolicyMode::kInheritLocal,
       "Control policy: Use local setting\nEffective tray icon: On"},
      {"15,001 ms ago", kNow - 15'001, core::tray::TrayPolicyMode::kInheritLocal, unavailable},
      {"5,000 ms ahead", kNow + 5'000, core::tray::TrayPolicyMode::kEnabled,
       "Control policy: Always on\nEffective tray icon: On"},
      {"5,001 ms ahead", kNow + 5'001, core::tray::TrayPolicyMode::kEnabled, unavailable},
      {"disabled", kNow, core::tray::TrayPolicyMode::kDisabled, "Control policy: Always off\nEffective tray icon: Off"},
  };
  for (const auto& c : cases) {
    tray.updated_at_ms = c.updated;
    tray.policy = c.policy;
    EXPECT_EQ(tray_status_text(tray, kNow), c.text) << c.name;
  }
  EXPECT_EQ(tray_status_text(fail(std::string("missing")), kNow), unavailable);

  EXPECT_EQ(parse_priority("+7"), 7);
  EXPECT_EQ(parse_priority("65535"), 65535);
  for (std::string_view bad : {"", "+", "-1", "65536", " 7", "7 ", "0x10"}) {
    EXPECT_EQ(parse_priority(bad), std::nullopt) << bad;
  }
}

TEST(ResultTexts, DefenderRows) {
  namespace d = core::defender;
  d::DefenderStatus read = d::DefenderStatus::not_read(d::DefenderQueryState::kRead);
  read.antivirus_enabled = true;
  read.realtime_protection_enabled = false;
  read.tamper_protected = true;
  read.visible_exclusion_count = 3;
  DefenderRows rows = defender_rows(read);
  EXPECT_EQ(rows.protection, "Antivirus: On  ·  Real-time: Off  ·  Passive: Unknown");
  EXPECT_EQ(rows.tamper, "Tamper protection: On");
  EXPECT_EQ(rows.exclusions, "3 configured exclusion path(s) are visible.");
  read.exclusion_list_incomplete = true;
  EXPECT_EQ(defender_rows(read).exclusions, "Exclusion list visibility is incomplete; observed matches are shown below.");
  read.exclusion_list_incomplete = false;
  read.visible_exclusion_count.reset();
  EXPECT_EQ(defender_rows(read).exclusions, "Configured exclusion count is unknown.");

  // A report that lists more exclusions than are examined says so in the row.
  std::string many = R"({"schema":1,"preferenceState":"available","exclusionsHidden":false,"installerState":"missing",)"
                     R"("exclusions":[)";
  for (std::size_t i = 0; i <= d::kMaxExclusions; ++i) many += (i == 0 ? "" : ",") + std::string(R"("D:/x")");
  many += "]}";
  const d::DefenderStatus truncated = d::parse_defender_report(many);
  ASSERT_EQ(truncated.query_state, d::DefenderQueryState::kRead);
  EXPECT_EQ(defender_rows(truncated).exclusions,
            "Exclusion list visibility is incomplete; observed matches are shown below. (visible list truncated)");

  const struct {
    d::DefenderQueryState state;
    std::string_view exclusions;
  } unread[] = {{d::DefenderQueryState::kUnavailable, "PowerShell unavailable; Defender details are unknown."},
                {d::DefenderQueryState::kTimedOut, "Defender query timed out; Defender details are unknown."},
                {d::DefenderQueryState::kNotOffered, "Defender status is available on Windows."},
                {d::DefenderQueryState::kUnreadable, "Defender status could not be read; details are unknown."}};
  for (const auto& c : unread) {
    rows = defender_rows(d::DefenderStatus::not_read(c.state));
    EXPECT_EQ(rows.protection, "Protection state: Unknown");
    EXPECT_EQ(rows.tamper, "Tamper protection: Unknown");
    EXPECT_EQ(rows.exclusions, c.exclusions);
  }
}

TEST(Drawing, CaptionsBannerAndButtonPrecedence) {
  const struct {
    std::string_view text;
    bool caption;
  } captions[] = {{"LOCAL SERVICE", true}, {"THIS DEVICE", true},  {"ID 0A1B2C3D-4E5F", true},
                  {"ID 0a1b2c3d", false},  {"Checking…", false},   {"", false},
                  {"123 456", false},      {std::string_view("OK\0\0", 4), true}};
  for (const auto& c : captions) EXPECT_EQ(text_is_caption(c.text), c.caption) << c.text;

  EXPECT_TRUE(banner_is_good("Connected to Control\nconnected, last success 1s ago"));
  EXPECT_FALSE(banner_is_good("Connection needs attention"));
  EXPECT_TRUE(banner_is_good("Connected"));
  EXPECT_FALSE(banner_is_good("Connecte"));

  const design::Palette& p = design::light();
  const struct {
    const char* name;
    int id;
    bool disabled, selected, current;
    design::ColorRef fill;
  } buttons[] = {
      {"a disabled primary button", ids::kApplyIdentity, true, false, false, p.disabled_fill},
      {"a primary button", ids::kReviewIdentity, false, false, false, p.accent},
      {"the current page button", ids::kPageDiagnostics, false, false, true, p.sidebar_selection},
      {"another page button", ids::kPageOverview, false, false, false, p.sidebar},
      {"the pressed appearance button", ids::kAppearance, false, true, false, p.sidebar_selection},
      {"a pressed secondary button", ids::kRestartService, false, true, false, p.pressed_tint},
      {"a secondary button", ids::kRestartService, false, false, false, p.surface},
  };
  for (const auto& b : buttons) EXPECT_EQ(button_look(p, b.id, b.disabled, b.selected, b.current).fill, b.fill) << b.name;
}

TEST(Sidebar, DeviceIdLine) {
  EXPECT_EQ(device_id_text("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"), "ID 0a1b2c3d-4e5f-4a6b");
  EXPECT_EQ(device_id_text("dev-1"), "ID dev-1");
  // Characters, not bytes.
  EXPECT_EQ(device_id_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "ID \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(device_id_text(std::string(20, 'x')), "ID " + std::string(18, 'x'));
}

TEST(ProvisioningTool, FailureReason) {
  const struct {
    std::uint32_t code;
    std::string_view error;
    std::string reason;
  } cases[] = {
      {3, " \r\n\t ", "The provisioning tool exited with code 3."},
      {0xFFFFFFFF, "", "The provisioning tool exited with code -1."},
      {1, "  Ostrel provisioning failed: provisioning JSON is invalid\n",
       "Ostrel provisioning failed: provisioning JSON is invalid"},
      {1, "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_failure_reason(c.code, c.error), c.reason) << c.code;
}

}  // namespace
}  // namespace ostrel::admin_ui
