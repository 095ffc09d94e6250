// The real administration program on an Xvfb console, started as the
// console user would start it: the consent to elevation, the window's
// bounds, the pages, the keyboard order, the colours a person sees, the
// provisioning wizard through the real tool, and the
// rows and actions against the real service under the service manager.
// Found and clicked through the window facility and XTest; colours are read
// from the screen, never glyphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <csignal>
#include <unistd.h>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/control_ids.hpp"
#include "admin_ui/log_window.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/provisioning_wizard.hpp"
#include "admin_ui/service_environment.hpp"
#include "admin_ui/theme.hpp"
#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/common_dialogs.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "policy/tray.hpp"
#include "provisioned_install.hpp"
#include "trust/credentials.hpp"
#include "trust/e2e_crypto.hpp"
#include "provisioned_service.hpp"
#include "screenshot.hpp"
#include "support_window_driver.hpp"
#include "xvfb.hpp"

namespace ostrel::admin_ui {
namespace {

namespace win = platform::window;
namespace shell = platform::shell;
using namespace std::chrono_literals;

std::uint32_t rgb_of(design::ColorRef c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

// A process that has ended, reaped or not.
bool alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool near(std::uint32_t a, std::uint32_t b, int tolerance = 8) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) {
      return false;
    }
  }
  return true;
}

class AdminOnConsole : public testing::ProvisionedServiceTest {
 protected:
  void open_console(int width = 1280, int height = 800) {
    testing::XvfbServer::Options options;
    options.width = width;
    options.height = height;
    auto started = testing::XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = testing::signed_in_session(1, xvfb_->display());
    testing::use_console_session(session_);
    testing::place_this_process(testing::console_user_identity(session_));
  }

  // Provisioned as the installation tool leaves it, the device key too, with
  // heartbeats every 5 s; the service started.
  void provision_and_start_service() {
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
    start_service();
    // The window reads the state once as it opens; a service still starting
    // would stay "Changing state" there until a refresh.
    ASSERT_TRUE(testing::eventually([&] { return service_pid() != 0; }, 120s)) << service_output();
  }

