#include "ostrel/platform/sessions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ostrel/platform/fault_injection.hpp"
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

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(Sessions, DefaultTableHasServicesAndAnEmptySignInConsole) {
  ScopedHostRoot host;
  EXPECT_EQ(active_console_session_id(), 1u);
  auto user = query_session_information(1, InfoClass::kUserName);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->bytes(), (std::vector<std::uint8_t>{0, 0})) << "just the NUL";
  auto state = query_session_information(1, InfoClass::kConnectState);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->bytes(), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  const SessionTable t = read_session_table();
  ASSERT_NE(t.find(0), nullptr);
  EXPECT_EQ(t.find(0)->state, ConnectState::kDisconnected);
  EXPECT_EQ(t.find(1)->input_desktop, std::u16string(u"Winlogon"));
}

TEST(Sessions, TableRoundTripsEveryFieldAndTheCallsAnswerFromIt) {
  ScopedHostRoot host;
  SessionTable t;
  t.console = 3;
  Session s;
  s.id = 3;
  s.state = ConnectState::kActive;
  s.connect_state = std::nullopt;
  s.user_name = u"J\u00f6rg \u00d6sel";
  s.domain_name = u"WORKGROUP%";
  s.user_sid = "S-1-5-21-1-2-3-1001";
  s.logon_id = {0x1234, -2};
  s.user_elevation_type = tokens::ElevationType::kFull;
  s.lock_flags = kSessionStateLock;
  s.input_desktop = std::u16string(u"De\xD800" u"fault");  // an unpaired surrogate survives
  s.x_display = ":42";
  t.sessions.push_back(s);
  Session other = s;
  other.id = 7;
  other.input_desktop = std::nullopt;
  other.connect_state = ConnectState::kShadow;
  t.sessions.push_back(other);
  ASSERT_TRUE(write_session_table(t).ok());
  EXPECT_EQ(read_session_table(), t);

  EXPECT_EQ(active_console_session_id(), 3u);
  auto user = query_session_information(3, InfoClass::kUserName);
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(text_of(user.value()), "J\xC3\xB6rg \xC3\x96sel");
  EXPECT_FALSE(query_session_information(3, InfoClass::kConnectState).ok()) << "the query fails";
  auto connect = query_session_information(7, InfoClass::kConnectState);
  ASSERT_TRUE(connect.ok());
  EXPECT_EQ(u32_at(connect->bytes(), 0), 3u);

  auto ex = query_session_information(3, InfoClass::kSessionInfoEx);
  ASSERT_TRUE(ex.ok());
  ASSERT_EQ(ex->bytes().size(), 232u);
  EXPECT_EQ(u32_at(ex->bytes(), 0), 1u) << "level";
  EXPECT_EQ(u32_at(ex->bytes(), 8), 3u) << "session id";
  EXPECT_EQ(u32_at(ex->bytes(), 12), 0u) << "active";
  EXPECT_EQ(u32_at(ex->bytes(), 16), kSessionStateLock);
  EXPECT_EQ(ex->bytes()[86], 'J') << "user name";

  auto missing = query_session_information(1, InfoClass::kUserName);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kErrorNotFound);
  EXPECT_EQ(session_x_display(3), ":42");
  EXPECT_EQ(session_x_display(1), "");
}

TEST(Sessions, UpdatesChangeOneSessionAndTheHookRunsBetweenReads) {
  ScopedHostRoot host;
  Session s;
  s.id = 2;
  s.user_name = u"alice";
  ASSERT_TRUE(put_session(s).ok());
  ASSERT_TRUE(update_session_table([](SessionTable& t) { t.console = 2; }).ok());
  EXPECT_EQ(active_console_session_id(), 2u);
  EXPECT_NE(read_session_table().find(1), nullptr) << "the default sessions stay";

  set_table_read_hook([](std::uint64_t index) {
    if (index == 1) {
      ASSERT_TRUE(update_session_table([](SessionTable& t) { t.console = kNoConsoleSession; }).ok());
    }
  });
  EXPECT_EQ(active_console_session_id(), 2u);
  EXPECT_EQ(active_console_session_id(), kNoConsoleSession) << "changed before the second read";
  set_table_read_hook({});
}

