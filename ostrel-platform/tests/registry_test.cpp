#include "ostrel/platform/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::registry {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char16_t kServiceKey[] = u"SYSTEM\\CurrentControlSet\\Services\\OstrelAgent";

std::u16string u16(std::string_view s) { return utf16::from_utf8_lossy(s); }

Key open_or_die(const Key& parent, std::u16string_view path, std::uint32_t options = 0,
                std::uint32_t access = kKeyAllAccess) {
  auto key = open_key(parent, path, options, access);
  EXPECT_TRUE(key.ok()) << (key.ok() ? "" : message(key.error()));
  return key.ok() ? std::move(key).value() : Key();
}

Key create_or_die(const Key& parent, std::u16string_view path, std::uint32_t options = 0,
                  std::uint32_t access = kKeyAllAccess) {
  auto key = create_key(parent, path, options, access);
  EXPECT_TRUE(key.ok()) << (key.ok() ? "" : message(key.error()));
  return key.ok() ? std::move(key->key) : Key();
}

Bytes read_bytes(const Key& key, std::u16string_view name, std::uint32_t* type = nullptr) {
  auto value = read_value(key, name);
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : message(value.error()));
  if (!value.ok()) return {};
  if (type != nullptr) *type = value->type;
  return value->data;
}

// Reading afresh from disk, as another process would: the cache belongs to
// the host root, so a round trip through another root drops it.
void forget_cache(const std::filesystem::path& root) {
  testing::TempDir elsewhere;
  set_host_root(elsewhere.path());
  (void)query_info_key(local_machine());
  set_host_root(root);
}

// Runs `body` in a forked child; the child's exit status is the result.
int run_in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

class RegistryTest : public ::testing::Test {
 protected:
  testing::ScopedHostRoot host_;
};

TEST_F(RegistryTest, ValuesKeepTypeAndExactBytes) {
  struct Case {
    const char* label;
    std::uint32_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {"none empty", kRegNone, {}},
      {"sz terminated", kRegSz, sz_bytes("abc")},
      {"sz two nuls", kRegSz, {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
      {"sz odd size", kRegSz, {'a', 0, 'b', 0, 'c'}},
      {"expand sz", kRegExpandSz, sz_bytes("%SystemRoot%\\x")},
      {"binary", kRegBinary, {0x00, 0xFF, 0x10}},
      {"dword", kRegDword, dword_bytes(0xDEADBEEF)},
      {"dword short", kRegDword, {1, 2, 3}},
      {"dword big endian", kRegDwordBigEndian, {0, 0, 0, 1}},
      {"link", kRegLink, utf16::le_bytes(u"\\REGISTRY\\MACHINE\\X")},
      {"multi sz", kRegMultiSz, multi_sz_bytes({"Path=C:\\", "OSTREL_X=1"})},
      {"multi sz empty list", kRegMultiSz, multi_sz_bytes({})},
      {"multi sz zero bytes", kRegMultiSz, {}},
      {"multi sz odd", kRegMultiSz, {'A', 0, '=', 0, 0}},
      {"multi sz unterminated", kRegMultiSz, {'A', 0, '=', 0, '1', 0}},
      {"multi sz one nul", kRegMultiSz, {0, 0}},
      {"resource list", kRegResourceList, {9, 9}},
      {"qword", kRegQword, qword_bytes(UINT64_MAX)},
      {"type 12", 12, {1}},
      {"type max", 0xFFFFFFFF, {0xAB}},
  };
  Key key = create_or_die(local_machine(), kServiceKey);
  for (const auto& c : cases) {
    ASSERT_TRUE(set_value(key, u16(c.label), c.type, c.data).ok()) << c.label;
  }
  forget_cache(host_.root());
  Key reopened = open_or_die(local_machine(), kServiceKey, 0, kKeyRead);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ValueReport report;
    ASSERT_TRUE(query_value(reopened, u16(c.label), std::nullopt, &report).ok());
    EXPECT_EQ(report.type, c.type);
    EXPECT_EQ(report.data_size, c.data.size());
    Bytes buffer(c.data.size() + 3, 0xEE);
    ASSERT_TRUE(query_value(reopened, u16(c.label), std::span(buffer), &report).ok());
    EXPECT_EQ(report.data_size, c.data.size());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.data.size()), c.data);
    EXPECT_EQ(buffer.back(), 0xEE);  // nothing written past the data
  }
}