  // Starts the program as the console user (unelevated) and, with a Yes to
  // the consent, waits for its window.
  platform::Process start_admin(std::vector<std::string> arguments = {}) {
    platform::ProcessOptions options;
    options.executable = OSTREL_ADMIN_PROGRAM;
    options.arguments = std::move(arguments);
    options.identity = testing::console_user_identity(session_);
    // On this test's machine: its host root is set in the process, not in
    // the environment a child would inherit.
    options.environment = platform::child_environment(platform::environment_entries());
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.ok());
    return started ? std::move(started->process) : platform::Process();
  }

  win::Hwnd open_window() {
    EXPECT_TRUE(shell::set_consent_script(shell::ScriptedAnswer::kYes).ok());
    launcher_ = start_admin();
    testing::eventually([&] {
      window_ = win::find_window(u"OstrelAgentAdminWindow", nullptr);
      // The window shows before its controls are made; the Defender note is
      // the last of them.
      return window_ != win::kNoWindow && win::is_window_visible(window_) &&
             win::get_dlg_item(window_, ids::kDefenderNote) != win::kNoWindow;
    }, 120s);
    if (window_ == win::kNoWindow) ADD_FAILURE() << "no window; " << launch_story();
    return window_;
  }

  // How far the start got, for failure messages.
  std::string launch_story() {
    std::string story;
    if (launcher_.wait_for(0ms) == platform::WaitOutcome::kExited) {
      const auto status = launcher_.exit_status();
      story += "the started program exited with " + std::to_string(status ? status->code : 0u);
      if (status && status->signal) story += " (signal " + std::to_string(*status->signal) + ")";
    } else {
      story += "the started program still runs";
    }
    for (const auto& r : shell::launch_records()) {
      story += "; launch " + platform::utf16::to_utf8_lossy(r.verb) + " [" +
               platform::utf16::to_utf8_lossy(r.parameters) + "] consent " + std::string(shell::consent_name(r.consent)) +
               " error " + std::to_string(r.error) + " pid " + std::to_string(r.pid) +
               (r.elevated ? " elevated" : "");
    }
    return story;
  }

  void TearDown() override {
    if (window_ != win::kNoWindow && win::is_window(window_)) {
      std::uint32_t pid = 0;
      win::get_window_thread_process_id(window_, &pid);
      win::post_message(window_, win::kWmClose, 0, 0);
      if (!testing::wait_until_closed(window_, 30s) && pid != 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    testing::ProvisionedServiceTest::TearDown();
  }

  win::Rect rect(int id) {
    win::Rect r{};
    win::get_window_rect(win::get_dlg_item(window_, id), &r);
    return r;
  }
  bool visible(int id) { return win::is_window_visible(win::get_dlg_item(window_, id)); }
  std::string text(int id) {
    char16_t buffer[512] = {};
    const int n = win::get_window_text(win::get_dlg_item(window_, id), buffer, 512);
    return platform::utf16::to_utf8_lossy(std::u16string_view(buffer, static_cast<std::size_t>(std::max(n, 0))));
  }
  void click(int id) { ASSERT_TRUE(testing::click_control(xvfb_->display(), window_, id).ok()) << id; }
  std::uint32_t pixel(int x, int y) {
    auto image = testing::capture_screen(xvfb_->display(), x, y, 1, 1);
    return image ? image->at(0, 0) : 0xFFFFFFFFu;
  }
  double share(int id, std::uint32_t colour) {
    const win::Rect r = rect(id);
    auto image = testing::capture_screen(xvfb_->display(), r.left, r.top, r.right - r.left, r.bottom - r.top);
    return image ? testing::share_of(*image, colour) : 0;
  }
  // The accent marker of a page button: three pixels wide at its left edge.
  bool marker_drawn(int id, std::uint32_t accent) {
    const win::Rect r = rect(id);
    return near(pixel(r.left + 2, (r.top + r.bottom) / 2), accent);
  }
  // The top edge of an edit's frame, where its border is drawn.
  std::uint32_t frame_border(int edit_id) {
    const win::Rect r = rect(edit_id + ids::kFrameOffset);
    return pixel((r.left + r.right) / 2, r.top);
  }

  // A visible window of the dialog class with that title, once there is one.
  win::Hwnd dialog_titled(const char16_t* title) {
    win::Hwnd found = win::kNoWindow;
    testing::eventually([&] {
      found = win::find_window(u"#32770", title);
      return found != win::kNoWindow && win::is_window_visible(found);
    }, 120s);
    return found;
  }
  std::string box_text(win::Hwnd box) {
    char16_t buffer[2048] = {};
    const int n = win::get_window_text(win::get_dlg_item(box, win::kMessageBoxTextId), buffer, 2048);
    return platform::utf16::to_utf8_lossy(std::u16string_view(buffer, static_cast<std::size_t>(std::max(n, 0))));
  }
  // Answers the box, and waits for it to go.
  void answer(win::Hwnd box, int button) {
    ASSERT_TRUE(testing::click_control(xvfb_->display(), box, button).ok()) << button;
    EXPECT_TRUE(testing::wait_until_closed(box, 60s));
  }
  // Types the drive path into the open dialog and opens it.
  void choose_file(const std::string& drive_path) {
    const win::Hwnd picker = dialog_titled(u"Select signed Ostrel provisioning file");
    ASSERT_NE(picker, win::kNoWindow) << launch_story();
    ASSERT_TRUE(testing::click_control(xvfb_->display(), picker, platform::common_dialogs::kEdt1).ok());
    ASSERT_TRUE(testing::xtest_type(xvfb_->display(), drive_path).ok());
    answer(picker, win::kIdOk);
  }

  std::unique_ptr<testing::XvfbServer> xvfb_;
  platform::sessions::Session session_;
  platform::Process launcher_;
  win::Hwnd window_ = win::kNoWindow;
};

TEST_F(AdminOnConsole, NoToTheConsentEndsSilentlyAndYesOpensTheWindowElevated) {
  open_console(1920, 1040);
  provision();
  ASSERT_TRUE(shell::set_consent_script(shell::ScriptedAnswer::kNo).ok());
  platform::Process refused = start_admin();
  ASSERT_EQ(refused.wait_for(120s), platform::WaitOutcome::kExited);
  EXPECT_EQ(refused.exit_status()->code, 0u);
  EXPECT_EQ(win::find_window(u"OstrelAgentAdminWindow", nullptr), win::kNoWindow);
  EXPECT_EQ(win::find_window(u"#32770", nullptr), win::kNoWindow) << "no message box after a refused elevation";
  auto records = shell::launch_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().consent, shell::Consent::kScriptedNo);
  EXPECT_EQ(records.back().verb, u"runas");
  EXPECT_EQ(records.back().parameters, u"");

  ASSERT_NE(open_window(), win::kNoWindow);
  records = shell::launch_records();
  EXPECT_TRUE(records.back().elevated);
  win::Rect r{};
  ASSERT_TRUE(win::get_window_rect(window_, &r));
  EXPECT_EQ(r.left, 420);
  EXPECT_EQ(r.top, 130);
  EXPECT_EQ(r.right - r.left, 1080);
  EXPECT_EQ(r.bottom - r.top, 780);
}

