// Access tokens as both hosts give them: this process's own token and what
// the calls read from it, its copies and linked twin, impersonation, the
// SID conversions, and a child started under an identity.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "signed_in_host.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::tokens {
namespace {

using TokensContract = testing::SignedInHost;

std::uint32_t u32_of(const TokenHandle& token, TokenInformationClass info) {
  std::vector<std::uint8_t> four(4);
  std::uint32_t returned = 0;
  EXPECT_TRUE(get_token_information(token, info, four, &returned).ok()) << static_cast<std::uint32_t>(info);
  EXPECT_EQ(returned, 4u);
  return four[0] | (four[1] << 8) | (four[2] << 16) | (static_cast<std::uint32_t>(four[3]) << 24);
}

TEST_F(TokensContract, TheOwnTokenAnswersWhatItWasOpenedWith) {
  auto own = open_current_process_token();
  ASSERT_TRUE(own.ok()) << own.error();
  const Token& t = own->token();

  std::uint32_t needed = 0;
  EXPECT_EQ(get_token_information(*own, TokenInformationClass::kTokenUser, {}, &needed).error(),
            kErrorInsufficientBuffer);
  ASSERT_GT(needed, 16u + 8u);
  std::vector<std::uint8_t> user(needed);
  std::uint32_t returned = 0;
  ASSERT_TRUE(get_token_information(*own, TokenInformationClass::kTokenUser, user, &returned).ok());
  EXPECT_EQ(returned, needed);
  const auto sid = std::span<const std::uint8_t>(user).subspan(16);
  EXPECT_EQ(get_length_sid(sid), needed - 16);
  EXPECT_EQ(sid_to_string(sid), t.user_sid);
  EXPECT_EQ(is_local_system_sid(sid), t.user_sid == kLocalSystemSid);

  std::vector<std::uint8_t> statistics(56);
  ASSERT_TRUE(get_token_information(*own, TokenInformationClass::kTokenStatistics, statistics, &returned).ok());
  EXPECT_EQ(returned, 56u);
  EXPECT_EQ(statistics[8] | (statistics[9] << 8) | (statistics[10] << 16) | (statistics[11] << 24),
            static_cast<int>(t.logon_id.low));
  EXPECT_EQ(statistics[24], 1) << "TokenPrimary";

  EXPECT_EQ(u32_of(*own, TokenInformationClass::kTokenSessionId), t.session_id);
  EXPECT_EQ(u32_of(*own, TokenInformationClass::kTokenElevation), t.elevated ? 1u : 0u);
  EXPECT_EQ(u32_of(*own, TokenInformationClass::kTokenElevationType), static_cast<std::uint32_t>(t.elevation_type));
  EXPECT_EQ(process_id_to_session_id(current_process_id()).value(), t.session_id);
  auto again = open_process_token(current_process_id());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->token(), t);

  std::vector<std::uint8_t> two(2);
  EXPECT_EQ(get_token_information(*own, TokenInformationClass::kTokenSessionId, two, &returned).error(),
            kErrorInsufficientBuffer);
  EXPECT_EQ(returned, 4u) << "the size needed";
}

TEST_F(TokensContract, AProcessThatDoesNotRunHasNoToken) {
  EXPECT_EQ(open_process_token(0x7FFFFFF0).error(), kErrorInvalidParameter);
  EXPECT_EQ(process_id_to_session_id(0x7FFFFFF0).error(), kErrorInvalidParameter);
}

TEST_F(TokensContract, TheIdentityOfThisProcessIsItsTokenOnItsDesktop) {
  auto identity = current_process_identity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->token, open_current_process_token()->token());
  EXPECT_EQ(identity->window_station, u"WinSta0");
  EXPECT_EQ(identity->desktop, u"Default");
  EXPECT_EQ(process_identity(current_process_id()), identity);
}