TEST_F(RegistryTest, QueryValueBufferRules) {
  Key key = create_or_die(local_machine(), kServiceKey);
  const Bytes env = multi_sz_bytes({"A=1"});  // 10 bytes
  ASSERT_TRUE(set_value(key, u"Environment", kRegMultiSz, env).ok());
  ASSERT_TRUE(set_value(key, u"Empty", kRegBinary, {}).ok());

  // Type only, as a link probe asks.
  ValueReport report;
  ASSERT_TRUE(query_value(key, u"Environment", std::nullopt, &report).ok());
  EXPECT_EQ(report.type, kRegMultiSz);
  EXPECT_TRUE(query_value(key, u"Environment", std::nullopt, nullptr).ok());

  Bytes exact(env.size());
  ASSERT_TRUE(query_value(key, u"Environment", std::span(exact), &report).ok());
  EXPECT_EQ(exact, env);

  Bytes small(env.size() - 1, 0x55);
  report = {};
  EXPECT_EQ(query_value(key, u"Environment", std::span(small), &report).error(), RegError::kMoreData);
  EXPECT_EQ(report.type, kRegMultiSz);
  EXPECT_EQ(report.data_size, env.size());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0x55; }));

  Bytes none;
  EXPECT_TRUE(query_value(key, u"Empty", std::span(none), &report).ok());
  EXPECT_EQ(query_value(key, u"Environment", std::span(none), &report).error(), RegError::kMoreData);
  EXPECT_EQ(query_value(key, u"Missing", std::nullopt, &report).error(), RegError::kFileNotFound);
  EXPECT_EQ(code(RegError::kMoreData), 234u);
  EXPECT_EQ(code(RegError::kNoMoreItems), 259u);
}

TEST_F(RegistryTest, EnumValueOrderAndCapacity) {
  Key key = create_or_die(local_machine(), u"SOFTWARE\\Vendor");
  ASSERT_TRUE(set_value(key, u"zeta", kRegDword, dword_bytes(1)).ok());
  ASSERT_TRUE(set_value(key, u"alpha", kRegSz, sz_bytes("xy")).ok());
  ASSERT_TRUE(set_value(key, u"", kRegSz, sz_bytes("default")).ok());
  // Re-setting keeps the value's place and the case it was created with.
  ASSERT_TRUE(set_value(key, u"ZETA", kRegDword, dword_bytes(2)).ok());
  ASSERT_TRUE(delete_value(key, u"alpha").ok());
  ASSERT_TRUE(set_value(key, u"alpha", kRegBinary, Bytes{7}).ok());

  std::vector<std::u16string> names;
  std::array<char16_t, 64> name{};
  std::array<std::uint8_t, 64> data{};
  EnumValueReport report;
  std::uint32_t index = 0;
  for (;; ++index) {
    auto st = enum_value(key, index, name, std::span(data), &report);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), RegError::kNoMoreItems);
      break;
    }
    names.emplace_back(name.data(), report.name_length);
    EXPECT_EQ(name[report.name_length], u'\0');
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"zeta", u"", u"alpha"}));
  EXPECT_EQ(index, 3u);

  // "zeta" needs 5 units with its NUL.
  std::array<char16_t, 5> fits{};
  ASSERT_TRUE(enum_value(key, 0, fits, std::nullopt, &report).ok());
  EXPECT_EQ(report.data_size, 4u);
  std::array<char16_t, 4> short_name{u'q', u'q', u'q', u'q'};
  EXPECT_EQ(enum_value(key, 0, short_name, std::span(data), &report).error(), RegError::kMoreData);
  EXPECT_EQ(report.name_length, 4u);
  EXPECT_EQ(short_name[0], u'q');  // left alone

  // The name fits, the data does not: name stored, needed size reported.
  std::array<std::uint8_t, 3> small{};
  std::array<char16_t, 8> name8{};
  EXPECT_EQ(enum_value(key, 0, name8, std::span(small), &report).error(), RegError::kMoreData);
  EXPECT_EQ(std::u16string(name8.data()), u"zeta");
  EXPECT_EQ(report.type, kRegDword);
  EXPECT_EQ(report.data_size, 4u);
}