// Started as the README says, through the console session tool: the
// unelevated copy asks, starts its elevated copy on its own and ends; the
// elevated window stays, holding nothing of the first copy, until the test
// closes it.
TEST_F(AdminOnConsole, StartedFromTheConsoleSessionToolTheElevatedWindowOutlivesTheFirstCopy) {
  open_console();
  provision();
  ASSERT_TRUE(shell::set_consent_script(shell::ScriptedAnswer::kYes).ok());
  platform::ProcessOptions options;
  options.executable = OSTREL_CONSOLE_SESSION;
  options.arguments = {"--host-root", platform::host_root().string(), "start", "1", OSTREL_ADMIN_PROGRAM};
  auto started = platform::start_process(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  ASSERT_EQ(started->process.wait().code, 0u);
  ASSERT_TRUE(testing::eventually([&] {
    window_ = win::find_window(u"OstrelAgentAdminWindow", nullptr);
    return window_ != win::kNoWindow && win::is_window_visible(window_);
  }, 120s)) << shell::launch_records().size() << " launch(es)";
  const auto records = shell::launch_records();
  ASSERT_FALSE(records.empty());
  const shell::LaunchRecord launch = records.back();
  EXPECT_EQ(launch.verb, u"runas");
  EXPECT_TRUE(launch.elevated);
  std::uint32_t owner = 0;
  win::get_window_thread_process_id(window_, &owner);
  EXPECT_EQ(owner, launch.pid);

  ASSERT_TRUE(testing::eventually([&] { return !alive(launch.caller_pid); }, 60s)) << "the first copy ends";
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(win::is_window(window_)) << "the window outlives the copy that asked for it";
  EXPECT_TRUE(alive(launch.pid));
  EXPECT_EQ(::getsid(static_cast<pid_t>(launch.pid)), static_cast<pid_t>(launch.pid)) << "a session of its own";
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(launch.pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << "standard handle " << fd;
  }

  win::post_message(window_, win::kWmClose, 0, 0);
  EXPECT_TRUE(testing::wait_until_closed(window_, 30s));
  EXPECT_TRUE(testing::eventually([&] { return !alive(launch.pid); }, 30s)) << "closed, the program ends";
}

TEST_F(AdminOnConsole, ASmallWorkAreaGivesTheWholeArea) {
  open_console(900, 600);
  provision();
  ASSERT_NE(open_window(), win::kNoWindow);
  win::Rect r{};
  ASSERT_TRUE(win::get_window_rect(window_, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 900);
  EXPECT_EQ(r.bottom, 600);
}

TEST_F(AdminOnConsole, APageButtonShowsExactlyOnePageAndTabFollowsCreationOrder) {
  open_console();
  provision();
  ASSERT_NE(open_window(), win::kNoWindow);
  const std::uint32_t accent = rgb_of(design::light().accent);
  // One control of each page.
  const int probes[] = {ids::kOverviewOrigin, ids::kGatewayUrl, ids::kTrustedKey, ids::kRowService};
  const int buttons[] = {ids::kPageOverview, ids::kPageConnection, ids::kPageIdentity, ids::kPageDiagnostics};
  for (int page = 3; page >= 0; --page) {
    click(buttons[page]);
    ASSERT_TRUE(testing::eventually([&] { return visible(probes[page]); }, 30s)) << page;
    for (int other = 0; other < 4; ++other) {
      EXPECT_EQ(visible(probes[other]), other == page) << "page " << page << ", probe of page " << other;
      EXPECT_EQ(visible(probes[other] + ids::kFrameOffset), other == page) << "frames follow their edits";
    }
    // The buttons repaint one by one: the marker the last page's button
    // loses may still show for a while after this page's one is drawn.
    std::string drawn;
    const auto only_this_marker = [&] {
      drawn.clear();
      for (int button = 0; button < 4; ++button) drawn += marker_drawn(buttons[button], accent) ? '1' : '0';
      return drawn == std::string(4, '0').replace(static_cast<std::size_t>(page), 1, "1");
    };
    EXPECT_TRUE(testing::eventually(only_this_marker, 30s)) << "page " << page << ", markers of the buttons " << drawn;
  }

  click(ids::kPageConnection);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kGatewayUrl); }, 30s));
  click(ids::kGatewayUrl);
  ASSERT_TRUE(testing::eventually([&] { return near(frame_border(ids::kGatewayUrl), accent); }, 30s))
      << "a focused edit's frame is drawn in the accent";
  EXPECT_FALSE(near(frame_border(ids::kPriority), accent));
  ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF09, true).ok());  // Tab
  ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF09, false).ok());
  EXPECT_TRUE(testing::eventually([&] { return near(frame_border(ids::kPriority), accent); }, 30s))
      << "Tab goes on to the next edit made";
  EXPECT_FALSE(near(frame_border(ids::kGatewayUrl), accent));
}

