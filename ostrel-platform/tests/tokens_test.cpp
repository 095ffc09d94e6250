#include "ostrel/platform/tokens.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::tokens {
namespace {

using ostrel::testing::ScopedHostRoot;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;

std::uint32_t self() { return static_cast<std::uint32_t>(::getpid()); }

Token user_token() {
  Token t;
  t.user_sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
  t.logon_id = {0x5a5a, 1};
  t.session_id = 1;
  t.elevated = false;
  t.elevation_type = ElevationType::kLimited;
  return t;
}

TEST(Tokens, AProcessWithoutARecordHasNoToken) {
  ScopedHostRoot host;
  auto opened = open_current_process_token();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), kErrorAccessDenied);
  EXPECT_EQ(process_id_to_session_id(self()).error(), kErrorAccessDenied);
  EXPECT_EQ(open_process_token(0x7FFFFFF0).error(), kErrorInvalidParameter) << "no such process";
  EXPECT_EQ(open_thread_token().error(), kErrorNoToken);
}

TEST(Tokens, RecordedIdentityIsWhatTheCallsAnswer) {
  ScopedHostRoot host;
  ProcessIdentity id;
  id.token = user_token();
  id.window_station = u"WinSta0";
  id.desktop = u"Def%ault\xDC00";
  ASSERT_TRUE(record_process_identity(self(), id).ok());
  EXPECT_EQ(current_process_identity(), id);
  auto opened = open_current_process_token();
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->token(), id.token);
  EXPECT_EQ(process_id_to_session_id(self()).value(), 1u);

  std::uint32_t needed = 0;
  EXPECT_EQ(get_token_information(*opened, TokenInformationClass::kTokenUser, {}, &needed).error(),
            kErrorInsufficientBuffer);
  std::vector<std::uint8_t> user(needed);
  ASSERT_TRUE(get_token_information(*opened, TokenInformationClass::kTokenUser, user, &needed).ok());
  EXPECT_EQ(user.size(), 16u + 8u + 4u * 5u);
  EXPECT_EQ(sid_to_string(std::span(user).subspan(16)), id.token.user_sid);
  EXPECT_FALSE(is_local_system_sid(std::span(user).subspan(16)));

  std::vector<std::uint8_t> stats(56);
  ASSERT_TRUE(get_token_information(*opened, TokenInformationClass::kTokenStatistics, stats, &needed).ok());
  EXPECT_EQ(needed, 56u);
  EXPECT_EQ(stats[8], 0x5a);
  EXPECT_EQ(stats[12], 1) << "AuthenticationId.HighPart";
  std::vector<std::uint8_t> four(4);
  ASSERT_TRUE(get_token_information(*opened, TokenInformationClass::kTokenElevationType, four, &needed).ok());
  EXPECT_EQ(four[0], 3);
  ASSERT_TRUE(get_token_information(*opened, TokenInformationClass::kTokenSessionId, four, &needed).ok());
  EXPECT_EQ(four[0], 1);
}

TEST(Tokens, ARecordNeverAppliesToALaterProcessWithTheSamePid) {
  ScopedHostRoot host;
  ProcessIdentity id;
  id.token = local_system_token(0);
  ASSERT_TRUE(record_process_identity(self(), id).ok());
  // Rewrite the start time as another process's would be.
  const auto path = platform::host_root() / "tokens" / std::to_string(self());
  std::string text = ostrel::testing::read_file(path);
  const std::size_t at = text.find("start ");
  text.replace(at, text.find('\n', at) - at, "start 1");
  ostrel::testing::write_file(path, text);
  EXPECT_EQ(current_process_identity(), std::nullopt);
}

TEST(Tokens, ChildrenGetTheParentsIdentityOrTheOneGiven) {
  ScopedHostRoot host;
  ProcessIdentity parent;
  parent.token = local_system_token(0);
  parent.window_station = std::u16string(kServiceWindowStation);
  ASSERT_TRUE(record_process_identity(self(), parent).ok());

  ProcessOptions options;
  options.executable = kChild;
  options.arguments = {"sleep", "2000"};
  auto inherited = start_process(options);
  ASSERT_TRUE(inherited.ok()) << inherited.error().message;
  EXPECT_EQ(process_identity(inherited->process.id()), parent);

  ProcessIdentity user;
  user.token = user_token();
  options.identity = user;
  auto as_user = start_process(options);
  ASSERT_TRUE(as_user.ok());
  EXPECT_EQ(process_identity(as_user->process.id()), user);
  (void)inherited->process.terminate(1);
  (void)as_user->process.terminate(1);
  inherited->process.wait();
  as_user->process.wait();
}