TEST_F(RegistryTest, EnumKeyIsCaseInsensitiveOrderAndEnds) {
  for (auto sub : {u"b", u"A", u"c", u"Bb"}) create_or_die(local_machine(), u"SOFTWARE\\K\\" + std::u16string(sub));
  Key key = open_or_die(local_machine(), u"software\\k", 0, kKeyRead);
  std::vector<std::u16string> names;
  std::array<char16_t, 16> name{};
  std::uint32_t length = 0;
  for (std::uint32_t i = 0;; ++i) {
    auto st = enum_key(key, i, name, &length);
    if (!st.ok()) {
      EXPECT_EQ(st.error(), RegError::kNoMoreItems);
      break;
    }
    names.emplace_back(name.data(), length);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"Bb", u"c"}));
  std::array<char16_t, 2> two{};
  EXPECT_EQ(enum_key(key, 2, two, &length).error(), RegError::kMoreData);
  EXPECT_EQ(length, 2u);
  std::array<char16_t, 3> three{};
  EXPECT_TRUE(enum_key(key, 2, three, &length).ok());
}

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndCasePreserving) {
  ASSERT_TRUE(seed::multi_sz_value(RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent",
                                   "Environment", {"A=1"})
                  .ok());
  Key key = open_or_die(local_machine(), u"system\\CURRENTCONTROLSET\\services\\ostrelagent", 0, kKeyRead);
  EXPECT_TRUE(query_value(key, u"ENVIRONMENT", std::nullopt, nullptr).ok());
  auto again = create_key(local_machine(), u"SYSTEM\\currentcontrolset", 0, kKeyRead);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  Key system = open_or_die(local_machine(), u"SYSTEM", 0, kKeyRead);
  std::array<char16_t, 64> name{};
  ASSERT_TRUE(enum_key(system, 0, name, nullptr).ok());
  EXPECT_EQ(std::u16string(name.data()), u"CurrentControlSet");
  EnumValueReport report;
  ASSERT_TRUE(enum_value(key, 0, name, std::nullopt, &report).ok());
  EXPECT_EQ(std::u16string(name.data()), u"Environment");
  // Non-ASCII letters fold too.
  create_or_die(local_machine(), u"SOFTWARE\\\u00E9t\u00E9");
  EXPECT_TRUE(open_key(local_machine(), u"SOFTWARE\\\u00C9T\u00C9", 0, kKeyRead).ok());
}

TEST_F(RegistryTest, ThirtyTwoBitViewRedirectsSoftware) {
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Vendor", "Which", "32", kKeyWow6432Key).ok());
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Vendor", "Which", "64", kKeyWow6464Key).ok());
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Classes\\.txt", "Shared", "yes").ok());
  ASSERT_TRUE(seed::key(RootKey::kLocalMachine, "SYSTEM\\Select").ok());

  struct Case {
    const char16_t* path;
    std::uint32_t view;
    bool exists;
    const char* which;  // value "Which" when present
  };
  const std::vector<Case> cases = {
      {u"SOFTWARE\\Vendor", kKeyWow6432Key, true, "32"},
      {u"SOFTWARE\\Vendor", kKeyWow6464Key, true, "64"},
      {u"SOFTWARE\\Vendor", 0, true, "64"},
      {u"SOFTWARE\\WOW6432Node\\Vendor", kKeyWow6464Key, true, "32"},
      {u"SOFTWARE\\WOW6432Node\\Vendor", kKeyWow6432Key, true, "32"},
      {u"SOFTWARE\\Classes\\.txt", kKeyWow6432Key, true, nullptr},
      {u"SYSTEM\\Select", kKeyWow6432Key, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16::to_utf8_lossy(c.path) + " view " + std::to_string(c.view));
    auto key = open_key(local_machine(), c.path, 0, kKeyRead | c.view);
    ASSERT_EQ(key.ok(), c.exists);
    if (c.which != nullptr) {
      EXPECT_EQ(read_bytes(*key, u"Which"), sz_bytes(c.which));
    }
  }
  // Classes is the same key in both views; HKCR shows it.
  Key classes = open_or_die(classes_root(), u".txt", 0, kKeyRead | kKeyWow6432Key);
  EXPECT_EQ(read_bytes(classes, u"Shared"), sz_bytes("yes"));
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE", 0, kKeyRead | kKeyWow6432Key | kKeyWow6464Key).error(),
            RegError::kInvalidParameter);
  // HKU is never redirected.
  ASSERT_TRUE(seed::key(RootKey::kUsers, "S-1-5-21-1\\SOFTWARE\\App", kKeyWow6432Key).ok());
  EXPECT_TRUE(open_key(users(), u"S-1-5-21-1\\SOFTWARE\\App", 0, kKeyRead).ok());
}