TEST_F(AdminOnConsole, BannerThemesAndHighContrastAreColourRegions) {
  open_console();
  provision();  // no service runs: the banner asks for attention
  ASSERT_NE(open_window(), win::kNoWindow);
  const design::Palette& light = design::light();
  const design::Palette& dark = design::dark();
  ASSERT_TRUE(testing::eventually(
      [&] { return text(ids::kBanner).starts_with("Connection needs attention"); }, 120s))
      << text(ids::kBanner);
  EXPECT_TRUE(testing::eventually([&] { return share(ids::kBanner, rgb_of(light.warning_surface)) > 0.5; }, 30s));
  const win::Rect banner = rect(ids::kBanner);
  EXPECT_TRUE(near(pixel(banner.left + 10, banner.top - 6), rgb_of(light.background)));

  click(ids::kAppearance);  // Light
  click(ids::kAppearance);  // Dark
  EXPECT_TRUE(testing::eventually([&] { return text(ids::kAppearance) == "Appearance: Dark"; }, 30s));
  EXPECT_TRUE(testing::eventually(
      [&] { return near(pixel(banner.left + 10, banner.top - 6), rgb_of(dark.background)); }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return share(ids::kBanner, rgb_of(dark.warning_surface)) > 0.5; }, 30s));

  // High contrast, announced as Windows announces it.
  const std::string hive = "S-1-5-21-3623811015-3361044348-30300820-1013\\Control Panel\\Accessibility\\HighContrast";
  ASSERT_TRUE(platform::registry::seed::string_value(platform::registry::RootKey::kUsers, hive, "Flags", "127").ok());
  std::uintptr_t result = 0;
  win::send_message_timeout(win::kHwndBroadcast, win::kWmSettingChange, 0, 0, win::kSmtoAbortIfHung, 2000, &result);
  EXPECT_TRUE(testing::eventually([&] { return share(ids::kBanner, rgb_of(dark.warning_surface)) < 0.05; }, 30s));
  EXPECT_FALSE(marker_drawn(ids::kPageOverview, rgb_of(dark.accent)));
  EXPECT_FALSE(marker_drawn(ids::kPageOverview, rgb_of(light.accent)));
}

TEST_F(AdminOnConsole, RowsAndActionsFollowTheRealService) {
  open_console();
  provision_and_start_service();
  ASSERT_NE(open_window(), win::kNoWindow);
  ASSERT_TRUE(testing::eventually([&] { return text(ids::kCardService) == "Running"; }, 120s)) << service_output();
  // The refresh button is on the Diagnostics page, the cards and the banner
  // on the Overview.
  click(ids::kPageDiagnostics);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kRefresh); }, 30s));
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string card = text(ids::kCardHeartbeat);
        if (!card.starts_with("connected, last success ") && card != kRefreshingText) click(ids::kRefresh);
        return text(ids::kBanner).starts_with("Connected to Control\nconnected, last success ");
      },
      120s))
      << text(ids::kBanner) << "\nas this test reads it: " << control_connection_status() << service_output();
  click(ids::kPageOverview);
  EXPECT_TRUE(testing::eventually(
      [&] { return share(ids::kBanner, rgb_of(design::light().success_surface)) > 0.5; }, 30s));

  // Restart: a new process, and a newer heartbeat shown.
  auto list = read_environment();
  ASSERT_TRUE(list.ok());
  const auto directory = data_directory(*list);
  ASSERT_TRUE(directory);
  const auto baseline = heartbeat_marker_ms(*directory);
  const std::uint32_t before = service_pid();
  click(ids::kPageDiagnostics);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kRestartService); }, 30s));
  click(ids::kRestartService);
  ASSERT_TRUE(testing::eventually([&] { return text(ids::kServiceActionStatus) == "Agent service restarted."; }, 240s))
      << text(ids::kServiceActionStatus);
  EXPECT_NE(service_pid(), before);
  EXPECT_NE(service_pid(), 0u);
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto marker = heartbeat_marker_ms(*directory);
        if (!marker || (baseline && *marker <= *baseline)) return false;
        click(ids::kRefresh);
        return testing::eventually(
            [&] { return text(ids::kCardHeartbeat).starts_with("connected, last success "); }, 10s);
      },
      180s))
      << text(ids::kCardHeartbeat);

  // The diagnostics switch writes its entry and restarts.
  const std::uint32_t restarted = service_pid();
  click(ids::kDiagnosticsSwitch);
  ASSERT_TRUE(testing::eventually(
      [&] { return text(ids::kServiceActionStatus) == "Detailed media diagnostics enabled. Agent service restarted."; },
      240s))
      << text(ids::kServiceActionStatus);
  EXPECT_EQ(env_value(*read_environment(), "OSTREL_WEBRTC_MEDIA_DIAGNOSTICS"), "1");
  EXPECT_NE(service_pid(), restarted);
  EXPECT_TRUE(testing::eventually(
      [&] { return text(ids::kDiagnosticsSwitch) == "Disable detailed media diagnostics"; }, 60s));

  // Switch 133 writes the local preference; text 134 follows the service's
  // public status.
  click(ids::kPageOverview);
  // The switch is clicked once its page shows it: a click before lands on
  // whatever the last page left there.
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kTraySwitch); }, 30s));
  ASSERT_TRUE(testing::eventually([&] { return text(ids::kTraySwitch).starts_with("Local tray icon: "); }, 30s));
  const bool was_on = text(ids::kTraySwitch) == "Local tray icon: On";
  click(ids::kTraySwitch);
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto enabled = core::tray::local_enabled(*directory);
        return enabled && *enabled != was_on;
      },
      30s));
  EXPECT_TRUE(testing::eventually(
      [&] { return text(ids::kTraySwitch) == (was_on ? "Local tray icon: Off" : "Local tray icon: On"); }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return text(ids::kTrayStatus).starts_with("Control policy: "); }, 90s))
      << text(ids::kTrayStatus);

  // Closing the window during a restart closes it; the restart finishes.
  std::uint32_t admin_pid = 0;
  win::get_window_thread_process_id(window_, &admin_pid);
  click(ids::kPageDiagnostics);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kRestartService); }, 30s));
  const std::uint32_t last = service_pid();
  click(ids::kRestartService);
  ASSERT_TRUE(testing::eventually(
      [&] { return text(ids::kServiceActionStatus) == "Restarting the Agent service…"; }, 30s));
  win::post_message(window_, win::kWmClose, 0, 0);
  EXPECT_TRUE(testing::wait_until_closed(window_, 60s)) << "a running service action does not hold the window";
  EXPECT_TRUE(testing::eventually([&] { return !alive(admin_pid); }, 240s))
      << "the program ends once the restart has returned";
  EXPECT_NE(service_pid(), 0u) << "the service runs again";
  EXPECT_NE(service_pid(), last);
}