TEST(Sessions, OnlyLocalSystemGetsASessionUsersToken) {
  ScopedHostRoot host;
  Session s;
  s.id = 4;
  s.user_name = u"alice";
  s.user_sid = "S-1-5-21-1-2-3-1001";
  s.logon_id = {0x2a, 1};
  ASSERT_TRUE(put_session(s).ok());
  Session admin = s;
  admin.id = 5;
  admin.user_elevation_type = tokens::ElevationType::kFull;
  ASSERT_TRUE(put_session(admin).ok());

  // No recorded identity, then a user's process: not LocalSystem.
  EXPECT_EQ(query_user_token(4).error(), kErrorPrivilegeNotHeld);
  tokens::ProcessIdentity user;
  user.token.user_sid = s.user_sid;
  user.token.session_id = 4;
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), user).ok());
  EXPECT_EQ(query_user_token(4).error(), kErrorPrivilegeNotHeld);

  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), tokens::service_identity()).ok());
  auto token = query_user_token(4);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->token().user_sid, s.user_sid);
  EXPECT_EQ(token->token().logon_id, s.logon_id);
  EXPECT_EQ(token->token().session_id, 4u);
  EXPECT_FALSE(token->token().elevated);
  EXPECT_EQ(token->token().elevation_type, tokens::ElevationType::kLimited);
  auto elevated = query_user_token(5);
  ASSERT_TRUE(elevated.ok());
  EXPECT_TRUE(elevated->token().elevated);
  EXPECT_EQ(elevated->token().elevation_type, tokens::ElevationType::kFull);

  EXPECT_EQ(query_user_token(1).error(), kErrorNoToken) << "nobody signed in";
  EXPECT_EQ(query_user_token(9).error(), kErrorFileNotFound);
}

TEST(Sessions, EnumerationListsTheTableAndAnUnsplitAdministratorHasNoTwin) {
  ScopedHostRoot host;
  Session remote;
  remote.id = 7;
  remote.user_name = u"bob";
  remote.user_sid = "S-1-5-21-1-2-3-1002";
  remote.user_elevation_type = tokens::ElevationType::kDefault;
  remote.user_elevated_unsplit = true;  // User Account Control off
  ASSERT_TRUE(put_session(remote).ok());
  Session gone = remote;
  gone.id = 8;
  gone.state = ConnectState::kDisconnected;
  ASSERT_TRUE(put_session(gone).ok());

  auto list = enumerate_sessions(0, 0, 1);
  ASSERT_TRUE(list.ok());
  const std::vector<SessionListEntry> expected{{0, u"Services", ConnectState::kDisconnected},
                                               {1, u"Console", ConnectState::kActive},
                                               {7, u"RDP-Tcp#7", ConnectState::kActive},
                                               {8, u"RDP-Tcp#8", ConnectState::kDisconnected}};
  EXPECT_EQ(*list, expected);
  EXPECT_EQ(enumerate_sessions(1, 0, 1).error(), kErrorInvalidParameter) << "only the local server";
  EXPECT_EQ(enumerate_sessions(0, 1, 1).error(), kErrorInvalidParameter);
  EXPECT_EQ(enumerate_sessions(0, 0, 2).error(), kErrorInvalidParameter);
  faults::inject("WTSEnumerateSessionsW", 1722);
  EXPECT_EQ(enumerate_sessions(0, 0, 1).error(), 1722u);
  EXPECT_TRUE(enumerate_sessions(0, 0, 1).ok());

  // The unsplit administrator's token is elevated and has no linked token.
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), tokens::service_identity()).ok());
  auto token = query_user_token(7);
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(token->token().elevated);
  EXPECT_EQ(token->token().elevation_type, tokens::ElevationType::kDefault);
  EXPECT_EQ(tokens::query_linked_token(*token).error(), tokens::kErrorNoSuchLogonSession);
}

TEST(Sessions, AnUnreadableTableHasNoConsole) {
  ScopedHostRoot host;
  namespace fs = std::filesystem;
  // A table with a console, that a followed link would show.
  ASSERT_NE(active_console_session_id(), kNoConsoleSession);
  ASSERT_TRUE(write_session_table(read_session_table()).ok());
  fs::rename(session_table_file(), host.root() / "a-table");
  const std::function<void()> plants[] = {
      [] { ostrel::testing::write_file(session_table_file(), "not a table\n"); },
      // Neither waited on nor followed.
      [] { ASSERT_EQ(::mkfifo(session_table_file().c_str(), 0600), 0); },
      [&] { fs::create_symlink(host.root() / "a-table", session_table_file()); },
  };
  for (const auto& plant : plants) {
    fs::remove_all(session_table_file());
    plant();
    EXPECT_EQ(active_console_session_id(), kNoConsoleSession);
    EXPECT_FALSE(query_session_information(1, InfoClass::kUserName).ok());
  }
}

}  // namespace
}  // namespace ostrel::platform::sessions
