#include "ostrel/platform/user_environment.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "console_session.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

using ostrel::testing::ScopedHostRoot;

std::optional<std::string> value_of(const std::vector<std::string>& block, const std::string& name) {
  for (const std::string& entry : block) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

TEST(UserEnvironment, TheMachineThenTheUsersProfileThenTheUsersOwnVariables) {
  ScopedHostRoot host;
  const auto session = ostrel::testing::signed_in_session(1);
  ostrel::testing::use_console_session(session);
  const std::string sid = session.user_sid;
  ASSERT_TRUE(registry::seed::string_value(registry::RootKey::kUsers, sid + "\\Environment", "EDITOR", "vi").ok());
  const auto expandable = registry::sz_bytes("%USERPROFILE%\\bin;%NOT_SET%");
  ASSERT_TRUE(registry::seed::value(registry::RootKey::kUsers, sid + "\\Environment", "Path",
                                    registry::kRegExpandSz, expandable)
                  .ok());
  set_env("OSTREL_TEST_PARENT_ONLY", "1");

  auto block = create_environment_block(tokens::TokenHandle(ostrel::testing::console_user_token(session)));
  unset_env("OSTREL_TEST_PARENT_ONLY");
  ASSERT_TRUE(block.ok());
  const std::string profile = (host.root() / "drive_c" / "Users" / "alice").string();
  EXPECT_EQ(value_of(*block, "USERNAME"), "alice");
  EXPECT_EQ(value_of(*block, "USERDOMAIN"), "WORKGROUP");
  EXPECT_EQ(value_of(*block, "USERPROFILE"), profile);
  EXPECT_EQ(value_of(*block, "LOCALAPPDATA"), profile + "/AppData/Local");
  // Signed in, so the profile is there: a program of the user can use its TEMP.
  EXPECT_TRUE(std::filesystem::is_directory(value_of(*block, "TEMP").value_or("")));
  EXPECT_TRUE(std::filesystem::is_directory(value_of(*block, "APPDATA").value_or("")));
  EXPECT_EQ(value_of(*block, "OSTREL_HOST_ROOT"), host.root().string());
  EXPECT_EQ(value_of(*block, "EDITOR"), "vi");
  EXPECT_EQ(value_of(*block, "PATH"), std::nullopt) << "the user's Path replaces the machine's in place";
  EXPECT_EQ(value_of(*block, "Path"), profile + "\\bin;%NOT_SET%");
  EXPECT_EQ(value_of(*block, "OSTREL_TEST_PARENT_ONLY"), std::nullopt) << "nothing of the caller's passes";
}

TEST(UserEnvironment, UnknownUsersHaveNoProfileAndFailuresAreReported) {
  ScopedHostRoot host;
  tokens::Token stranger = ostrel::testing::console_user_token(ostrel::testing::signed_in_session(1));
  stranger.user_sid = "S-1-5-21-1-2-3-4242";
  EXPECT_EQ(create_environment_block(tokens::TokenHandle(stranger)).error(), kErrorNoSuchUser);

  auto system = create_environment_block(tokens::TokenHandle(tokens::local_system_token(0)));
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(value_of(*system, "USERNAME"), "SYSTEM");

  faults::inject("CreateEnvironmentBlock", 1314);
  EXPECT_EQ(create_environment_block(tokens::TokenHandle(tokens::local_system_token(0))).error(), 1314u);
}

}  // namespace
}  // namespace ostrel::platform