// The Connection page's Gateway check through the real window: a bad
// priority asks nothing of the Gateways, a good one checks them, and an
// override in progress holds the window open.
TEST_F(AdminOnConsole, TheGatewayCheckAndAnOverrideInProgressThroughTheWindow) {
  open_console();
  provision();
  ASSERT_TRUE(testing::trust_control_plane(*plane_).ok());
  auto credentials = core::AgentCredentials::open(install_.data_directory);
  ASSERT_TRUE(credentials.ok());
  ASSERT_TRUE(credentials->store_agent_token("agent-token.0123456789_abcdefghijklmnop").ok());
  const std::string ip = "https://127.0.0.1:" + std::to_string(plane_->port());
  const nlohmann::json policy = {{"schema_version", 1}, {"revision", 4},
                                 {"gateways", {{{"id", "gw-ip"}, {"public_url", ip}, {"priority", 10}, {"enabled", true}}}}};
  ASSERT_TRUE(plane_->set_state(nlohmann::json{{"agent_public_key", credentials->e2e_public_key()},
                                               {"gateway_policy", policy}}.dump()).ok());
  const char* const kPolicyRoute = "POST /api/v2/agents/:device_id/gateway-policy";
  auto policy_requests = [&] {
    auto seen = plane_->requests(kPolicyRoute);
    return seen ? seen->size() : 0u;
  };
  ASSERT_NE(open_window(), win::kNoWindow);
  click(ids::kPageConnection);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kGatewayUrl); }, 30s));
  // The URL box holds the configured origin already.
  auto retype_priority = [&](const std::string& value) {
    click(ids::kPriority);
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF57, true).ok());  // End
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF57, false).ok());
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF08, true).ok());  // BackSpace
      ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF08, false).ok());
    }
    ASSERT_TRUE(testing::xtest_type(xvfb_->display(), value).ok());
  };
  retype_priority("70000");
  click(ids::kCheckGateways);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(policy_requests(), 0u) << "a bad priority checks nothing";
  const auto folder = std::filesystem::path(::testing::TempDir());
  (void)testing::write_png(testing::capture_settled_screen(xvfb_->display(), 0, 0, 1280, 800),
                           folder / "ostrel-connection-bad-priority.png");

  retype_priority("5");
  click(ids::kCheckGateways);
  EXPECT_TRUE(testing::eventually([&] { return policy_requests() >= 1; }, 60s)) << "the policy candidate is checked";
  std::this_thread::sleep_for(2s);
  (void)testing::write_png(testing::capture_settled_screen(xvfb_->display(), 0, 0, 1280, 800),
                           folder / "ostrel-connection-check.png");

  // The override's own check is held up at the Admin: closing now is refused.
  ASSERT_TRUE(plane_->script(kPolicyRoute, R"([{"delay_ms": 8000}])").ok());
  click(ids::kUseFor24Hours);
  std::this_thread::sleep_for(1s);
  win::post_message(window_, win::kWmClose, 0, 0);
  const win::Hwnd box = dialog_titled(u"Ostrel Agent Administration");
  ASSERT_NE(box, win::kNoWindow);
  EXPECT_EQ(box_text(box), kPleaseWait);
  answer(box, win::kIdOk);
  EXPECT_TRUE(win::is_window(window_));
}

