#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_lookup/registry_lookup.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_lookup::windows_collect {
namespace {

namespace reg = platform::registry;
using reg::RootKey;
using Bytes = std::vector<std::uint8_t>;

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  EXPECT_TRUE(text.ok());
  return text.ok() ? std::move(text).value() : std::string();
}

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

Bytes le16(std::u16string_view units) { return platform::utf16::le_bytes(units); }

TEST(AgentLookupDecodeValue, RenderingPerType) {
  struct Case {
    const char* label;
    std::uint32_t type;
    Bytes data;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"string with terminator", reg::kRegSz, le16(std::u16string(u"abc\0\0", 5)),
       R"({"type":"string","value":"abc"})"},
      {"odd final byte ignored",
       reg::kRegSz,
       {'a', 0, 'b', 0, 'c', 0, 'd'},
       R"({"type":"string","value":"abc"})"},
      {"inner NUL kept", reg::kRegSz, le16(std::u16string(u"a\0b\0", 4)),
       R"({"type":"string","value":"a\u0000b"})"},
      {"unpaired surrogate",
       reg::kRegSz,
       {0x00, 0xD8, 'x', 0},
       "{\"type\":\"string\",\"value\":\"\xEF\xBF\xBDx\"}"},
      {"empty string", reg::kRegSz, {}, R"({"type":"string","value":""})"},
      {"expandable not expanded", reg::kRegExpandSz, le16(u"%SystemRoot%\\x"),
       R"({"type":"string","value":"%SystemRoot%\\x"})"},
      {"dword", reg::kRegDword, {0x04, 0x03, 0x02, 0x01}, R"({"type":"dword","value":16909060})"},
      {"dword max",
       reg::kRegDword,
       {0xFF, 0xFF, 0xFF, 0xFF},
       R"({"type":"dword","value":4294967295})"},
      {"dword of 3 bytes",
       reg::kRegDword,
       {1, 2, 3},
       R"({"base64":"AQID","length":3,"type":"bytes"})"},
      {"dword big-endian",
       reg::kRegDwordBigEndian,
       {0x00, 0x00, 0x01, 0x02},
       R"({"type":"dword_be","value":258})"},
      {"dword big-endian of 5 bytes",
       reg::kRegDwordBigEndian,
       {0, 0, 0, 0, 0},
       R"({"base64":"AAAAAAA=","length":5,"type":"bytes"})"},
      {"multi with empty inside", reg::kRegMultiSz, le16(std::u16string(u"a\0\0b\0\0", 6)),
       R"({"type":"multi_string","value":["a","b"]})"},
      {"multi of zero bytes", reg::kRegMultiSz, {}, R"({"type":"multi_string","value":[]})"},
      {"multi without terminator", reg::kRegMultiSz, le16(std::u16string(u"one\0two", 7)),
       R"({"type":"multi_string","value":["one","two"]})"},
      {"qword max", reg::kRegQword, Bytes(8, 0xFF),
       R"({"type":"qword","value":"18446744073709551615"})"},
      {"qword one", reg::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}, R"({"type":"qword","value":"1"})"},
      {"qword of 7 bytes", reg::kRegQword, Bytes(7, 0),
       R"({"base64":"AAAAAAAAAA==","length":7,"type":"bytes"})"},
      {"none empty", reg::kRegNone, {}, R"({"base64":"","length":0,"type":"bytes"})"},
      {"binary", reg::kRegBinary, {0xFB, 0xFF}, R"({"base64":"+/8=","length":2,"type":"bytes"})"},
      {"link type", reg::kRegLink, le16(u"\\R"),
       R"({"base64":"XABSAA==","length":4,"type":"bytes"})"},
      {"resource list",
       reg::kRegResourceList,
       {9},
       R"({"base64":"CQ==","length":1,"type":"bytes"})"},
      {"type 12", 12, {}, R"({"base64":"","length":0,"type":"bytes"})"},
      {"dword of 8 bytes", reg::kRegDword, Bytes(8, 0),
       R"({"base64":"AAAAAAAAAAA=","length":8,"type":"bytes"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(decode_value(c.type, c.data)), c.expected) << c.label;
  }
}

TEST(AgentLookupFromWide, StopsAtNulOrLength) {
  const std::u16string buffer(u"ab\0cd", 5);
  EXPECT_EQ(from_wide(buffer, 5), "ab");
  EXPECT_EQ(from_wide(buffer, 1), "a");
  EXPECT_EQ(from_wide(std::u16string_view(u"xyz"), 99), "xyz");  // capped at the buffer
  EXPECT_EQ(from_wide(std::u16string(u"\xDC00z"), 2), "\xEF\xBF\xBDz");
  EXPECT_EQ(registry_qword_decimal(Bytes(9, 0)), std::nullopt);
}

