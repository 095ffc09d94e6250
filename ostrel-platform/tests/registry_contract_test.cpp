// The registry's contract as both hosts keep it: a key of the test's own
// below HKEY_CURRENT_USER\Software written and read back through the
// facility (on Windows the machine's registry, here the stand-in's hive in
// a fresh host root), and its errors.
#include <gtest/gtest.h>

#include <string>

#include "ostrel/platform/random.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::registry {
namespace {

std::u16string unique_key() {
  std::string name = "Software\\OstrelContract-";
  for (const std::uint8_t b : random_bytes(6)) name += "0123456789abcdef"[b & 0xF];
  return utf16::from_utf8_lossy(name);
}

std::string utf8(std::u16string_view text) { return utf16::to_utf8_lossy(text); }

class RegistryContract : public ::testing::Test {
 protected:
  void TearDown() override {
    // Marks a failed case left would keep the keys from being deleted.
    (void)seed::deny(RootKey::kCurrentUser, utf8(path_ + u"\\Inner"), {});
    (void)seed::deny(RootKey::kCurrentUser, utf8(path_), {});
    if (auto parent = open_key(current_user(), u"Software", 0, kKeyAllAccess)) {
      (void)delete_key(*parent, path_.substr(path_.find(u'\\') + 1) + u"\\Inner", 0);
      (void)delete_key(*parent, path_.substr(path_.find(u'\\') + 1), 0);
    }
  }
  ostrel::testing::ScopedHostRoot host_;
  const std::u16string path_ = unique_key();
};

TEST_F(RegistryContract, AKeyWrittenIsReadBack) {
  auto created = create_key(current_user(), path_, kRegOptionNonVolatile, kKeyAllAccess);
  ASSERT_TRUE(created.ok()) << code(created.error());
  EXPECT_TRUE(created->created);
  ASSERT_TRUE(set_value(created->key, u"Text", kRegSz, sz_bytes("h\xc3\xa9llo")).ok());
  ASSERT_TRUE(set_value(created->key, u"Number", kRegDword, dword_bytes(0x01020304)).ok());
  ASSERT_TRUE(set_value(created->key, u"List", kRegMultiSz, multi_sz_bytes({"a", "bc"})).ok());
  ASSERT_TRUE(set_value(created->key, u"", kRegBinary, std::vector<std::uint8_t>{1, 2, 3}).ok());
  created->key.close();

  auto again = create_key(current_user(), path_, 0, kKeyRead);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);

  auto key = open_key(current_user(), path_, 0, kKeyRead);
  ASSERT_TRUE(key.ok()) << code(key.error());
  auto text = read_value(*key, u"TEXT");  // names ignore case
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->type, kRegSz);
  EXPECT_EQ(text->data, sz_bytes("h\xc3\xa9llo"));
  auto number = read_value(*key, u"Number");
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(number->type, kRegDword);
  EXPECT_EQ(number->data, dword_bytes(0x01020304));
  auto list = read_value(*key, u"List");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->data, multi_sz_bytes({"a", "bc"}));
  auto unnamed = read_value(*key, u"");
  ASSERT_TRUE(unnamed.ok());
  EXPECT_EQ(unnamed->data, (std::vector<std::uint8_t>{1, 2, 3}));

  // A buffer too small reports the size it needs.
  std::uint8_t small[2];
  ValueReport report;
  EXPECT_EQ(query_value(*key, u"Number", std::span<std::uint8_t>(small), &report).error(), RegError::kMoreData);
  EXPECT_EQ(report.type, kRegDword);
  EXPECT_EQ(report.data_size, 4u);

  auto info = query_info_key(*key);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->values, 4u);
  EXPECT_EQ(info->subkeys, 0u);
  EXPECT_EQ(info->max_value_data_size, 12u);  // "héllo" and its NUL in UTF-16
  EXPECT_NE(info->last_write_time, 0u);

  std::vector<std::u16string> names;
  char16_t name[64];
  for (std::uint32_t i = 0;; ++i) {
    EnumValueReport r;
    auto e = enum_value(*key, i, name, std::nullopt, &r);
    if (!e.ok()) {
      EXPECT_EQ(e.error(), RegError::kNoMoreItems);
      break;
    }
    names.emplace_back(name, r.name_length);
  }
  EXPECT_EQ(names.size(), 4u);
}

TEST_F(RegistryContract, SubkeysValuesAndTheirDeletion) {
  auto created = create_key(current_user(), path_ + u"\\Inner", 0, kKeyAllAccess);
  ASSERT_TRUE(created.ok());
  auto outer = open_key(current_user(), path_, 0, kKeyAllAccess);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(subkey_names(*outer), std::vector<std::u16string>{u"Inner"});
  ASSERT_TRUE(set_value(*outer, u"V", kRegQword, qword_bytes(7)).ok());
  ASSERT_TRUE(delete_value(*outer, u"v").ok());
  EXPECT_EQ(delete_value(*outer, u"V").error(), RegError::kFileNotFound);
  created->key.close();
  ASSERT_TRUE(delete_key(*outer, u"Inner", 0).ok());
  EXPECT_TRUE(subkey_names(*outer).empty());
  EXPECT_EQ(open_key(current_user(), path_ + u"\\Inner", 0, kKeyRead).error(), RegError::kFileNotFound);
  EXPECT_EQ(read_value(*outer, u"Missing").error(), RegError::kFileNotFound);
}

TEST_F(RegistryContract, MarkedKeysRefuseOpening) {
  ASSERT_TRUE(seed::string_value(RootKey::kCurrentUser, utf8(path_ + u"\\Inner"), "V", "x").ok());
  ASSERT_TRUE(seed::deny(RootKey::kCurrentUser, utf8(path_), {.read = true}).ok());
  ASSERT_TRUE(seed::deny(RootKey::kCurrentUser, utf8(path_ + u"\\Inner"), {.write = true}).ok());
  EXPECT_EQ(seed::deny(RootKey::kCurrentUser, utf8(path_ + u"\\Missing"), {.read = true}).error(),
            RegError::kFileNotFound);
  if (ostrel::platform::testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 keeps a key's access list but never enforces it";
  }

  struct Case {
    std::u16string path;
    std::uint32_t access;
    bool ok;
  };
  const std::vector<Case> cases = {
      {path_, kKeyRead, false},
      {path_, kKeyQueryValue, false},
      {path_, kKeyEnumerateSubKeys, false},
      {path_, kKeySetValue, true},
      {path_ + u"\\Inner", kKeyRead, true},  // no traverse check above
      {path_ + u"\\Inner", kKeySetValue, false},
      {path_ + u"\\Inner", kKeyAllAccess, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf8(c.path) + " access " + std::to_string(c.access));
    auto key = open_key(current_user(), c.path, 0, c.access);
    ASSERT_EQ(key.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(key.error(), RegError::kAccessDenied);
    }
  }
  EXPECT_EQ(create_key(current_user(), path_ + u"\\Inner\\New", 0, kKeyRead).error(), RegError::kAccessDenied);

  // Lifted: opened again as before.
  ASSERT_TRUE(seed::deny(RootKey::kCurrentUser, utf8(path_), {}).ok());
  ASSERT_TRUE(seed::deny(RootKey::kCurrentUser, utf8(path_ + u"\\Inner"), {}).ok());
  EXPECT_TRUE(open_key(current_user(), path_, 0, kKeyRead).ok());
  EXPECT_TRUE(open_key(current_user(), path_ + u"\\Inner", 0, kKeyAllAccess).ok());
}

}  // namespace
}  // namespace ostrel::platform::registry
