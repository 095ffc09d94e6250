#include "ostrel/platform/sessions.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::sessions {
namespace {

using ostrel::testing::ScopedHostRoot;

std::string text_of(const SessionInfoBuffer& buffer) {
  const auto& b = buffer.bytes();
  EXPECT_GE(b.size(), 2u);
  EXPECT_EQ(b[b.size() - 1], 0);
  EXPECT_EQ(b[b.size() - 2], 0);
  return utf16::utf8_from_le_bytes_lossy(std::span(b.data(), b.size() - 2));
}

TEST(Sessions, DefaultConsoleIsActiveWithNobody) {
  ScopedHostRoot host;
  EXPECT_EQ(active_console_session_id(), 1u);
  auto user = query_session_information(1, InfoClass::kUserName);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->bytes(), (std::vector<std::uint8_t>{0, 0})) << "just the NUL";
  auto state = query_session_information(1, InfoClass::kConnectState);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->bytes(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(session_locked(1), false);
}

TEST(Sessions, SetModelIsWhatTheCallsAnswer) {
  ScopedHostRoot host;
  ConsoleSession s;
  s.id = 3;
  s.state = ConnectState::kDisconnected;
  s.user_name = "Jörg Ösel";
  s.domain_name = "WORKGROUP";
  s.locked = true;
  ASSERT_TRUE(set_console_session(s).ok());

  EXPECT_EQ(active_console_session_id(), 3u);
  auto user = query_session_information(3, InfoClass::kUserName);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(text_of(user.value()), "Jörg Ösel");
  auto domain = query_session_information(3, InfoClass::kDomainName);
  ASSERT_TRUE(domain.ok());
  EXPECT_EQ(text_of(domain.value()), "WORKGROUP");
  auto state = query_session_information(3, InfoClass::kConnectState);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->bytes(), (std::vector<std::uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(session_locked(3), true);

  auto other = query_session_information(1, InfoClass::kUserName);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), kErrorNotFound);
  EXPECT_EQ(session_locked(1), std::nullopt);

  const ConsoleSession back = console_session();
  EXPECT_EQ(back.user_name, s.user_name);
  EXPECT_EQ(back.state, s.state);
}

TEST(Sessions, NoConsoleSession) {
  ScopedHostRoot host;
  ConsoleSession s;
  s.id = kNoConsoleSession;
  ASSERT_TRUE(set_console_session(s).ok());
  EXPECT_EQ(active_console_session_id(), kNoConsoleSession);
  EXPECT_FALSE(query_session_information(kNoConsoleSession, InfoClass::kUserName).ok());
}

}  // namespace
}  // namespace ostrel::platform::sessions