class AgentLookupRegistry : public ::testing::Test {
 protected:
  static void seed_value(std::string_view path, std::string_view name, std::uint32_t type,
                         const Bytes& data, std::uint32_t view = 0) {
    ASSERT_TRUE(reg::seed::value(RootKey::kLocalMachine, path, name, type, data, view).ok());
  }
  static void seed_key(std::string_view path, RootKey root = RootKey::kLocalMachine) {
    ASSERT_TRUE(reg::seed::key(root, path).ok());
  }

  // Lookup of HKLM in the 64-bit view; `extra` holds more members, e.g.
  // R"(,"max_entries":4)".
  static Result<json::Value, RegistryLookupError> lookup(std::string_view key,
                                                         std::string_view extra = "",
                                                         std::string_view mode = "device",
                                                         std::string_view hive = "HKLM",
                                                         std::string_view view = "64") {
    std::string text = R"({"hive":")" + std::string(hive) + R"(","key":)" +
                       compact(json::Value(std::string(key))) + R"(,"view":")" + std::string(view) +
                       "\"" + std::string(extra) + "}";
    return registry(parse(text), mode);
  }

  static std::string lookup_text(std::string_view key, std::string_view extra = "",
                                 std::string_view mode = "device") {
    auto r = lookup(key, extra, mode);
    if (!r) return std::string("error ") + std::string(message(r.error()));
    return compact(r.value());
  }

  static std::string error_of(const Result<json::Value, RegistryLookupError>& r) {
    return r.ok() ? std::string("ok") : std::string(message(r.error()));
  }

  testing::ScopedHostRoot host_;
};

TEST_F(AgentLookupRegistry, ListingValuesThenSubkeysWithLimit) {
  seed_value("SOFTWARE\\Vendor", "Name", reg::kRegSz, reg::sz_bytes("Ostrel"));
  seed_value("SOFTWARE\\Vendor", "Count", reg::kRegDword, reg::dword_bytes(7));
  seed_value("SOFTWARE\\Vendor", "Big", reg::kRegQword, reg::qword_bytes(5));
  seed_key("SOFTWARE\\Vendor\\Beta");
  seed_key("SOFTWARE\\Vendor\\alpha");

  const std::string values =
      R"({"data":{"type":"string","value":"Ostrel"},"kind":"value","name":"Name","type":1},)"
      R"({"data":{"type":"dword","value":7},"kind":"value","name":"Count","type":4},)"
      R"({"data":{"type":"qword","value":"5"},"kind":"value","name":"Big","type":11})";
  const std::string alpha = R"({"kind":"subkey","name":"alpha","status":"available"})";
  const std::string beta = R"({"kind":"subkey","name":"Beta","status":"available"})";
  auto result = [&](const std::string& entries, bool truncated) {
    return R"({"entries":[)" + entries + R"(],"hive":"HKLM","key":"SOFTWARE\\Vendor",)" +
           R"("status":"available","truncated":)" + (truncated ? "true" : "false") +
           R"(,"view":"64"})";
  };
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":10)"),
            result(values + "," + alpha + "," + beta, false));
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":4)"),
            result(values + "," + alpha, true));
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":3)"), result(values, true));
  // The collector's own reading of max_entries: 0 counts as 1, other types as 100.
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":0)"),
            result(values.substr(0, values.find("},{") + 1), true));
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":"2")"),
            result(values + "," + alpha + "," + beta, false));
  EXPECT_EQ(lookup_text("SOFTWARE\\Vendor", R"(,"max_entries":-1)"),
            result(values + "," + alpha + "," + beta, false));
}

