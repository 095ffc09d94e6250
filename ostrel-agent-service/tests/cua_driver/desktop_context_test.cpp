// The desktop context identifier of a real window on the console session's
// Xvfb display, made with the window facility by this test process, which
// is recorded as the console user. A sleeping child stands for the window's
// owner where the owner has to differ from the worker.
#include "cua_driver/desktop_context.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace monitors = platform::monitors;
namespace sessions = platform::sessions;
namespace tokens = platform::tokens;
namespace window = platform::window;
using ostrel::testing::XvfbServer;

constexpr const char16_t* kClass = u"OstrelDesktopContextTestClass";
// The console user's SID (console_session.hpp) as GetLengthSid bytes.
constexpr const char* kSidBytes = "1,5,0,0,0,0,0,5,21,0,0,0,199,247,254,215,124,119,85,200,148,90,206,1,245,3,0,0";

window::LResult proc(window::Hwnd w, std::uint32_t m, window::WParam wp, window::LParam lp) {
  return window::def_window_proc(w, m, wp, lp);
}

bool is_identifier(const std::string& id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class DesktopContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window::WindowClass c;
    c.proc = &proc;
    c.instance = window::get_module_handle(nullptr);
    c.class_name = kClass;
    // Registered once per process (a repeated run finds it there).
    ASSERT_TRUE(window::register_class_ex(c) != 0 || window::get_last_error() == window::kErrorClassAlreadyExists);
  }

  void SetUp() override {
    XvfbServer::Options options;
    options.width = 1920;
    options.monitors = {{0, 0, 1280, 800}};
    auto started = XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session_);
    ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session_));
  }

  // Runs `body` on a thread of its own that owns the target window: a
  // thread keeps its connection to the display it first used, and every
  // test has a display of its own.
  void with_window(const std::function<void()>& body) {
    std::thread([&] {
      window_ = window::create_window_ex(0, kClass, u"Target", window::kWsOverlappedWindow | window::kWsVisible,
                                         100, 80, 400, 300, window::kNoWindow, 0,
                                         window::get_module_handle(nullptr), nullptr);
      ASSERT_NE(window_, window::kNoWindow);
      body();
      if (window::is_window(window_)) window::destroy_window(window_);
    }).join();
  }

  void TearDown() override {
    monitors::set_process_monitor_source(nullptr);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  std::optional<std::string> id(std::uint64_t epoch = 7) { return desktop_context_id(self_, window_, epoch); }

  // A sleeping child that claims the window, recorded with `identity`.
  void child_owns_the_window(const tokens::ProcessIdentity& identity) {
    if (child_ <= 0) {
      child_ = ::fork();
      if (child_ == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ASSERT_GT(child_, 0);
    }
    ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(child_), identity).ok());
    ASSERT_TRUE(ostrel::testing::set_window_cardinals(xvfb_->display(), window_, "_NET_WM_PID", {child_}).ok());
  }

  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<XvfbServer> xvfb_;
  sessions::Session session_;
  window::Hwnd window_ = window::kNoWindow;
  std::uint32_t self_ = platform::current_process_id();
  pid_t child_ = -1;
};

TEST_F(DesktopContext, FollowsTheWindowTheMonitorsAndTheEpoch) {
  with_window([&] {
    const auto first = id();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(is_identifier(*first)) << *first;
    EXPECT_EQ(id(), first) << "an unchanged desktop gives the same identifier";

    EXPECT_NE(id(8), first) << "another control epoch";

    ASSERT_TRUE(window::move_window(window_, 101, 80, 400, 300, true));
    const auto moved = id();
    ASSERT_TRUE(moved.has_value());
    EXPECT_NE(moved, first) << "moved by one pixel";

    ASSERT_TRUE(xvfb_->set_monitors({{0, 0, 1280, 800}, {1280, 0, 640, 800}}));
    const auto two_monitors = id();
    ASSERT_TRUE(two_monitors.has_value());
    EXPECT_NE(two_monitors, moved) << "a second monitor appeared";

    // Another owner of the same user and session is acted on, and is told
    // apart from this process.
    child_owns_the_window(ostrel::testing::console_user_identity(session_));
    const auto child_id = desktop_context_id(static_cast<std::uint32_t>(child_), window_, 7);
    ASSERT_TRUE(child_id.has_value());
    EXPECT_NE(child_id, two_monitors);
  });
}

