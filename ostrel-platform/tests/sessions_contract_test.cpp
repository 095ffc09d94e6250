// Terminal Services sessions as both hosts give them: the console session
// this process runs in, the session list, what one session tells and who
// may have its user's token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "signed_in_host.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::sessions {
namespace {

using SessionsContract = testing::SignedInHost;

// A text buffer: UTF-16LE units ending with one NUL unit.
std::u16string text_of(const SessionInfoBuffer& buffer) {
  const auto& bytes = buffer.bytes();
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.size() % 2, 0u);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), u'\0');
  if (!text.empty()) text.pop_back();
  return text;
}

std::u16string own_user_name() {
  std::vector<char16_t> name(257);
  std::uint32_t units = static_cast<std::uint32_t>(name.size());
  EXPECT_TRUE(tokens::get_user_name(name, &units).ok());
  return std::u16string(name.data(), units > 0 ? units - 1 : 0);
}

TEST_F(SessionsContract, ThisProcessRunsInTheConsoleSession) {
  const std::uint32_t console = active_console_session_id();
  ASSERT_NE(console, kNoConsoleSession);
  EXPECT_EQ(tokens::process_id_to_session_id(current_process_id()).value(), console);
}

TEST_F(SessionsContract, TheConsoleSessionIsListed) {
  if (testing::under_wine()) {
    GTEST_SKIP() << "Wine 8's WTSEnumerateSessionsW is a stub: TRUE with 0 sessions, whatever the arguments";
  }
  EXPECT_EQ(enumerate_sessions(0, 0, 2).error(), kErrorInvalidParameter);
  EXPECT_EQ(enumerate_sessions(0, 1, 1).error(), kErrorInvalidParameter);
  auto list = enumerate_sessions(0, 0, 1);
  ASSERT_TRUE(list.ok()) << list.error();
  const std::uint32_t console = active_console_session_id();
  bool seen = false;
  for (const SessionListEntry& s : *list) {
    if (s.session_id != console) continue;
    seen = true;
    EXPECT_EQ(s.win_station_name, u"Console");
    EXPECT_EQ(s.state, ConnectState::kActive);
  }
  EXPECT_TRUE(seen);
}

TEST_F(SessionsContract, TheConsoleSessionsUserIsTheOneThisProcessRunsAs) {
  const std::uint32_t console = active_console_session_id();
  auto user = query_session_information(console, InfoClass::kUserName);
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(text_of(*user), own_user_name());
  auto domain = query_session_information(console, InfoClass::kDomainName);
  ASSERT_TRUE(domain.ok()) << domain.error();
  EXPECT_FALSE(text_of(*domain).empty());
}

TEST_F(SessionsContract, TheConsoleSessionIsActiveAndUnlocked) {
  if (testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 fails WTSConnectState and WTSSessionInfoEx (FALSE, last error 0)";
  }
  const std::uint32_t console = active_console_session_id();
  auto state = query_session_information(console, InfoClass::kConnectState);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->bytes().size(), 4u);
  EXPECT_EQ(state->bytes()[0], static_cast<std::uint8_t>(ConnectState::kActive));
  auto ex = query_session_information(console, InfoClass::kSessionInfoEx);
  ASSERT_TRUE(ex.ok()) << ex.error();
  ASSERT_GE(ex->bytes().size(), 20u);
  EXPECT_EQ(ex->bytes()[0], 1) << "Level";
  EXPECT_EQ(ex->bytes()[8], console) << "SessionId";
  EXPECT_EQ(ex->bytes()[12], static_cast<std::uint8_t>(ConnectState::kActive));
  EXPECT_EQ(ex->bytes()[16], kSessionStateUnlock);
}

TEST_F(SessionsContract, OnlyLocalSystemHasAUsersToken) {
  auto own = tokens::open_current_process_token();
  ASSERT_TRUE(own.ok());
  if (own->token().user_sid == tokens::kLocalSystemSid) GTEST_SKIP() << "the tests run as LocalSystem";
  if (testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 gives any caller a token of its own identity (WTSQueryUserToken)";
  }
  EXPECT_EQ(query_user_token(active_console_session_id()).error(), kErrorPrivilegeNotHeld);
}

}  // namespace
}  // namespace ostrel::platform::sessions