TEST_F(AgentLookupRegistry, MaxEntriesAbove100CountsAs100) {
  for (int i = 0; i < 101; ++i) seed_key("SOFTWARE\\Many\\K" + std::to_string(1000 + i));
  auto r = lookup("SOFTWARE\\Many", R"(,"max_entries":250)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->find("entries")->as_array().size(), 100u);
  EXPECT_TRUE(r->find("truncated")->as_bool());
}

TEST_F(AgentLookupRegistry, NamedValue) {
  seed_value("SOFTWARE\\Vendor", "Exact", reg::kRegBinary, Bytes(4096, 0xAB));
  seed_value("SOFTWARE\\Vendor", "Over", reg::kRegBinary, Bytes(4097, 0xAB));
  seed_value("SOFTWARE\\Vendor", "", reg::kRegSz, reg::sz_bytes("default"));
  seed_key("SOFTWARE\\Vendor\\Sub");

  auto exact = lookup("SOFTWARE\\Vendor", R"(,"value_name":"exact","max_entries":5)");
  ASSERT_TRUE(exact.ok());
  const json::Array& entries = exact->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 1u);                             // subkeys are not listed
  EXPECT_EQ(entries[0].find("name")->as_string(), "exact");  // the requested spelling
  EXPECT_EQ(entries[0].find("data")->find("length")->as_number().unsigned_value(), 4096u);
  EXPECT_FALSE(exact->find("truncated")->as_bool());

  EXPECT_EQ(
      compact(
          lookup("SOFTWARE\\Vendor", R"(,"value_name":"Over")")->find("entries")->as_array()[0]),
      R"({"kind":"value","name":"Over","status":"truncated"})");
  EXPECT_EQ(
      compact(
          lookup("SOFTWARE\\Vendor", R"(,"value_name":"Missing")")->find("entries")->as_array()[0]),
      R"({"kind":"value","name":"Missing","status":"not_found"})");
  EXPECT_EQ(
      compact(lookup("SOFTWARE\\Vendor", R"(,"value_name":"")")->find("entries")->as_array()[0]),
      R"({"data":{"type":"string","value":"default"},"kind":"value","name":"","type":1})");
  // One entry reaches a limit of one.
  EXPECT_TRUE(lookup("SOFTWARE\\Vendor", R"(,"value_name":"Missing","max_entries":1)")
                  ->find("truncated")
                  ->as_bool());
  // A value_name of another type lists the key.
  EXPECT_EQ(lookup("SOFTWARE\\Vendor", R"(,"value_name":5)")->find("entries")->as_array().size(),
            4u);
}

TEST_F(AgentLookupRegistry, ListingBufferLimits) {
  seed_value("SOFTWARE\\Buffers", "Fits", reg::kRegBinary, Bytes(4096, 1));
  seed_value("SOFTWARE\\Buffers", "TooBig", reg::kRegBinary, Bytes(4097, 1));
  seed_value("SOFTWARE\\Buffers", std::string(1023, 'n'), reg::kRegDword, reg::dword_bytes(1));
  seed_value("SOFTWARE\\Buffers", std::string(1024, 'm'), reg::kRegDword, reg::dword_bytes(2));

  auto r = lookup("SOFTWARE\\Buffers");
  ASSERT_TRUE(r.ok());
  const json::Array& entries = r->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].find("data")->find("length")->as_number().unsigned_value(), 4096u);
  EXPECT_EQ(compact(entries[1]), R"({"kind":"value","name":"TooBig","status":"truncated"})");
  EXPECT_EQ(entries[2].find("name")->as_string(), std::string(1023, 'n'));
  EXPECT_EQ(compact(*entries[2].find("data")), R"({"type":"dword","value":1})");
  // A name that does not fit the 1024-unit buffer leaves it empty.
  EXPECT_EQ(compact(entries[3]), R"({"kind":"value","name":"","status":"truncated"})");
}