TEST_F(DesktopContext, NothingForAWindowTheWorkerMayNotActOn) {
  with_window([&] {
    ASSERT_TRUE(id().has_value());
    const auto user = ostrel::testing::console_user_identity(session_);
    struct Case {
      const char* name;
      tokens::ProcessIdentity owner;
    };
    tokens::ProcessIdentity elevated = user;
    elevated.token.elevated = true;
    elevated.token.elevation_type = tokens::ElevationType::kFull;
    tokens::ProcessIdentity other_session = user;
    other_session.token.session_id = 2;
    tokens::ProcessIdentity other_user = user;
    other_user.token.user_sid = "S-1-5-21-1-2-3-1001";
    tokens::ProcessIdentity system = ostrel::testing::console_system_identity(session_.id);
    const Case owners[] = {
        {"an elevated owner", elevated},
        {"an owner in another session", other_session},
        {"an owner of another user", other_user},
        {"a LocalSystem owner", system},
    };
    for (const Case& c : owners) {
      child_owns_the_window(c.owner);
      EXPECT_FALSE(desktop_context_id(static_cast<std::uint32_t>(child_), window_, 7).has_value()) << c.name;
    }
    child_owns_the_window(user);
    EXPECT_FALSE(id().has_value()) << "the window's owner is another pid";
    ASSERT_TRUE(ostrel::testing::set_window_cardinals(xvfb_->display(), window_, "_NET_WM_PID",
                                                      {static_cast<long>(self_)})
                    .ok());
    ASSERT_TRUE(id().has_value());

    EXPECT_FALSE(desktop_context_id(self_, 0, 7).has_value()) << "window handle 0";

    // The secure desktop in front.
    sessions::Session winlogon = session_;
    winlogon.input_desktop = u"Winlogon";
    ostrel::testing::use_console_session(winlogon);
    EXPECT_FALSE(id().has_value()) << "input desktop Winlogon";
    ostrel::testing::use_console_session(session_);
    ASSERT_TRUE(id().has_value());

    // The worker itself elevated.
    ostrel::testing::place_this_process(elevated);
    EXPECT_FALSE(id().has_value()) << "an elevated worker";
    ostrel::testing::place_this_process(user);
    ASSERT_TRUE(id().has_value());

    ASSERT_TRUE(window::destroy_window(window_));
    EXPECT_FALSE(id().has_value()) << "a destroyed window";
    window_ = window::kNoWindow;
  });
}

monitors::MonitorEntry entry(monitors::Rect rect, monitors::Rect work, bool primary, std::u16string device,
                             std::optional<monitors::MonitorDpi> dpi) {
  return {monitors::MonitorInfo{rect, work, primary ? monitors::kMonitorInfoPrimary : 0u}, std::move(device), dpi};
}

TEST_F(DesktopContext, DescriptionOfAFixedMonitorList) {
  with_window([&] {
    monitors::set_process_monitor_source(monitors::FixedMonitorSource::of_entries(std::vector<monitors::MonitorEntry>{
        entry({0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true, u"\\\\.\\DISPLAY2", monitors::MonitorDpi{96, 96}),
        entry({-1280, 0, 0, 1024}, {-1280, 0, 0, 984}, false, u"\\\\.\\DISPLAY10", monitors::MonitorDpi{144, 120}),
    }));
    ASSERT_TRUE(window::move_window(window_, -300, 40, 400, 300, true));
    auto process = platform::system_process_table().open_limited(self_);
    ASSERT_TRUE(process.ok());
    auto times = (*process)->times();
    ASSERT_TRUE(times.ok());

    const std::string expected =
        R"({"active_console_session":1,"control_epoch":7,"desktop":"Default","hwnd":)" + std::to_string(window_) +
        R"(,"input_desktop":"Default","monitors":[)"
        R"({"device":"\\\\.\\DISPLAY10","dpi":[144,120],"primary":false,"rect":[-1280,0,0,1024],"work":[-1280,0,0,984]},)"
        R"({"device":"\\\\.\\DISPLAY2","dpi":[96,96],"primary":true,"rect":[0,0,1920,1080],"work":[0,0,1920,1040]}],)"
        R"("pid":)" + std::to_string(self_) + R"(,"process_created":)" + std::to_string(times->creation_100ns) +
        R"(,"session":1,"user":"alice","user_sid":[)" + kSidBytes +
        R"(],"window_rect":[-300,40,100,340],"window_station":"WinSta0","window_thread":)" +
        std::to_string(platform::current_thread_id()) + "}";
    EXPECT_EQ(desktop_context::description(self_, window_, 7), std::optional<std::string>(expected));
  });
}

// Every monitor counts: one the enumeration callback refuses, wherever it
// stands, leaves no identifier rather than a description without it.
TEST_F(DesktopContext, AMonitorThatCannotBeReadLeavesNoIdentifier) {
  with_window([&] {
    const monitors::Rect screen{0, 0, 1280, 800};
    const monitors::Rect right{1280, 0, 1920, 800};
    const monitors::MonitorDpi plain{};
    struct Case {
      const char* name;
      std::optional<std::vector<monitors::MonitorEntry>> list;
      bool computed;
    };
    const Case cases[] = {
        {"two readable monitors", std::vector{entry(screen, screen, true, u"", plain), entry(right, right, false, u"", plain)},
         true},
        {"the last one without DPI",
         std::vector{entry(screen, screen, true, u"", plain), entry(right, right, false, u"", std::nullopt)}, false},
        {"the first one without DPI",
         std::vector{entry(screen, screen, true, u"", std::nullopt), entry(right, right, false, u"", plain)}, false},
        {"a DPI of zero",
         std::vector{entry(screen, screen, true, u"", plain), entry(right, right, false, u"", monitors::MonitorDpi{0, 96})},
         false},
        {"information that cannot be read",
         std::vector{entry(screen, screen, true, u"", plain), monitors::MonitorEntry{std::nullopt, u"", plain}}, false},
        {"no monitor", std::vector<monitors::MonitorEntry>{}, false},
        {"an enumeration that fails", std::nullopt, false},
    };
    for (const Case& c : cases) {
      monitors::set_process_monitor_source(monitors::FixedMonitorSource::of_entries(c.list));
      EXPECT_EQ(id().has_value(), c.computed) << c.name;
    }
  });
}

}  // namespace
}  // namespace ostrel::service::cua_driver