TEST_F(RegistryTest, LinkKeysAreFollowedUnlessOpenedAsLinks) {
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Target\\Child", "V", "target").ok());
  ASSERT_TRUE(seed::link(RootKey::kLocalMachine, "SOFTWARE\\Alias", RootKey::kLocalMachine, "SOFTWARE\\Target").ok());

  Key followed = open_or_die(local_machine(), u"SOFTWARE\\Alias", 0, kKeyRead);
  EXPECT_FALSE(followed.is_link());
  EXPECT_EQ(query_value(followed, u"SymbolicLinkValue", std::nullopt, nullptr).error(), RegError::kFileNotFound);
  Key child = open_or_die(followed, u"Child", 0, kKeyRead);
  EXPECT_EQ(read_bytes(child, u"V"), sz_bytes("target"));

  Key itself = open_or_die(local_machine(), u"SOFTWARE\\Alias", kRegOptionOpenLink, kKeyRead);
  EXPECT_TRUE(itself.is_link());
  ValueReport report;
  ASSERT_TRUE(query_value(itself, u"SymbolicLinkValue", std::nullopt, &report).ok());
  EXPECT_EQ(report.type, kRegLink);
  EXPECT_EQ(read_bytes(itself, u"SymbolicLinkValue"), utf16::le_bytes(u"\\REGISTRY\\MACHINE\\SOFTWARE\\Target"));
  std::uint32_t length = 0;
  std::array<char16_t, 16> name{};
  EXPECT_EQ(enum_key(itself, 0, name, &length).error(), RegError::kNoMoreItems);

  // Open-link applies to the last component only.
  Key through = open_or_die(local_machine(), u"SOFTWARE\\Alias\\Child", kRegOptionOpenLink, kKeyRead);
  EXPECT_FALSE(through.is_link());
  EXPECT_EQ(read_bytes(through, u"V"), sz_bytes("target"));

  // The parent lists the link key like any subkey.
  Key software = open_or_die(local_machine(), u"SOFTWARE", 0, kKeyRead);
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0; enum_key(software, i, name, &length).ok(); ++i) names.emplace_back(name.data());
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alias", u"Target"}));

  // Creating through the link lands in the target.
  create_or_die(local_machine(), u"SOFTWARE\\Alias\\New");
  EXPECT_TRUE(open_key(local_machine(), u"SOFTWARE\\Target\\New", 0, kKeyRead).ok());
  EXPECT_EQ(create_key(local_machine(), u"SOFTWARE\\Alias", kRegOptionCreateLink, kKeyAllAccess).error(),
            RegError::kAlreadyExists);
}

TEST_F(RegistryTest, LinkEdgeCases) {
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Real", "V", "machine").ok());
  ASSERT_TRUE(seed::link(RootKey::kUsers, "S-1-5-18\\ToMachine", RootKey::kLocalMachine, "SOFTWARE\\Real").ok());
  ASSERT_TRUE(seed::link(RootKey::kLocalMachine, "SOFTWARE\\Loop1", RootKey::kLocalMachine, "SOFTWARE\\Loop2").ok());
  ASSERT_TRUE(seed::link(RootKey::kLocalMachine, "SOFTWARE\\Loop2", RootKey::kLocalMachine, "SOFTWARE\\Loop1").ok());
  ASSERT_TRUE(seed::link(RootKey::kLocalMachine, "SOFTWARE\\Dangling", RootKey::kLocalMachine, "SOFTWARE\\Nowhere").ok());
  ASSERT_TRUE(create_key(local_machine(), u"SOFTWARE\\Unset", kRegOptionCreateLink, kKeyAllAccess).ok());

  Key cross = open_or_die(current_user(), u"ToMachine", 0, kKeyRead);
  EXPECT_EQ(read_bytes(cross, u"V"), sz_bytes("machine"));
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE\\Loop1", 0, kKeyRead).error(), RegError::kCantResolveFilename);
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE\\Dangling", 0, kKeyRead).error(), RegError::kFileNotFound);
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE\\Unset", 0, kKeyRead).error(), RegError::kFileNotFound);
  EXPECT_TRUE(open_key(local_machine(), u"SOFTWARE\\Unset", kRegOptionOpenLink, kKeyRead)->is_link());
  // A link key opened as itself can be deleted without touching its target.
  Key link = open_or_die(users(), u"S-1-5-18\\ToMachine", kRegOptionOpenLink, kKeyAllAccess);
  ASSERT_TRUE(delete_opened_key(link).ok());
  EXPECT_TRUE(open_key(local_machine(), u"SOFTWARE\\Real", 0, kKeyRead).ok());
}