// Button 106 of the real program opens the log window; the export button
// takes its path from the save dialog.
TEST_F(AdminOnConsole, TheLogButtonOpensTheLogWindowAndTheExportTakesTheSaveDialogsPath) {
  open_console();
  provision();
  const std::filesystem::path log = platform::program_data_directory() / "Ostrel" / "agent.log";
  std::filesystem::create_directories(log.parent_path());
  testing::write_file(log, "1700000000000 Ostrel line 1\n");
  ASSERT_NE(open_window(), win::kNoWindow);
  click(ids::kPageDiagnostics);
  ASSERT_TRUE(testing::eventually([&] { return visible(ids::kOpenLog); }, 30s));
  click(ids::kOpenLog);
  win::Hwnd logw = win::kNoWindow;
  ASSERT_TRUE(testing::eventually([&] {
    logw = win::find_window(u"OstrelAgentLocalLogWindow", nullptr);
    return logw != win::kNoWindow && win::get_dlg_item(logw, ids::kLogText) != win::kNoWindow;
  }, 60s));
  char16_t header[64] = {};
  const int n = win::get_window_text(win::get_dlg_item(logw, ids::kLogHeader), header, 64);
  EXPECT_EQ(platform::utf16::to_utf8_lossy(std::u16string_view(header, static_cast<std::size_t>(std::max(n, 0)))),
            "LOCAL LOG  ·  LIVE");
  const testing::Image shot = testing::capture_settled_screen(xvfb_->display(), 0, 0, 1280, 800);
  (void)testing::write_png(shot, std::filesystem::path(::testing::TempDir()) / "ostrel-log-window.png");

  // The keyboard in the log window: from the log text Tab goes round to the
  // Pause button, and Enter there pauses, a second Enter resumes.
  auto log_control_text = [&](int id) {
    char16_t buffer[64] = {};
    const int length = win::get_window_text(win::get_dlg_item(logw, id), buffer, 64);
    return platform::utf16::to_utf8_lossy(std::u16string_view(buffer, static_cast<std::size_t>(std::max(length, 0))));
  };
  auto press = [&](std::uint32_t key) {
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), key, true).ok());
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), key, false).ok());
  };
  constexpr std::uint32_t kTab = 0xFF09;
  constexpr std::uint32_t kReturn = 0xFF0D;
  ASSERT_TRUE(testing::click_control(xvfb_->display(), logw, ids::kLogText).ok());
  press(kTab);
  press(kReturn);
  EXPECT_TRUE(testing::eventually([&] { return log_control_text(ids::kLogHeader) == "LOCAL LOG · PAUSED"; }, 30s))
      << log_control_text(ids::kLogHeader);
  EXPECT_EQ(log_control_text(ids::kLogPause), "Resume");
  press(kReturn);
  EXPECT_TRUE(testing::eventually([&] { return log_control_text(ids::kLogPause) == "Pause"; }, 30s))
      << "the focus stays on the button";
  EXPECT_EQ(log_control_text(ids::kLogHeader), "LOCAL LOG · LIVE");

  win::post_message(logw, win::kWmClose, 0, 0);
  EXPECT_TRUE(testing::wait_until_closed(logw, 30s)) << "closing asks nothing";
  EXPECT_TRUE(win::is_window(window_));

  const std::filesystem::path folder = platform::drives::system_drive_folder() / "Users" / "Admin";
  std::filesystem::create_directories(folder);
  const std::string bundle = platform::drives::drive_path_of(folder / "logs.zip").value();
  click(ids::kExportBundle);
  const win::Hwnd saver = dialog_titled(u"Export Ostrel Agent log bundle");
  ASSERT_NE(saver, win::kNoWindow);
  // The name box holds the initial name: erased, then the path typed.
  ASSERT_TRUE(testing::click_control(xvfb_->display(), saver, platform::common_dialogs::kEdt1).ok());
  for (std::uint32_t key : {0xFF57u}) {  // End
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), key, true).ok());
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), key, false).ok());
  }
  for (int i = 0; i < 30; ++i) {  // BackSpace
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF08, true).ok());
    ASSERT_TRUE(testing::xtest_key(xvfb_->display(), 0xFF08, false).ok());
  }
  ASSERT_TRUE(testing::xtest_type(xvfb_->display(), bundle).ok());
  answer(saver, win::kIdOk);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::string status = text(ids::kExportStatus);
        return status.starts_with("Log bundle exported (") || status.starts_with("Exported with omissions (");
      },
      120s))
      << text(ids::kExportStatus);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "logs.zip"));
}

