// HKEY_CURRENT_USER and HKEY_CLASSES_ROOT open on any host root, as on every
// Windows machine: the LocalSystem profile and the machine's classes.
#include <gtest/gtest.h>

#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::registry {
namespace {

TEST(RegistryPredefinedRoots, CurrentUserAndClassesRootOpenOnAFreshHostRoot) {
  testing::ScopedHostRoot host;
  for (RootKey root : {RootKey::kCurrentUser, RootKey::kClassesRoot}) {
    for (std::uint32_t view : {kKeyWow6464Key, kKeyWow6432Key}) {
      auto opened = open_key(Key::root(root), u"", 0, kKeyRead | view);
      ASSERT_TRUE(opened.ok()) << static_cast<int>(root) << " " << message(opened.error());
      std::array<char16_t, 64> name{};
      EXPECT_EQ(enum_key(*opened, 0, name, nullptr).error(), RegError::kNoMoreItems);
    }
  }
  // They are the keys they stand for.
  ASSERT_TRUE(seed::string_value(RootKey::kCurrentUser, "Software\\Ostrel", "Who", "system").ok());
  EXPECT_TRUE(open_key(users(), u"S-1-5-18\\Software\\Ostrel", 0, kKeyRead).ok());
  ASSERT_TRUE(seed::key(RootKey::kLocalMachine, "SOFTWARE\\Classes\\.ostrel").ok());
  EXPECT_TRUE(open_key(classes_root(), u".ostrel", 0, kKeyRead).ok());
  // Other paths below them are not made up.
  EXPECT_EQ(open_key(current_user(), u"Missing", 0, kKeyRead).error(), RegError::kFileNotFound);
}

}  // namespace
}  // namespace ostrel::platform::registry
