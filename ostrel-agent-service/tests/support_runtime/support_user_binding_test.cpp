// The console user binding and the console-session checks, on the session
// and token model of the host layer.
#include <gtest/gtest.h>

#include "console_session.hpp"
#include "cua_driver/interactive_desktop.hpp"
#include "cua_process/console_identity.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "support_runtime/user_binding.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace sessions = platform::sessions;
namespace tokens = platform::tokens;
using support_runtime::windows_ui::active_user_binding;
using support_runtime::windows_ui::token_binding;

// SHA-256 of 01000000 | S-1-5-21-3623811015-3361044348-30300820-1013 | a1d20400 | 00000000.
constexpr const char* kAliceBinding = "b94cbab0f4c3cb520cc3a79d088fecf6ef699393cafcccb8474275d4096264a0";

class ConsoleChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = testing::signed_in_session(1);
    testing::use_console_session(console_);
  }
  void place(const tokens::ProcessIdentity& identity) { testing::place_this_process(identity); }
  tokens::ProcessIdentity user() const { return testing::console_user_identity(console_); }
  void update(const std::function<void(sessions::SessionTable&)>& change) {
    ASSERT_TRUE(sessions::update_session_table(change).ok());
  }

  testing::ScopedHostRoot host_;
  sessions::Session console_;
};

TEST_F(ConsoleChecksTest, TheBindingIsTheDigestOfSessionSidAndLogon) {
  const tokens::TokenHandle alice(testing::console_user_token(console_));
  EXPECT_EQ(token_binding(alice, 1), kAliceBinding);
  tokens::Token other_logon = testing::console_user_token(console_);
  other_logon.logon_id = {0x1234, -2};
  EXPECT_EQ(token_binding(tokens::TokenHandle(other_logon), 1),
            "b116af2192982dbbab10698adc7fad0f67b9445c5a20e7654bb971258896cbb2");

  EXPECT_FALSE(token_binding(alice, 2)) << "a token of another session";
  tokens::Token elevated = testing::console_user_token(console_);
  elevated.elevated = true;
  EXPECT_FALSE(token_binding(tokens::TokenHandle(elevated), 1));
  EXPECT_FALSE(token_binding(tokens::TokenHandle(tokens::local_system_token(1)), 1));
}

TEST_F(ConsoleChecksTest, TheActiveBindingFromEitherSideOfTheSession) {
  // The capture helper (LocalSystem in the console session) falls back to
  // the session user's token; the user's own process uses its own.
  place(testing::console_system_identity(1));
  EXPECT_EQ(active_user_binding(), kAliceBinding);
  place(user());
  EXPECT_EQ(active_user_binding(), kAliceBinding);
  place(tokens::service_identity());
  EXPECT_EQ(active_user_binding(), kAliceBinding);

  // The same user signed in again is another logon.
  place(testing::console_system_identity(1));
  update([](sessions::SessionTable& t) { t.find(1)->logon_id = {0x1234, -2}; });
  EXPECT_EQ(active_user_binding(), "b116af2192982dbbab10698adc7fad0f67b9445c5a20e7654bb971258896cbb2");

  // An administrator's elevated session token has no binding, unless the
  // caller is the user's own unelevated process.
  update([](sessions::SessionTable& t) { t.find(1)->user_elevation_type = tokens::ElevationType::kFull; });
  EXPECT_FALSE(active_user_binding());
  tokens::ProcessIdentity own = user();
  own.token.logon_id = {0x1234, -2};
  place(own);
  EXPECT_TRUE(active_user_binding());

  place(testing::console_system_identity(1));
  update([](sessions::SessionTable& t) { t.find(1)->user_elevation_type = tokens::ElevationType::kLimited; });
  update([](sessions::SessionTable& t) {
    t.find(1)->user_name.clear();
    t.find(1)->user_sid.clear();
  });
  EXPECT_FALSE(active_user_binding()) << "nobody signed in";
  update([](sessions::SessionTable& t) { t.console = sessions::kNoConsoleSession; });
  EXPECT_FALSE(active_user_binding());
  update([](sessions::SessionTable& t) { t.console = 0; });
  EXPECT_FALSE(active_user_binding());
}

TEST_F(ConsoleChecksTest, OnlyTheConsoleUsersOwnUnelevatedProcessIsTheConsoleUser) {
  using cua_process::current_process_is_active_console_user;
  place(user());
  EXPECT_TRUE(current_process_is_active_console_user());
  tokens::ProcessIdentity elevated = user();
  elevated.token.elevated = true;
  place(elevated);
  EXPECT_FALSE(current_process_is_active_console_user());
  place(testing::console_system_identity(1));
  EXPECT_FALSE(current_process_is_active_console_user()) << "LocalSystem in the console session";
  place(tokens::service_identity());
  EXPECT_FALSE(current_process_is_active_console_user());
  place(user());
  update([](sessions::SessionTable& t) { t.console = sessions::kNoConsoleSession; });
  EXPECT_FALSE(current_process_is_active_console_user());
}

TEST_F(ConsoleChecksTest, TheConsoleIdentityOfAToken) {
  using cua_process::windows::token_console_identity;
  const tokens::TokenHandle alice(testing::console_user_token(console_));
  auto identity = token_console_identity(alice, 1);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->user_sid, *tokens::sid_from_string(testing::kConsoleUserSid));
  EXPECT_EQ(identity->logon_id, console_.logon_id);
  EXPECT_EQ(identity->session_id, 1u);
  EXPECT_FALSE(token_console_identity(alice, 2));
  EXPECT_FALSE(token_console_identity(tokens::TokenHandle(tokens::local_system_token(1)), 1));
  EXPECT_FALSE(token_console_identity(alice, 0));
  update([](sessions::SessionTable& t) {
    sessions::Session other = testing::signed_in_session(2);
    t.sessions.push_back(other);
    t.console = 2;
  });
  EXPECT_FALSE(token_console_identity(alice, 1)) << "the console moved to another session";
}

TEST_F(ConsoleChecksTest, TheInteractiveDesktopIsWinSta0DefaultByBytes) {
  using cua_driver::interactive_desktop_current;
  place(user());
  EXPECT_TRUE(interactive_desktop_current());
  const struct {
    const char* name;
    std::optional<std::u16string> input_desktop;
  } refused[] = {
      {"the secure desktop", u"Winlogon"},
      {"another letter case", u"default"},
      {"no input desktop", std::nullopt},
      {"a long name", std::u16string(70, u'D')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    update([&](sessions::SessionTable& t) { t.find(1)->input_desktop = c.input_desktop; });
    EXPECT_FALSE(interactive_desktop_current());
  }
  update([](sessions::SessionTable& t) { t.find(1)->input_desktop = u"Default"; });
  EXPECT_TRUE(interactive_desktop_current()) << "back on the user's desktop";
  tokens::ProcessIdentity service_station = user();
  service_station.window_station = std::u16string(tokens::kServiceWindowStation);
  place(service_station);
  EXPECT_FALSE(interactive_desktop_current());

  platform::desktop::UserObject named(u"Ab\xD800" u"c");
  EXPECT_EQ(cua_driver::interactive_desktop::name(named), "Ab\xEF\xBF\xBD" "c") << "a lone surrogate is replaced";
}

}  // namespace
}  // namespace ostrel::service