TEST_F(RegistryTest, AccessDeniedMarksAndHandleRights) {
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, "SOFTWARE\\Locked\\Inner", "V", "x").ok());
  ASSERT_TRUE(seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Locked", {.read = true}).ok());
  ASSERT_TRUE(seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Locked\\Inner", {.write = true}).ok());

  struct Case {
    const char16_t* path;
    std::uint32_t access;
    bool ok;
  };
  const std::vector<Case> cases = {
      {u"SOFTWARE\\Locked", kKeyRead, false},
      {u"SOFTWARE\\Locked", kKeyQueryValue, false},
      {u"SOFTWARE\\Locked", kKeyEnumerateSubKeys, false},
      {u"SOFTWARE\\Locked", kKeySetValue, true},
      {u"SOFTWARE\\Locked\\Inner", kKeyRead, true},  // no traverse check above
      {u"SOFTWARE\\Locked\\Inner", kKeySetValue, false},
      {u"SOFTWARE\\Locked\\Inner", kKeyAllAccess, false},
      {u"SOFTWARE\\Locked\\Inner", kDelete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16::to_utf8_lossy(c.path) + " access " + std::to_string(c.access));
    auto key = open_key(local_machine(), c.path, 0, c.access);
    ASSERT_EQ(key.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(key.error(), RegError::kAccessDenied);
    }
  }
  EXPECT_EQ(create_key(local_machine(), u"SOFTWARE\\Locked\\Inner\\New", 0, kKeyRead).error(),
            RegError::kAccessDenied);
  EXPECT_EQ(delete_key(local_machine(), u"SOFTWARE\\Locked\\Inner", 0).error(), RegError::kAccessDenied);

  // A handle carries only the rights it was opened with.
  Key query_only = open_or_die(local_machine(), u"SOFTWARE\\Locked\\Inner", 0, kKeyQueryValue);
  EXPECT_TRUE(query_value(query_only, u"V", std::nullopt, nullptr).ok());
  std::array<char16_t, 8> name{};
  EXPECT_EQ(enum_key(query_only, 0, name, nullptr).error(), RegError::kAccessDenied);
  Key set_only = open_or_die(local_machine(), u"SOFTWARE\\Locked", 0, kKeySetValue);
  EXPECT_EQ(query_value(set_only, u"V", std::nullopt, nullptr).error(), RegError::kAccessDenied);
  EXPECT_TRUE(set_value(set_only, u"W", kRegDword, dword_bytes(1)).ok());
  EXPECT_EQ(delete_opened_key(set_only).error(), RegError::kAccessDenied);

  ASSERT_TRUE(seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Locked", {}).ok());
  EXPECT_TRUE(open_key(local_machine(), u"SOFTWARE\\Locked", 0, kKeyRead).ok());
}

TEST_F(RegistryTest, DeletingKeysAndValues) {
  Key parent = create_or_die(local_machine(), u"SOFTWARE\\Del\\Leaf");
  Key leaf = open_or_die(local_machine(), u"SOFTWARE\\Del\\Leaf");
  ASSERT_TRUE(set_value(leaf, u"V", kRegDword, dword_bytes(5)).ok());
  EXPECT_EQ(delete_value(leaf, u"Missing").error(), RegError::kFileNotFound);
  EXPECT_EQ(delete_key(local_machine(), u"SOFTWARE\\Del", 0).error(), RegError::kAccessDenied);
  ASSERT_TRUE(delete_key(local_machine(), u"software\\del\\LEAF", 0).ok());
  EXPECT_EQ(query_value(leaf, u"V", std::nullopt, nullptr).error(), RegError::kKeyDeleted);
  EXPECT_EQ(set_value(leaf, u"V", kRegDword, dword_bytes(6)).error(), RegError::kKeyDeleted);
  // A key of the same name created again is another key.
  create_or_die(local_machine(), u"SOFTWARE\\Del\\Leaf");
  EXPECT_EQ(query_value(leaf, u"V", std::nullopt, nullptr).error(), RegError::kKeyDeleted);
  EXPECT_EQ(delete_key(local_machine(), u"SOFTWARE\\Del\\Absent", 0).error(), RegError::kFileNotFound);
  EXPECT_EQ(delete_opened_key(local_machine()).error(), RegError::kAccessDenied);
}

TEST_F(RegistryTest, PathAndHandleErrors) {
  const std::vector<std::pair<std::u16string, RegError>> bad_paths = {
      {u"\\SOFTWARE", RegError::kBadPathname},
      {u"SOFTWARE\\\\X", RegError::kBadPathname},
      {u"SOFTWARE\\" + std::u16string(kMaxKeyNameLength + 1, u'k'), RegError::kInvalidParameter},
  };
  for (const auto& [path, error] : bad_paths) {
    EXPECT_EQ(create_key(local_machine(), path, 0, kKeyAllAccess).error(), error);
    EXPECT_EQ(open_key(local_machine(), path, 0, kKeyRead).error(), error);
  }
  // A trailing backslash is tolerated, a NUL ends the name as in C strings.
  create_or_die(local_machine(), u"SOFTWARE\\Trail\\");
  EXPECT_TRUE(open_key(local_machine(), std::u16string(u"SOFTWARE\\Trail\0junk", 19), 0, kKeyRead).ok());
  create_or_die(local_machine(), std::u16string(u"SOFTWARE\\Max\\") + std::u16string(kMaxKeyNameLength, u'k'));

  Key closed;
  EXPECT_EQ(query_value(closed, u"V", std::nullopt, nullptr).error(), RegError::kInvalidHandle);
  Key key = create_or_die(local_machine(), u"SOFTWARE\\H");
  Key moved = std::move(key);
  EXPECT_FALSE(key.valid());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(flush_key(moved).ok());
  moved.close();
  EXPECT_EQ(flush_key(moved).error(), RegError::kInvalidHandle);
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE", 0x4, kKeyRead).error(), RegError::kInvalidParameter);
  EXPECT_EQ(open_key(local_machine(), u"SOFTWARE\\Nope", 0, kKeyRead).error(), RegError::kFileNotFound);
  EXPECT_EQ(set_value(local_machine(), std::u16string(kMaxValueNameLength + 1, u'v'), kRegNone, {}).error(),
            RegError::kInvalidParameter);
}

TEST_F(RegistryTest, QueryInfoKeyCountsAndTimes) {
  const auto filetime_now = [] {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return 116444736000000000ULL + static_cast<std::uint64_t>(ns / 100);
  };
  const std::uint64_t before = filetime_now();
  Key key = create_or_die(local_machine(), u"SOFTWARE\\Info");
  create_or_die(key, u"ab");
  create_or_die(key, u"abcde");
  ASSERT_TRUE(set_value(key, u"n", kRegBinary, Bytes(300)).ok());
  ASSERT_TRUE(set_value(key, u"longer", kRegDword, dword_bytes(1)).ok());
  const std::uint64_t after = filetime_now();
  auto info = query_info_key(key);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->subkeys, 2u);
  EXPECT_EQ(info->max_subkey_name_length, 5u);
  EXPECT_EQ(info->values, 2u);
  EXPECT_EQ(info->max_value_name_length, 6u);
  EXPECT_EQ(info->max_value_data_size, 300u);
  EXPECT_GE(info->last_write_time, before);
  EXPECT_LE(info->last_write_time, after);
  Key write_only = open_or_die(local_machine(), u"SOFTWARE\\Info", 0, kKeySetValue);
  EXPECT_EQ(query_info_key(write_only).error(), RegError::kAccessDenied);
}

TEST_F(RegistryTest, GetValueRestrictsTypesAndTerminatesStrings) {
  const auto units = [](std::size_t n) { return utf16::le_bytes(std::u16string(n, u'M')); };
  const char* bios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
  ASSERT_TRUE(seed::value(RootKey::kLocalMachine, bios, "Exact", kRegSz, units(256)).ok());
  ASSERT_TRUE(seed::value(RootKey::kLocalMachine, bios, "TooLong", kRegSz, units(257)).ok());
  ASSERT_TRUE(seed::string_value(RootKey::kLocalMachine, bios, "Terminated", "abc").ok());
  ASSERT_TRUE(seed::dword_value(RootKey::kLocalMachine, bios, "Number", 3).ok());
  ASSERT_TRUE(seed::value(RootKey::kLocalMachine, bios, "Odd", kRegSz, Bytes{'a', 0, 'b'}).ok());

  struct Case {
    const char16_t* name;
    std::uint32_t flags;
    std::size_t capacity;
    std::optional<RegError> error;
    std::uint32_t reported_size;
  };
  const std::vector<Case> cases = {
      {u"Exact", kRrfRtRegSz, 514, std::nullopt, 514},
      {u"TooLong", kRrfRtRegSz, 514, RegError::kMoreData, 516},
      {u"Terminated", kRrfRtRegSz, 514, std::nullopt, 8},
      {u"Odd", kRrfRtRegSz, 514, std::nullopt, 6},
      {u"Number", kRrfRtRegSz, 514, RegError::kUnsupportedType, 0},
      {u"Number", kRrfRtRegDword, 4, std::nullopt, 4},
      {u"Number", kRrfRtAny, 4, std::nullopt, 4},
      {u"Terminated", kRrfRtRegDword | kRrfRtRegBinary, 514, RegError::kUnsupportedType, 0},
      {u"Missing", kRrfRtRegSz, 514, RegError::kFileNotFound, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utf16::to_utf8_lossy(c.name) + " flags " + std::to_string(c.flags));
    Bytes buffer(c.capacity, 0xEE);
    ValueReport report;
    auto st = get_value(local_machine(), u"HARDWARE\\DESCRIPTION\\System\\BIOS", c.name,
                        c.flags | kRrfZeroOnFailure, std::span(buffer), &report);
    if (c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.error);
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0; }));
    } else {
      ASSERT_TRUE(st.ok());
    }
    if (c.reported_size != 0) {
      EXPECT_EQ(report.data_size, c.reported_size);
    }
  }
  Bytes buffer(514);
  ValueReport report;
  ASSERT_TRUE(get_value(local_machine(), u"HARDWARE\\DESCRIPTION\\System\\BIOS", u"Odd", kRrfRtRegSz,
                        std::span(buffer), &report)
                  .ok());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), (Bytes{'a', 0, 'b', 0, 0, 0}));
  // The stored bytes stay as they were.
  Key key = open_or_die(local_machine(), u"HARDWARE\\DESCRIPTION\\System\\BIOS", 0, kKeyRead);
  EXPECT_EQ(read_bytes(key, u"Odd"), (Bytes{'a', 0, 'b'}));
  ASSERT_TRUE(seed::dword_value(RootKey::kLocalMachine, "SOFTWARE\\Policies", "Gen", 1, kKeyWow6464Key).ok());
  EXPECT_TRUE(get_value(local_machine(), u"SOFTWARE\\Policies", u"Gen", kRrfRtRegDword | kRrfSubkeyWow6464Key,
                        std::nullopt, &report)
                  .ok());
  EXPECT_EQ(get_value(local_machine(), u"SOFTWARE\\Policies", u"Gen", kRrfRtRegDword | kRrfSubkeyWow6432Key,
                      std::nullopt, &report)
                .error(),
            RegError::kFileNotFound);
}

