#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"
#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_mutation::windows_mutation {
namespace {

namespace reg = platform::registry;
using reg::RootKey;
using Bytes = std::vector<std::uint8_t>;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  return text.ok() ? std::move(text).value() : std::string("<unwritable>");
}

TEST(AgentMutationEncodeRegistryValue, ExactBytes) {
  struct Case {
    std::string arguments;
    std::uint32_t type;
    Bytes data;
  };
  const std::vector<Case> cases = {
      {R"({"type":"dword","value":1})", reg::kRegDword, {1, 0, 0, 0}},
      {R"({"type":"dword","value":4294967295})", reg::kRegDword, {0xFF, 0xFF, 0xFF, 0xFF}},
      {R"({"type":"qword","value":"+7"})", reg::kRegQword, {7, 0, 0, 0, 0, 0, 0, 0}},
      {R"({"type":"qword","value":"18446744073709551615"})", reg::kRegQword, Bytes(8, 0xFF)},
      {R"({"type":"string","value":""})", reg::kRegSz, {0, 0}},
      {R"({"type":"string","value":"A\u00e9"})", reg::kRegSz, {'A', 0, 0xE9, 0, 0, 0}},
      {R"({"type":"expand_string","value":"%x%"})", reg::kRegExpandSz, {'%', 0, 'x', 0, '%', 0, 0, 0}},
      {R"({"type":"string","value":"\ud83d\ude00"})", reg::kRegSz, {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {R"({"type":"binary","value":"AAEC"})", reg::kRegBinary, {0, 1, 2}},
      {R"({"type":"binary","value":""})", reg::kRegBinary, {}},
      {R"({"type":"multi_string","value":["a","b"]})", reg::kRegMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {R"({"type":"multi_string","value":[]})", reg::kRegMultiSz, {0, 0}},
      {R"({"type":"multi_string","value":[""]})", reg::kRegMultiSz, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto encoded = encode_registry_value(parse(c.arguments));
    ASSERT_TRUE(encoded.ok()) << c.arguments;
    EXPECT_EQ(encoded->type, c.type) << c.arguments;
    EXPECT_EQ(encoded->data, c.data) << c.arguments;
  }
  // 4095 characters below U+10000 and the NUL unit: 8192 bytes, accepted;
  // one more is too large.
  auto full = encode_registry_value(json::Object{{"type", "string"}, {"value", std::string(4095, 'x')}});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->data.size(), 8192u);
  auto over = encode_registry_value(json::Object{{"type", "string"}, {"value", std::string(4096, 'x')}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), (Failure{"failed", "value_too_large"}));
  for (const char* bad : {R"({"type":"qword","value":"-1"})", R"({"type":"qword","value":"18446744073709551616"})",
                          R"({"type":"binary","value":"AAE"})", R"({"type":"multi_string","value":["a",2]})",
                          R"({"type":"dword","value":4294967296})", R"({"type":"link","value":"x"})",
                          R"({"type":"dword"})", R"({"value":1})"}) {
    auto refused = encode_registry_value(parse(bad));
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), (Failure{"failed", "invalid_arguments"})) << bad;
  }
}

class AgentMutationRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(reg::seed::key(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\App").ok());
    ASSERT_TRUE(reg::seed::key(RootKey::kUsers, "S-1-5-18\\Software\\Vendor").ok());
  }

  Outcome run(std::string_view arguments, int allowed = 100) {
    asked_ = 0;
    return registry(parse(arguments), [this, allowed] { return ++asked_ <= allowed; });
  }

  std::optional<reg::Value> value_at(RootKey root, std::string_view path, std::u16string_view name,
                                     std::uint32_t view = reg::kKeyWow6464Key) {
    auto key = reg::open_key(reg::Key::root(root), std::u16string(path.begin(), path.end()), 0,
                             reg::kKeyQueryValue | view);
    if (!key) return std::nullopt;
    auto v = reg::read_value(*key, name);
    if (!v) return std::nullopt;
    return std::move(v).value();
  }

  testing::ScopedHostRoot host_;
  int asked_ = 0;
};

TEST_F(AgentMutationRegistry, SetsAndDeletesInBothViews) {
  auto set64 = run(R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","view":"64",)"
                   R"("value_name":"Level","type":"dword","value":1})");
  ASSERT_TRUE(set64.ok());
  EXPECT_EQ(compact(*set64),
            R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","status":"completed",)"
            R"("value_name":"Level","value_type":"dword","view":"64"})");
  EXPECT_EQ(asked_, 1);
  auto v = value_at(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\App", u"Level");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, reg::kRegDword);
  EXPECT_EQ(v->data, (Bytes{1, 0, 0, 0}));

  // The 32-bit view lands under WOW6432Node and leaves the 64-bit value alone.
  ASSERT_TRUE(reg::seed::key(RootKey::kLocalMachine, "SOFTWARE\\WOW6432Node\\Vendor\\App").ok());
  ASSERT_TRUE(run(R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","view":"32",)"
                  R"("value_name":"Level","type":"qword","value":"+7"})")
                  .ok());
  auto v32 = value_at(RootKey::kLocalMachine, "SOFTWARE\\WOW6432Node\\Vendor\\App", u"Level");
  ASSERT_TRUE(v32);
  EXPECT_EQ(v32->type, reg::kRegQword);
  EXPECT_EQ(value_at(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\App", u"Level")->type, reg::kRegDword);

  // The default value, and HKU.
  ASSERT_TRUE(run(R"({"action":"set_value","hive":"HKU","key":"S-1-5-18\\Software\\Vendor","view":"64",)"
                  R"("value_name":"","type":"string","value":""})")
                  .ok());
  auto def = value_at(RootKey::kUsers, "S-1-5-18\\Software\\Vendor", u"");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->data, (Bytes{0, 0}));

  auto deleted = run(R"({"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","view":"64",)"
                     R"("value_name":"Level"})");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(compact(*deleted),
            R"({"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","status":"completed",)"
            R"("value_name":"Level","value_type":null,"view":"64"})");
  EXPECT_FALSE(value_at(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\App", u"Level"));
  EXPECT_TRUE(value_at(RootKey::kLocalMachine, "SOFTWARE\\WOW6432Node\\Vendor\\App", u"Level"));
}

TEST_F(AgentMutationRegistry, Failures) {
  ASSERT_TRUE(reg::seed::key(RootKey::kLocalMachine, "SOFTWARE\\Target\\Deep").ok());
  ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\Linked", RootKey::kLocalMachine,
                              "SOFTWARE\\Target")
                  .ok());
  ASSERT_TRUE(reg::seed::key(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\Denied").ok());
  ASSERT_TRUE(reg::seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Vendor\\Denied", {false, true}).ok());
  struct Case {
    const char* label;
    std::string arguments;
    int allowed;
    Failure failure;
    int asked;
  };
  const std::string set = R"({"action":"set_value","hive":"HKLM","view":"64","value_name":"v","type":"dword","value":1,"key":)";
  const std::vector<Case> cases = {
      {"missing key", set + R"("SOFTWARE\\Vendor\\Missing"})", 100, {"failed", "registry_key_unavailable"}, 0},
      {"link at the last level", set + R"("SOFTWARE\\Vendor\\Linked"})", 100,
       {"failed", "registry_symbolic_link_denied"}, 0},
      {"link at a middle level", set + R"("SOFTWARE\\Vendor\\Linked\\Deep"})", 100,
       {"failed", "registry_symbolic_link_denied"}, 0},
      {"a level denies writes", set + R"("SOFTWARE\\Vendor\\Denied"})", 100,
       {"failed", "registry_key_unavailable"}, 0},
      {"value too large",
       R"({"action":"set_value","hive":"HKLM","view":"64","value_name":"v","type":"multi_string","key":"SOFTWARE\\Vendor","value":[")" +
           std::string(4095, 'a') + R"("]})",
       100, {"failed", "value_too_large"}, 0},
      {"refused before the write", set + R"("SOFTWARE\\Vendor"})", 0,
       {"cancelled", "authorization_expired_or_revoked"}, 1},
      {"missing value deleted",
       R"({"action":"delete_value","hive":"HKLM","view":"64","value_name":"nope","key":"SOFTWARE\\Vendor"})", 100,
       {"failed", "registry_write_failed"}, 1},
      {"refused before the delete",
       R"({"action":"delete_value","hive":"HKLM","view":"64","value_name":"nope","key":"SOFTWARE\\Vendor"})", 0,
       {"cancelled", "authorization_expired_or_revoked"}, 1},
      {"value name not a string", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","value_name":1})", 100,
       {"failed", "invalid_arguments"}, 0},
  };
  for (const Case& c : cases) {
    auto out = run(c.arguments, c.allowed);
    ASSERT_FALSE(out.ok()) << c.label;
    EXPECT_EQ(out.error(), c.failure) << c.label << ": " << out.error().code;
    EXPECT_EQ(asked_, c.asked) << c.label;
  }
  EXPECT_FALSE(value_at(RootKey::kLocalMachine, "SOFTWARE\\Target", u"v"));
  EXPECT_FALSE(value_at(RootKey::kLocalMachine, "SOFTWARE\\Target\\Deep", u"v"));
  EXPECT_FALSE(value_at(RootKey::kLocalMachine, "SOFTWARE\\Vendor", u"v"));
}

// Right after a level was opened and checked, and before the next one is
// opened, the checked level is swapped for a link to a key of the same
// shape: the next level is looked for in the key that was checked (now
// deleted), never through the link.
TEST_F(AgentMutationRegistry, ALevelSwappedForALinkBetweenTwoOpensIsNotFollowed) {
  ASSERT_TRUE(reg::seed::key(RootKey::kLocalMachine, "SOFTWARE\\Target\\App").ok());
  bool swapped = false;
  reg::test_hooks::before_open_key([&](std::u16string_view subkey) {
    if (swapped || !subkey.ends_with(u"App")) return;
    swapped = true;
    ASSERT_TRUE(reg::delete_key(reg::local_machine(), u"SOFTWARE\\Vendor\\App", 0).ok());
    ASSERT_TRUE(reg::delete_key(reg::local_machine(), u"SOFTWARE\\Vendor", 0).ok());
    ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\Vendor", RootKey::kLocalMachine,
                                "SOFTWARE\\Target")
                    .ok());
  });
  auto out = run(R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Vendor\\App","view":"64",)"
                 R"("value_name":"Level","type":"dword","value":1})");
  reg::test_hooks::before_open_key({});
  EXPECT_TRUE(swapped);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), (Failure{"failed", "registry_key_unavailable"}));
  EXPECT_EQ(asked_, 0);
  EXPECT_FALSE(value_at(RootKey::kLocalMachine, "SOFTWARE\\Target\\App", u"Level"));
}

}  // namespace
}  // namespace ostrel::core::agent_mutation::windows_mutation