// The log window on a thread of this process, so that its edit's text can be
// read: it follows appended lines, keeps a scrolled-up place, pauses and
// resumes, and shows its header states.
TEST_F(AdminOnConsole, TheLogWindowFollowsTheAgentLog) {
  open_console();
  provision();
  const std::filesystem::path log = platform::program_data_directory() / "Ostrel" / "agent.log";
  std::filesystem::create_directories(log.parent_path());
  auto append = [&](int from, int count) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (int i = from; i < from + count; ++i) out << "1700000000000 Ostrel line " << i << "\n";
  };
  append(0, 10000);

  // Messages to an edit go from its own thread: the test hands them over.
  std::mutex tasks_mutex;
  std::vector<std::function<void()>> tasks;
  std::atomic<win::Hwnd> opened{win::kNoWindow};
  std::thread ui([&] {
    win::WindowClass window_class;
    window_class.proc = log_window_proc;
    window_class.instance = win::get_module_handle(nullptr);
    window_class.class_name = kLogWindowClass;
    if (win::register_class_ex(window_class) == 0) return;
    open_log_window(win::kNoWindow);
    const win::Hwnd made = win::find_window(kLogWindowClass, nullptr);
    opened = made;
    win::Msg msg;
    while (win::is_window(made) && win::get_message(&msg, win::kNoWindow, 0, 0) > 0) {
      win::translate_message(msg);
      win::dispatch_message(msg);
      std::vector<std::function<void()>> due;
      {
        std::lock_guard lock(tasks_mutex);
        due.swap(tasks);
      }
      for (auto& task : due) task();
    }
  });
  struct Closer {
    std::thread& ui;
    std::atomic<win::Hwnd>& window;
    ~Closer() {
      if (window.load() != win::kNoWindow) win::post_message(window, win::kWmClose, 0, 0);
      if (ui.joinable()) ui.join();
    }
  } closer{ui, opened};
  ASSERT_TRUE(testing::eventually([&] { return opened.load() != win::kNoWindow; }, 60s));
  const win::Hwnd logw = opened;
  auto on_ui = [&](std::function<win::LResult()> call) {
    auto done = std::make_shared<std::promise<win::LResult>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(tasks_mutex);
      tasks.push_back([call, done] { done->set_value(call()); });
    }
    win::post_message(logw, win::kWmApp + 50, 0, 0);
    return answer.wait_for(30s) == std::future_status::ready ? answer.get() : -1;
  };
  auto log_text = [&](int id) {
    std::u16string buffer(1 << 16, u'\0');
    const int n = win::get_window_text(win::get_dlg_item(logw, id), buffer.data(), static_cast<int>(buffer.size()));
    return platform::utf16::to_utf8_lossy(std::u16string_view(buffer.data(), static_cast<std::size_t>(std::max(n, 0))));
  };
  auto lines = [&] {
    const std::string text = log_text(ids::kLogText);
    return std::count(text.begin(), text.end(), '\n') + 1;
  };
  const win::Hwnd edit = win::get_dlg_item(logw, ids::kLogText);
  auto first_visible = [&] {
    return static_cast<std::int64_t>(on_ui([&] { return win::send_message(edit, win::kEmGetFirstVisibleLine, 0, 0); }));
  };

  EXPECT_EQ(log_text(ids::kLogHeader), "LOCAL LOG  ·  LIVE");
  EXPECT_TRUE(log_text(ids::kLogPath).ends_with("agent.log")) << log_text(ids::kLogPath);
  EXPECT_TRUE(log_text(ids::kLogText).starts_with("1700000000000 Ostrel line 9800\r\n"))
      << log_text(ids::kLogText).substr(0, 100);
  EXPECT_TRUE(log_text(ids::kLogText).ends_with("Ostrel line 9999"));
  EXPECT_EQ(lines(), 200);

  // At the end it follows.
  append(10000, 1);
  ASSERT_TRUE(testing::eventually([&] { return log_text(ids::kLogText).ends_with("Ostrel line 10000"); }, 30s));
  EXPECT_EQ(lines(), 200);
  const auto at_end = first_visible();
  EXPECT_GT(at_end, 150);

  // Scrolled up by more than a screen, new lines do not pull the view down.
  on_ui([&] { return win::send_message(edit, win::kEmLineScroll, 0, static_cast<win::LParam>(-100)); });
  const auto scrolled = first_visible();
  ASSERT_LT(scrolled, at_end - 50);
  append(10001, 3);
  ASSERT_TRUE(testing::eventually([&] { return log_text(ids::kLogText).ends_with("Ostrel line 10003"); }, 30s));
  const auto kept = first_visible();
  EXPECT_GE(kept, scrolled - 3) << "the scrolled-up place is kept: its lines moved up by the 3 cut";
  EXPECT_LE(kept, scrolled);

  // Paused the text stays; resumed it jumps to the newest lines and the end.
  ASSERT_TRUE(testing::click_control(xvfb_->display(), logw, ids::kLogPause).ok());
  ASSERT_TRUE(testing::eventually([&] { return log_text(ids::kLogHeader) == "LOCAL LOG · PAUSED"; }, 30s));
  EXPECT_EQ(log_text(ids::kLogPause), "Resume");
  append(10004, 2);
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(log_text(ids::kLogText).ends_with("Ostrel line 10003"));
  const testing::Image shot = testing::capture_settled_screen(xvfb_->display(), 0, 0, 1280, 800);
  (void)testing::write_png(shot, std::filesystem::path(::testing::TempDir()) / "ostrel-log-window-paused.png");
  ASSERT_TRUE(testing::click_control(xvfb_->display(), logw, ids::kLogPause).ok());
  ASSERT_TRUE(testing::eventually([&] { return log_text(ids::kLogHeader) == "LOCAL LOG · LIVE"; }, 30s));
  // The resumed view shows what the polls read while paused; on a loaded
  // machine the window's 750 ms poll may not have run in those 2 s.
  EXPECT_TRUE(testing::eventually([&] { return log_text(ids::kLogText).ends_with("Ostrel line 10005"); }, 30s));
  EXPECT_GT(first_visible(), 150);

  // The log replaced by a folder: a read error while live, then live again.
  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  ASSERT_TRUE(testing::eventually(
      [&] { return log_text(ids::kLogHeader) == "LOCAL LOG · READ ERROR — RETRYING"; }, 30s))
      << log_text(ids::kLogHeader);
  std::filesystem::remove(log);
  append(0, 1);
  ASSERT_TRUE(testing::eventually([&] { return log_text(ids::kLogHeader) == "LOCAL LOG · LIVE"; }, 30s))
      << log_text(ids::kLogHeader);

  win::post_message(logw, win::kWmClose, 0, 0);
  ui.join();
  EXPECT_FALSE(win::is_window(logw));
}