TEST(RegistryBytes, MultiSzGolden) {
  EXPECT_EQ(multi_sz_bytes({}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(multi_sz_bytes({"a", "b"}), (Bytes{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(multi_sz_bytes({""}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(multi_sz_bytes({"\xE2\x82\xAC"}), (Bytes{0xAC, 0x20, 0, 0, 0, 0}));
  EXPECT_EQ(sz_bytes(""), (Bytes{0, 0}));
  EXPECT_EQ(dword_bytes(1), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(qword_bytes(7), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RegistryTest, UnusualNamesSurviveTheFile) {
  const std::vector<std::u16string> names = {
      u"", u"with space", u"100%", u"@", u"a\\b", u"\u00E9\u20AC", std::u16string{u'x', char16_t(0xD800)},
      std::u16string(kMaxValueNameLength, u'n'),
  };
  Key key = create_or_die(local_machine(), u"SOFTWARE\\Odd Name %@ \u00E9");
  for (std::size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(set_value(key, names[i], kRegDword, dword_bytes(static_cast<std::uint32_t>(i))).ok());
  }
  forget_cache(host_.root());
  Key reopened = open_or_die(local_machine(), u"software\\ODD NAME %@ \u00C9", 0, kKeyRead);
  std::vector<char16_t> name(kMaxValueNameLength + 1);
  EnumValueReport report;
  for (std::uint32_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(enum_value(reopened, i, name, std::nullopt, &report).ok());
    EXPECT_EQ(std::u16string(name.data(), report.name_length), names[i]) << i;
  }
}

TEST_F(RegistryTest, HiveFileIsReadableTextAndCorruptionIsReported) {
  ASSERT_TRUE(seed::multi_sz_value(RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent",
                                   "Environment", {"A=1"})
                  .ok());
  const auto file = host_.root() / "registry" / "MACHINE.hive";
  const std::string text = testing::read_file(file);
  EXPECT_EQ(text.rfind("ostrel-registry-hive 2\n", 0), 0u);
  EXPECT_NE(text.find(" OstrelAgent "), std::string::npos);
  EXPECT_NE(text.find("value 7 Environment 41003d0031000000" "0000\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "end\n");
  EXPECT_FALSE(std::filesystem::exists(host_.root() / "registry" / "USER.hive"));

  // Cut inside a line, cut at a line break (whole records lost, the value
  // line among them), foreign text, bytes after the end: each is corrupt,
  // never a smaller registry without the value.
  const std::size_t value_line = text.find("value 7 Environment");
  const std::string damaged[] = {
      text.substr(0, text.size() - 3),
      text.substr(0, text.size() - 4),
      text.substr(0, value_line),
      "not a hive\n",
      std::string("\x93\x07\xff\n", 4),
      text + "value 1 x -\n",
  };
  for (const std::string& bytes : damaged) {
    testing::write_file(file, bytes);
    EXPECT_EQ(open_key(local_machine(), kServiceKey, 0, kKeyRead).error(), RegError::kRegistryCorrupt) << bytes;
  }
  testing::write_file(file, "not a hive\n");
  EXPECT_EQ(query_info_key(local_machine()).error(), RegError::kRegistryCorrupt);
  EXPECT_EQ(set_value(local_machine(), u"x", kRegNone, {}).error(), RegError::kRegistryCorrupt);
  EXPECT_EQ(testing::read_file(file), "not a hive\n");  // a corrupt hive is never overwritten
}

TEST_F(RegistryTest, HiveThatIsNoBoundedRegularFileFailsAtOnce) {
  ASSERT_TRUE(seed::multi_sz_value(RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent",
                                   "Environment", {"A=1"})
                  .ok());
  const auto file = host_.root() / "registry" / "MACHINE.hive";
  const std::string text = testing::read_file(file);
  const auto elsewhere = host_.root() / "elsewhere.hive";
  testing::write_file(elsewhere, text);

  const std::function<void()> plant[] = {
      // A FIFO with no writer: a blocking open would wait for one for good.
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      // A link to a whole hive.
      [&] { std::filesystem::create_symlink(elsewhere, file); },
      // A sparse file of 65 MiB whose start is a whole hive.
      [&] {
        testing::write_file(file, text);
        std::filesystem::resize_file(file, 65ull << 20);
      },
  };
  for (const auto& planted : plant) {
    std::filesystem::remove(file);
    planted();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(open_key(local_machine(), kServiceKey, 0, kKeyRead).error(), RegError::kRegistryIoFailed);
    EXPECT_EQ(set_value(local_machine(), u"x", kRegNone, {}).error(), RegError::kRegistryIoFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  }
  EXPECT_EQ(testing::read_file(elsewhere), text);  // nothing written through the link
}

TEST_F(RegistryTest, AnotherProcessSeesChanges) {
  ASSERT_TRUE(seed::value(RootKey::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\OstrelAgent",
                          "Environment", kRegMultiSz, Bytes{'A', 0, '=', 0, 0})
                  .ok());
  const int child = run_in_child([] {
    auto key = open_key(local_machine(), kServiceKey, 0, kKeyRead | kKeySetValue);
    if (!key.ok()) return 1;
    auto value = read_value(*key, u"Environment");
    if (!value.ok() || value->type != kRegMultiSz || value->data != Bytes{'A', 0, '=', 0, 0}) return 2;
    if (!set_value(*key, u"Environment", kRegMultiSz, multi_sz_bytes({})).ok()) return 3;
    return 0;
  });
  ASSERT_EQ(child, 0);
  Key key = open_or_die(local_machine(), kServiceKey, 0, kKeyRead);
  EXPECT_EQ(read_bytes(key, u"Environment"), multi_sz_bytes({}));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing) {
  ASSERT_TRUE(seed::key(RootKey::kLocalMachine, "SOFTWARE\\Shared").ok());
  constexpr int kProcesses = 4;
  constexpr int kThreads = 2;
  constexpr int kValuesEach = 8;
  const auto writer = [](const std::string& tag) {
    auto key = open_key(local_machine(), u"SOFTWARE\\Shared", 0, kKeySetValue);
    if (!key.ok()) return false;
    for (int i = 0; i < kValuesEach; ++i) {
      if (!set_value(*key, u16(tag + "-" + std::to_string(i)), kRegDword, dword_bytes(i)).ok()) return false;
      // Key creation under the same hive competes too.
      if (!seed::key(RootKey::kLocalMachine, "SOFTWARE\\Shared\\" + tag + "-" + std::to_string(i)).ok()) {
        return false;
      }
    }
    return true;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) _exit(writer("p" + std::to_string(p)) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::array<bool, kThreads> thread_ok{};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { thread_ok[static_cast<std::size_t>(t)] = writer("t" + std::to_string(t)); });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (bool ok : thread_ok) EXPECT_TRUE(ok);
  Key key = open_or_die(local_machine(), u"SOFTWARE\\Shared", 0, kKeyRead);
  auto info = query_info_key(key);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->values, static_cast<std::uint32_t>((kProcesses + kThreads) * kValuesEach));
  EXPECT_EQ(info->subkeys, static_cast<std::uint32_t>((kProcesses + kThreads) * kValuesEach));
}

}  // namespace
}  // namespace ostrel::platform::registry