TEST_F(TokensContract, ACopyReportsTheSameAndTakesAnotherSession) {
  auto own = open_current_process_token();
  ASSERT_TRUE(own.ok());
  auto copy = duplicate_token_ex(*own, kTokenQuery | kTokenDuplicate | kTokenAssignPrimary | kTokenAdjustDefault |
                                           kTokenAdjustSessionId,
                                 ImpersonationLevel::kImpersonation, TokenType::kPrimary);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(copy->token(), own->token());
  EXPECT_EQ(u32_of(*copy, TokenInformationClass::kTokenSessionId), own->token().session_id);
  auto same_access = duplicate_token_ex(*own, 0, ImpersonationLevel::kImpersonation, TokenType::kPrimary);
  ASSERT_TRUE(same_access.ok()) << "0 asks for the original's access: " << same_access.error();
  EXPECT_EQ(u32_of(*same_access, TokenInformationClass::kTokenElevation), own->token().elevated ? 1u : 0u);

  const std::uint32_t other = own->token().session_id + 1;
  auto moved = set_token_session_id(*copy, other);
  if (!moved.ok() && moved.error() == 1314u && !testing::under_wine()) {
    GTEST_SKIP() << "moving a token to another session needs the act-as-part-of-the-system right";
  }
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(copy->token().session_id, other);
  if (testing::under_wine()) GTEST_SKIP() << "Wine 8 accepts SetTokenInformation(TokenSessionId) but keeps the session";
  EXPECT_EQ(u32_of(*copy, TokenInformationClass::kTokenSessionId), other);
  EXPECT_EQ(u32_of(*own, TokenInformationClass::kTokenSessionId), own->token().session_id) << "the original stays";
}

TEST_F(TokensContract, AFullTokensLinkedTwinIsTheUnelevatedHalf) {
  auto own = open_current_process_token();
  ASSERT_TRUE(own.ok());
  auto linked = query_linked_token(*own);
  if (own->token().elevation_type == ElevationType::kDefault) {
    EXPECT_EQ(linked.error(), kErrorNoSuchLogonSession);
    return;
  }
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->token().user_sid, own->token().user_sid);
  const bool full = own->token().elevation_type == ElevationType::kFull;
  EXPECT_EQ(linked->token().elevation_type, full ? ElevationType::kLimited : ElevationType::kFull);
  EXPECT_EQ(linked->token().elevated, full ? false : true);
  // Wine 8 gives every token the logon id 0.
  if (!testing::under_wine()) {
    EXPECT_NE(linked->token().logon_id, own->token().logon_id);
  }
}

TEST_F(TokensContract, ImpersonationIsPerThreadAndEndsWithItsScope) {
  EXPECT_EQ(open_thread_token().error(), kErrorNoToken);
  auto own = open_current_process_token();
  ASSERT_TRUE(own.ok());
  {
    ScopedImpersonation as_self(own->token());
    auto thread = open_thread_token();
    ASSERT_TRUE(thread.ok()) << thread.error();
    EXPECT_EQ(thread->token().user_sid, own->token().user_sid);
    std::thread([] { EXPECT_EQ(open_thread_token().error(), kErrorNoToken); }).join();
  }
  EXPECT_EQ(open_thread_token().error(), kErrorNoToken);
}

TEST_F(TokensContract, TheUserNameComesWithItsNulAndTheRoomItNeeds) {
  std::uint32_t units = 0;
  EXPECT_EQ(get_user_name({}, &units).error(), kErrorInsufficientBuffer);
  ASSERT_GT(units, 1u);
  std::vector<char16_t> name(units + 4, u'x');
  std::uint32_t room = static_cast<std::uint32_t>(name.size());
  ASSERT_TRUE(get_user_name(name, &room).ok());
  EXPECT_EQ(room, units);
  EXPECT_EQ(name[units - 1], u'\0');
  EXPECT_NE(name[0], u'\0');
  std::vector<char16_t> short_buffer(units - 1);
  room = static_cast<std::uint32_t>(short_buffer.size());
  EXPECT_EQ(get_user_name(short_buffer, &room).error(), kErrorInsufficientBuffer);
  EXPECT_EQ(room, units);
  EXPECT_EQ(get_user_name(name, nullptr).error(), kErrorInvalidParameter);
}