TEST_F(AgentLookupRegistry, ArgumentErrorsComeBeforeTheRegistry) {
  seed_key("SOFTWARE\\Vendor");
  struct Case {
    const char* arguments;
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {R"({"key":"SOFTWARE\\Vendor","view":"64"})", "device", "invalid_arguments"},
      {R"({"hive":"HKLM","view":"64"})", "device", "invalid_arguments"},
      {R"({"hive":"HKLM","key":5,"view":"64"})", "device", "invalid_arguments"},
      {R"({"hive":"HKLM","key":"SOFTWARE\\Vendor"})", "device", "invalid_arguments"},
      {R"({"hive":"HKCU","key":"SOFTWARE\\Vendor","view":"64"})", "device", "invalid_arguments"},
      {R"({"hive":"hklm","key":"SOFTWARE\\Vendor","view":"64"})", "device", "invalid_arguments"},
      {R"({"hive":"HKLM","key":"SOFTWARE\\Vendor","view":"064"})", "device", "invalid_arguments"},
      // the key is checked before the view and the hive
      {R"({"hive":"HKCU","key":"SOFTWARE\\\\Vendor"})", "device",
       "sensitive_or_invalid_registry_path"},
      {R"({"hive":"HKLM","key":"SECURITY\\Policy","view":"64"})", "legacy_scoped",
       "sensitive_or_invalid_registry_path"},
      {R"({"hive":"HKLM","key":"SECURITY\\Policy","view":"64"})", "",
       "sensitive_or_invalid_registry_path"},
      {R"({"hive":"HKLM","key":"SECURITY\\Policy","view":"64"})", "device", "not_found"},
      {R"({"hive":"HKLM","key":"SOFTWARE\\Nowhere","view":"64"})", "device", "not_found"},
      {R"({"hive":"HKU","key":"S-1-5-99","view":"32"})", "device", "not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(registry(parse(c.arguments), c.mode)), c.error) << c.arguments;
  }
}

TEST_F(AgentLookupRegistry, LinksAreRefusedAtEveryLevelInBothViews) {
  seed_value("SOFTWARE\\Target\\Child", "V", reg::kRegSz, reg::sz_bytes("target"));
  ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\Alias", RootKey::kLocalMachine,
                              "SOFTWARE\\Target")
                  .ok());
  ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\Vendor32\\Alias",
                              RootKey::kLocalMachine, "SOFTWARE\\Target", reg::kKeyWow6432Key)
                  .ok());
  ASSERT_TRUE(
      reg::seed::link(RootKey::kUsers, "S-1-5-18", RootKey::kLocalMachine, "SOFTWARE\\Target")
          .ok());
  ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\Dangling", RootKey::kLocalMachine,
                              "SOFTWARE\\Nowhere")
                  .ok());

  struct Case {
    const char* hive;
    const char* key;
    const char* view;
    const char* error;
  };
  const Case cases[] = {
      {"HKLM", "SOFTWARE\\Target\\Child", "64", "ok"},
      {"HKLM", "SOFTWARE\\Alias", "64", "registry_symbolic_link_denied"},
      {"HKLM", "SOFTWARE\\Alias\\Child", "64", "registry_symbolic_link_denied"},
      {"HKLM", "SOFTWARE\\Vendor32\\Alias\\Child", "32", "registry_symbolic_link_denied"},
      {"HKLM", "SOFTWARE\\Vendor32\\Alias", "32", "registry_symbolic_link_denied"},
      {"HKLM", "SOFTWARE\\Vendor32", "32", "ok"},
      {"HKLM", "SOFTWARE\\Vendor32\\Alias", "64", "not_found"},  // it lives in the 32-bit view
      {"HKU", "S-1-5-18\\Child", "64", "registry_symbolic_link_denied"},
      {"HKU", "S-1-5-18", "32", "registry_symbolic_link_denied"},
      {"HKLM", "SOFTWARE\\Dangling", "64", "registry_symbolic_link_denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(lookup(c.key, "", "device", c.hive, c.view)), c.error)
        << c.hive << "\\" << c.key << " view " << c.view;
  }

  // A link below a listed key shows as a subkey name; nothing behind it is read.
  EXPECT_EQ(compact(*lookup("SOFTWARE\\Vendor32", "", "device", "HKLM", "32")->find("entries")),
            R"([{"kind":"subkey","name":"Alias","status":"available"}])");
}