TEST(Tokens, ImpersonationIsPerThreadAndScoped) {
  {
    ScopedImpersonation as_user(user_token());
    ASSERT_TRUE(open_thread_token().ok());
    EXPECT_EQ(open_thread_token()->token().user_sid, user_token().user_sid);
    std::thread([] { EXPECT_FALSE(open_thread_token().ok()); }).join();
  }
  EXPECT_EQ(open_thread_token().error(), kErrorNoToken);
}

TEST(Tokens, LinkedTokensAreTheOtherHalfOfASplitLogon) {
  Token elevated = user_token();
  elevated.elevated = true;
  elevated.elevation_type = ElevationType::kFull;
  auto limited = query_linked_token(TokenHandle(elevated));
  ASSERT_TRUE(limited.ok());
  EXPECT_FALSE(limited->token().elevated);
  EXPECT_EQ(limited->token().elevation_type, ElevationType::kLimited);
  EXPECT_EQ(limited->token().user_sid, elevated.user_sid);
  EXPECT_EQ(limited->token().session_id, elevated.session_id);
  EXPECT_NE(limited->token().logon_id, elevated.logon_id) << "a logon session of its own";
  auto back = query_linked_token(*limited);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->token(), elevated);

  Token standard = user_token();
  standard.elevation_type = ElevationType::kDefault;
  EXPECT_EQ(query_linked_token(TokenHandle(standard)).error(), kErrorNoSuchLogonSession);
}

TEST(Tokens, DuplicatesReportWhatTheOriginalDoes) {
  const std::uint32_t access =
      kTokenAssignPrimary | kTokenDuplicate | kTokenQuery | kTokenAdjustDefault | kTokenAdjustSessionId;
  auto copy = duplicate_token_ex(TokenHandle(user_token()), access, ImpersonationLevel::kImpersonation,
                                 TokenType::kPrimary);
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->token(), user_token());
  auto same_access = duplicate_token_ex(TokenHandle(user_token()), 0, ImpersonationLevel::kImpersonation,
                                        TokenType::kPrimary);
  ASSERT_TRUE(same_access.ok()) << "no access asked for is the original's";
  EXPECT_EQ(same_access->token(), user_token());
  EXPECT_EQ(duplicate_token_ex(TokenHandle(user_token()), access, ImpersonationLevel::kImpersonation,
                               static_cast<TokenType>(3))
                .error(),
            kErrorInvalidParameter);
}

TEST(Tokens, UserNamesComeFromTheSessionTable) {
  ScopedHostRoot host;
  std::array<char16_t, 16> buffer{};
  std::uint32_t units = buffer.size();
  EXPECT_EQ(get_user_name(buffer, &units).error(), kErrorAccessDenied) << "no token";

  ProcessIdentity id;
  id.token = user_token();
  ASSERT_TRUE(record_process_identity(self(), id).ok());
  units = buffer.size();
  EXPECT_EQ(get_user_name(buffer, &units).error(), kErrorNoneMapped) << "no session names the user";

  sessions::Session s;
  s.id = 1;
  s.user_name = u"alice";
  s.user_sid = id.token.user_sid;
  ASSERT_TRUE(sessions::put_session(s).ok());
  units = 5;
  EXPECT_EQ(get_user_name(buffer, &units).error(), kErrorInsufficientBuffer);
  EXPECT_EQ(units, 6u) << "the name and its NUL";
  ASSERT_TRUE(get_user_name(buffer, &units).ok());
  EXPECT_EQ(units, 6u);
  EXPECT_EQ(std::u16string(buffer.data()), u"alice");

  ScopedImpersonation system(local_system_token(0));
  units = buffer.size();
  ASSERT_TRUE(get_user_name(buffer, &units).ok());
  EXPECT_EQ(std::u16string(buffer.data()), u"SYSTEM") << "the thread's token first";
}

TEST(Tokens, SidTextAndBytes) {
  auto system = sid_from_string("S-1-5-18");
  ASSERT_TRUE(system.has_value());
  EXPECT_EQ(*system, (std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}));
  EXPECT_TRUE(is_local_system_sid(*system));
  EXPECT_EQ(get_length_sid(*system), 12u);
  EXPECT_EQ(get_length_sid(*sid_from_string("S-1-5-21-1-2-3-1001")), 28u);
  EXPECT_EQ(get_length_sid(std::vector<std::uint8_t>{1}), 0u);
  for (const char* bad : {"", "S-1", "S-1-5", "S-2-5-18", "S-1-5-x", "S-1-5-4294967296", "S-1-5-18-"}) {
    EXPECT_FALSE(sid_from_string(bad).has_value()) << bad;
  }
  EXPECT_FALSE(sid_to_string(std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}).has_value());
}

}  // namespace
}  // namespace ostrel::platform::tokens