// An installed agent that is not provisioned: the wizard instead of the
// window, the real provisioning tool beside the program, a file the control
// plane minted typed into the open dialog.
TEST_F(AdminOnConsole, TheWizardProvisionsThroughTheRealToolAndABadFileGetsTheToolsLineAndTheRetry) {
  open_console();
  start_control_plane();
  ASSERT_TRUE(testing::provision_machine().ok());
  auto trusted = testing::trust_control_plane(*plane_);
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  create_service();
  // The package's service entry: an Environment without the Control endpoint.
  ASSERT_TRUE(platform::registry::seed::multi_sz_value(platform::registry::RootKey::kLocalMachine,
                                                       std::string(testing::kServiceKeyPath), "Environment", {})
                  .ok());
  const std::filesystem::path folder = platform::drives::system_drive_folder() / "Users" / "alice";
  std::filesystem::create_directories(folder);
  testing::write_file(folder / "broken.json", "{\"version\": 1,");
  nlohmann::json options = {{"version", 1}, {"address", plane_->origin() + "/"},
                            {"defaults", {{"heartbeat_interval_seconds", 5}}}};
  auto minted = plane_->control("POST", "/__control/provisioning-file", options.dump());
  ASSERT_TRUE(minted.ok());
  testing::write_file(folder / "provision.json", nlohmann::json::parse(*minted)["text"].get<std::string>());
  const auto drive = [&](const char* name) { return platform::drives::drive_path_of(folder / name).value(); };

  // A bad file: the tool's own line and the retry; No gives the final warning.
  ASSERT_TRUE(shell::set_consent_script(shell::ScriptedAnswer::kYes).ok());
  launcher_ = start_admin();
  choose_file(drive("broken.json"));
  win::Hwnd box = dialog_titled(u"Confirm Admin identity");
  ASSERT_NE(box, win::kNoWindow);
  const std::string question = box_text(box);
  const std::string prefix = "Provisioning did not complete: ";
  const std::string suffix = "\n\nTry another signed configuration file?";
  ASSERT_TRUE(question.starts_with(prefix) && question.ends_with(suffix)) << question;
  const std::string line = question.substr(prefix.size(), question.size() - prefix.size() - suffix.size());
  EXPECT_FALSE(line.empty());
  EXPECT_FALSE(line.starts_with("The provisioning tool exited with code")) << "the tool's own line: " << line;
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  answer(box, win::kIdNo);
  box = dialog_titled(u"Ostrel Agent Administration");
  ASSERT_NE(box, win::kNoWindow);
  EXPECT_EQ(box_text(box), kNotCompleted);
  answer(box, win::kIdOk);
  EXPECT_TRUE(testing::eventually([&] { return shell::launch_records().size() == 1 &&
                                               !alive(shell::launch_records().back().pid); }, 60s));
  EXPECT_EQ(env_value(*read_environment(), "OSTREL_CONTROL_ENDPOINT"), std::nullopt);

  // Started again: the bad file, Yes to the retry, then the minted file
  // enrolls and starts the service; the window is not opened after it.
  launcher_ = start_admin();
  choose_file(drive("broken.json"));
  box = dialog_titled(u"Confirm Admin identity");
  ASSERT_NE(box, win::kNoWindow);
  answer(box, win::kIdYes);
  choose_file(drive("provision.json"));
  box = dialog_titled(u"Ostrel Agent Administration");
  ASSERT_NE(box, win::kNoWindow);
  EXPECT_EQ(box_text(box), kProvisioned) << service_output();
  answer(box, win::kIdOk);
  EXPECT_TRUE(testing::eventually([&] { return !alive(shell::launch_records().back().pid); }, 60s));
  EXPECT_EQ(win::find_window(u"OstrelAgentAdminWindow", nullptr), win::kNoWindow);
  auto list = read_environment();
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_TRUE(env_value(*list, "OSTREL_CONTROL_ENDPOINT").value_or("").starts_with(plane_->origin() + "/"));
  EXPECT_FALSE(std::filesystem::exists(folder / "provision.json")) << "the tool removes the used token's file";
  EXPECT_TRUE(testing::eventually([] { return service_pid() != 0; }, 60s)) << service_output();
  EXPECT_TRUE(testing::eventually([] { return heartbeat_status_is_connected(control_connection_status()); }, 120s))
      << control_connection_status() << service_output();
}

}  // namespace
}  // namespace ostrel::admin_ui