TEST_F(AgentLookupRegistry, AccessDeniedKeys) {
  seed_value("SOFTWARE\\Locked\\Inner", "V", reg::kRegSz, reg::sz_bytes("x"));
  seed_value("SOFTWARE\\Open\\Denied", "V", reg::kRegSz, reg::sz_bytes("x"));
  ASSERT_TRUE(reg::seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Locked", {.read = true}).ok());
  ASSERT_TRUE(
      reg::seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Open\\Denied", {.read = true}).ok());
  ASSERT_TRUE(reg::seed::link(RootKey::kLocalMachine, "SOFTWARE\\LockedLink",
                              RootKey::kLocalMachine, "SOFTWARE\\Open")
                  .ok());
  ASSERT_TRUE(reg::seed::deny(RootKey::kLocalMachine, "SOFTWARE\\LockedLink", {.read = true}).ok());
  ASSERT_TRUE(reg::seed::deny(RootKey::kLocalMachine, "SOFTWARE\\Open", {.write = true}).ok());

  EXPECT_EQ(error_of(lookup("SOFTWARE\\Locked")), "access_denied");
  // every prefix is opened for reading, so a denied key on the way refuses too
  EXPECT_EQ(error_of(lookup("SOFTWARE\\Locked\\Inner")), "access_denied");
  EXPECT_EQ(error_of(lookup("SOFTWARE\\LockedLink")), "access_denied");
  // a write-only denial does not matter; a denied subkey is still listed by name
  EXPECT_EQ(
      lookup_text("SOFTWARE\\Open"),
      R"({"entries":[{"kind":"subkey","name":"Denied","status":"available"}],)"
      R"("hive":"HKLM","key":"SOFTWARE\\Open","status":"available","truncated":false,"view":"64"})");
}

TEST_F(AgentLookupRegistry, ViewsAreSeparate) {
  seed_value("SOFTWARE\\Vendor", "Which", reg::kRegSz, reg::sz_bytes("32"), reg::kKeyWow6432Key);
  seed_value("SOFTWARE\\Vendor", "Which", reg::kRegSz, reg::sz_bytes("64"), reg::kKeyWow6464Key);
  for (const char* view : {"32", "64"}) {
    auto r = lookup("SOFTWARE\\Vendor", R"(,"value_name":"Which")", "device", "HKLM", view);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->find("entries")->as_array()[0].find("data")->find("value")->as_string(), view);
    EXPECT_EQ(r->find("view")->as_string(), view);
  }
}

// Outside the device mode a listing leaves out what a lookup by name would
// refuse; left-out names do not use up the limit.
TEST_F(AgentLookupRegistry, SensitiveNamesAreLeftOutOfListingsOutsideDeviceMode) {
  seed_value("SOFTWARE\\App", "ClientSecret", reg::kRegSz, reg::sz_bytes("hunter2"));
  seed_value("SOFTWARE\\App", "Endpoint", reg::kRegSz, reg::sz_bytes("https://x"));
  seed_value("SOFTWARE\\App", "VaultKeyBlob", reg::kRegBinary, Bytes(5000, 7));  // too big too
  seed_value("SOFTWARE\\App", "Port", reg::kRegDword, reg::dword_bytes(443));
  seed_key("SOFTWARE\\App\\Credentials");
  seed_key("SOFTWARE\\App\\Plugins");

  for (const char* mode : {"legacy_scoped", "other"}) {
    auto r = lookup("SOFTWARE\\App", "", mode);
    ASSERT_TRUE(r.ok());
    const std::string text = compact(r.value());
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << mode;
    EXPECT_EQ(text.find("ClientSecret"), std::string::npos) << mode;
    EXPECT_EQ(text.find("Vault"), std::string::npos) << mode;
    EXPECT_EQ(text.find("Credentials"), std::string::npos) << mode;
    EXPECT_EQ(
        compact(*r->find("entries")),
        R"([{"data":{"type":"string","value":"https://x"},"kind":"value","name":"Endpoint","type":1},)"
        R"({"data":{"type":"dword","value":443},"kind":"value","name":"Port","type":4},)"
        R"({"kind":"subkey","name":"Plugins","status":"available"}])")
        << mode;
  }
  auto limited = lookup("SOFTWARE\\App", R"(,"max_entries":2)", "legacy_scoped");
  ASSERT_TRUE(limited.ok());
  const json::Array& entries = limited->find("entries")->as_array();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].find("name")->as_string(), "Endpoint");
  EXPECT_EQ(entries[1].find("name")->as_string(), "Port");
  EXPECT_TRUE(limited->find("truncated")->as_bool());

  auto device = lookup("SOFTWARE\\App", "", "device");
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->find("entries")->as_array().size(), 6u);
  EXPECT_NE(compact(device.value()).find("hunter2"), std::string::npos);
}

TEST_F(AgentLookupRegistry, OpenWithoutLinksReturnsTheFullPathKey) {
  seed_value("SOFTWARE\\A\\B\\C", "V", reg::kRegDword, reg::dword_bytes(3));
  auto key =
      open_without_registry_links(reg::local_machine(), "SOFTWARE\\A\\B\\C", reg::kKeyWow6464Key);
  ASSERT_TRUE(key.ok());
  EXPECT_FALSE(key->is_link());
  EXPECT_EQ(compact(read_value(key.value(), "V")),
            R"({"data":{"type":"dword","value":3},"kind":"value","name":"V","type":4})");
  // A plain key that carries a link-typed SymbolicLinkValue counts as a link.
  seed_value("SOFTWARE\\A\\Fake", "SymbolicLinkValue", reg::kRegLink,
             le16(u"\\REGISTRY\\MACHINE\\SOFTWARE"));
  EXPECT_EQ(open_without_registry_links(reg::local_machine(), "SOFTWARE\\A\\Fake\\X", 0).error(),
            RegistryLookupError::kRegistrySymbolicLinkDenied);
  // One of another type does not.
  seed_value("SOFTWARE\\A\\NotLink", "SymbolicLinkValue", reg::kRegSz, reg::sz_bytes("x"));
  EXPECT_TRUE(open_without_registry_links(reg::local_machine(), "SOFTWARE\\A\\NotLink", 0).ok());
}

}  // namespace
}  // namespace ostrel::core::agent_lookup::windows_collect
