// A user's environment block as both hosts make it: the profile's
// variables of the token's user, and nothing of the caller's own.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "signed_in_host.hpp"

namespace ostrel::platform {
namespace {

using UserEnvironmentContract = testing::SignedInHost;

std::optional<std::string> value_of(const std::vector<std::string>& block, std::string_view name) {
  for (const std::string& entry : block) {
    const std::size_t equals = entry.find('=', 1);
    if (equals != std::string::npos && equals_ignoring_ascii_case(std::string_view(entry).substr(0, equals), name)) {
      return entry.substr(equals + 1);
    }
  }
  return std::nullopt;
}

TEST_F(UserEnvironmentContract, TheUsersProfileAndNothingOfTheCallers) {
  set_env("OSTREL_CONTRACT_CALLER_ONLY", "1");
  auto own = tokens::open_current_process_token();
  ASSERT_TRUE(own.ok());
  auto block = create_environment_block(*own);
  unset_env("OSTREL_CONTRACT_CALLER_ONLY");
  ASSERT_TRUE(block.ok()) << block.error();

  std::vector<char16_t> name(257);
  std::uint32_t units = static_cast<std::uint32_t>(name.size());
  ASSERT_TRUE(tokens::get_user_name(name, &units).ok());
  EXPECT_EQ(value_of(*block, "USERNAME"), utf16::to_utf8_lossy(std::u16string(name.data(), units - 1)));
  for (const char* variable : {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP"}) {
    EXPECT_FALSE(value_of(*block, variable).value_or("").empty()) << variable;
  }
  EXPECT_EQ(value_of(*block, "OSTREL_CONTRACT_CALLER_ONLY"), std::nullopt);

  std::set<std::string> names;
  for (const std::string& entry : *block) {
    const std::size_t equals = entry.find('=', 1);
    ASSERT_NE(equals, std::string::npos) << entry;
    EXPECT_TRUE(names.insert(ascii_lowercase(std::string_view(entry).substr(0, equals))).second) << "twice: " << entry;
  }
}

}  // namespace
}  // namespace ostrel::platform
