#include "input/input_broker/desktop_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "console_session.hpp"
#include "ostrel/platform/desktop.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace sessions = platform::sessions;
using D = DesktopState;
using Evidence = SessionDesktopEvidence;

struct Case {
  const char* what;
  std::function<void(sessions::Session&)> session;  // changes to a signed-in console session 1
  std::u16string thread_desktop = u"Default";
  std::uint32_t process_session = 1;
  std::u16string window_station = u"WinSta0";
  D state;
  const char* phase;
};

class LiveDesktopState : public ::testing::Test {
 protected:
  void run(const Case& c) {
    testing::ScopedHostRoot host;
    sessions::Session s = testing::signed_in_session(1);
    c.session(s);
    testing::use_console_session(s);
    auto identity = testing::console_system_identity(c.process_session);
    identity.window_station = c.window_station;
    testing::place_this_process(identity);
    // A thread of its own: the thread desktop is per thread.
    std::thread([&] {
      platform::desktop::set_thread_desktop(c.thread_desktop);
      EXPECT_EQ(live_desktop_state(), c.state) << c.what;
      EXPECT_EQ(live_desktop_phase(), c.phase) << c.what;
    }).join();
  }
};

TEST_F(LiveDesktopState, FromTheSessionModel) {
  auto on = [](std::u16string desktop) { return [desktop](sessions::Session& s) { s.input_desktop = desktop; }; };
  const Case cases[] = {
      {"signed in, unlocked, default", on(u"Default"), u"Default", 1, u"WinSta0", D::kUserDesktop, "desktop"},
      {"names in other letter case", on(u"DEFAULT"), u"default", 1, u"WINSTA0", D::kUserDesktop, "desktop"},
      {"secure desktop", on(u"Winlogon"), u"winlogon", 1, u"WinSta0", D::kSecureDesktop, "secure_desktop"},
      {"locked",
       [](sessions::Session& s) {
         s.lock_flags = sessions::kSessionStateLock;
         s.input_desktop = u"Winlogon";
       },
       u"Winlogon", 1, u"WinSta0", D::kLoginScreen, "locked"},
      {"locked on default", [](sessions::Session& s) { s.lock_flags = sessions::kSessionStateLock; }, u"Default", 1,
       u"WinSta0", D::kLoginScreen, "locked"},
      {"sign-in screen",
       [](sessions::Session& s) {
         s.user_name.clear();
         s.input_desktop = u"Winlogon";
       },
       u"Winlogon", 1, u"WinSta0", D::kLoginScreen, "sign_in"},
      {"connected, nobody, sign-in",
       [](sessions::Session& s) {
         s.user_name.clear();
         s.state = sessions::ConnectState::kConnected;
         s.connect_state = sessions::ConnectState::kConnected;
         s.input_desktop = u"Winlogon";
       },
       u"Winlogon", 1, u"WinSta0", D::kLoginScreen, "sign_in"},
      {"nobody on default", [](sessions::Session& s) { s.user_name.clear(); }, u"Default", 1, u"WinSta0",
       D::kUnavailable, "unavailable"},
      {"thread on the user desktop, input on winlogon", on(u"Winlogon"), u"Default", 1, u"WinSta0",
       D::kUnavailable, "unavailable"},
      {"another session", on(u"Default"), u"Default", 2, u"WinSta0", D::kUnavailable, "unavailable"},
      {"not the interactive window station", on(u"Default"), u"Default", 1, u"Service-0x0-3e7$", D::kUnavailable,
       "unavailable"},
      {"disconnected",
       [](sessions::Session& s) {
         s.state = sessions::ConnectState::kDisconnected;
         s.connect_state = sessions::ConnectState::kDisconnected;
       },
       u"Default", 1, u"WinSta0", D::kUnavailable, "unavailable"},
      {"lock flags unknown", [](sessions::Session& s) { s.lock_flags = sessions::kSessionStateUnknown; }, u"Default",
       1, u"WinSta0", D::kUnavailable, "unavailable"},
      {"connect state cannot be read", [](sessions::Session& s) { s.connect_state.reset(); }, u"Default", 1,
       u"WinSta0", D::kUnavailable, "unavailable"},
      {"connect state other than active", [](sessions::Session& s) { s.connect_state = sessions::ConnectState::kShadow; },
       u"Default", 1, u"WinSta0", D::kUnavailable, "unavailable"},
      {"input desktop cannot be opened", [](sessions::Session& s) { s.input_desktop.reset(); }, u"Default", 1,
       u"WinSta0", D::kUnavailable, "unavailable"},
      {"third desktop", on(u"Screen-saver"), u"Screen-saver", 1, u"WinSta0", D::kUnavailable, "unavailable"},
      {"name of 1025 units", on(std::u16string(1025, u'd')), std::u16string(1025, u'd'), 1, u"WinSta0",
       D::kUnavailable, "unavailable"},
      {"unpaired surrogate in the name", on(u"Def\xD800"), u"Def\xD800", 1, u"WinSta0", D::kUnavailable,
       "unavailable"},
  };
  for (const Case& c : cases) run(c);
}

TEST(LiveDesktopStateRace, TheConsoleDetachingBetweenTheTwoReadsIsNoConsoleSession) {
  testing::ScopedHostRoot host;
  testing::use_console_session(testing::signed_in_session(1));
  testing::place_this_process(testing::console_system_identity(1));
  // Read 0 is the first console id; by the second the console is gone.
  sessions::set_table_read_hook([](std::uint64_t index) {
    if (index == 1) {
      ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) {
                    t.console = sessions::kNoConsoleSession;
                  }).ok());
    }
  });
  const DesktopState state = live_desktop_state();
  sessions::set_table_read_hook({});
  EXPECT_EQ(state, D::kNoConsoleSession);
  EXPECT_EQ(live_desktop_phase(), "unavailable");
}

TEST(SessionEvidence, DecisionTable) {
  testing::ScopedHostRoot host;
  sessions::Session s = testing::signed_in_session(4);
  ASSERT_TRUE(sessions::put_session(s).ok());
  EXPECT_EQ(query_session_desktop_evidence(4), Evidence::kUnlocked);
  s.lock_flags = sessions::kSessionStateLock;
  ASSERT_TRUE(sessions::put_session(s).ok());
  EXPECT_EQ(query_session_desktop_evidence(4), Evidence::kLocked);
  s.state = sessions::ConnectState::kConnected;
  ASSERT_TRUE(sessions::put_session(s).ok());
  EXPECT_EQ(query_session_desktop_evidence(4), std::nullopt) << "connected with a user";
  s.state = sessions::ConnectState::kIdle;
  ASSERT_TRUE(sessions::put_session(s).ok());
  EXPECT_EQ(query_session_desktop_evidence(4), std::nullopt);
  EXPECT_EQ(query_session_desktop_evidence(9), std::nullopt) << "no such session";
}

TEST(InputDesktopName, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"default", true},
      {"WINLOGON", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},
      {"a\xC2\xA0", true},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_input_desktop_name(name), valid) << name.size();
  std::string astral_512;
  for (int i = 0; i < 512; ++i) astral_512 += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(valid_input_desktop_name(astral_512));
  EXPECT_FALSE(valid_input_desktop_name(astral_512 + "\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace ostrel::core::input_broker