TEST(TokensContractSids, StringsAndBinarySidsRoundTrip) {
  const char* const good[] = {
      "S-1-5-18",
      "S-1-5-32-544",
      "S-1-5-21-1004336348-1177238915-682003330-1001",
      "S-1-16-12288",
      "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
  };
  for (const char* text : good) {
    auto sid = sid_from_string(text);
    ASSERT_TRUE(sid.has_value()) << text;
    EXPECT_EQ(sid->size(), get_length_sid(*sid)) << text;
    EXPECT_EQ(sid_to_string(*sid), text);
    EXPECT_EQ(is_local_system_sid(*sid), std::string(text) == "S-1-5-18") << text;
  }
  const char* const bad[] = {
      "", "S-1", "S-1-", "X-1-5-18", "S-2-5-18", "S-1-5-18-", "S-1-5--18", "S-1-5-18x", "S-1-5-+18",
      "S-1-5-4294967296", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "SY", "S-1-0x5-18",
  };
  for (const char* text : bad) EXPECT_EQ(sid_from_string(text), std::nullopt) << text;

  auto system = sid_from_string("S-1-5-18");
  ASSERT_TRUE(system.has_value());
  const std::span<const std::uint8_t> whole(*system);
  EXPECT_EQ(sid_to_string(whole.first(whole.size() - 1)), std::nullopt) << "cut short";
  EXPECT_FALSE(is_local_system_sid(whole.first(whole.size() - 1)));
  std::vector<std::uint8_t> longer(system->begin(), system->end());
  longer.push_back(0);
  EXPECT_EQ(sid_to_string(longer), std::nullopt) << "bytes beyond the SID";
  EXPECT_EQ(get_length_sid(whole.first(1)), 0u);
  std::vector<std::uint8_t> revision2 = *system;
  revision2[0] = 2;
  EXPECT_EQ(sid_to_string(revision2), std::nullopt);
}

TEST_F(TokensContract, AChildRunsUnderTheIdentityItIsGiven) {
  auto identity = current_process_identity();
  ASSERT_TRUE(identity.has_value());
  auto own = open_current_process_token();
  ASSERT_TRUE(own.ok());
  auto environment = create_environment_block(*own);
  ASSERT_TRUE(environment.ok()) << environment.error();

  ProcessOptions options;
  options.executable = OSTREL_PROCESS_TEST_CHILD;
  options.arguments = {"sleep", "20000"};
  options.environment = child_environment(std::move(*environment));
  options.identity = identity;
  auto started = start_process(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(process_id_to_session_id(started->process.id()).value(), identity->token.session_id);
  auto child = open_process_token(started->process.id());
  ASSERT_TRUE(child.ok()) << child.error();
  EXPECT_EQ(child->token().user_sid, identity->token.user_sid);
  EXPECT_EQ(child->token().elevation_type, identity->token.elevation_type);
  ASSERT_TRUE(started->process.terminate(7).ok());
  EXPECT_EQ(started->process.wait().code, 7u);

  options.arguments = {"exit", "5"};
  auto ended = start_process(options);
  ASSERT_TRUE(ended.ok()) << ended.error().text();
  EXPECT_EQ(ended->process.wait().code, 5u);
}

TEST_F(TokensContract, AChildNeedsAnOpenedTokenOnWindows) {
  // A Token of values names a token only the stand-in keeps.
  ProcessOptions options;
  options.executable = OSTREL_PROCESS_TEST_CHILD;
  options.arguments = {"exit", "0"};
  options.identity = service_identity();
  auto started = start_process(options);
#if defined(_WIN32)
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(win32_error_of(started.error()), 6u) << "ERROR_INVALID_HANDLE";
#else
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started->process.wait().code, 0u);
#endif
}

}  // namespace
}  // namespace ostrel::platform::tokens
