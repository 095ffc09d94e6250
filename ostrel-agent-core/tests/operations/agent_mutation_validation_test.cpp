#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "operations/agent_mutation/validation.hpp"

namespace ostrel::core::agent_mutation {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string refusal_text(Refusal r) { return r ? std::string(*r) : std::string("ok"); }

// A JSON string literal holding `text` (only quotes and backslashes escaped).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(AgentMutationFilePath, PathsAndComponents) {
  struct Case {
    std::string path;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"C:\\", true},
      {"d:\\Data\\report.txt", true},
      {"D:\\.hidden", true},
      {"D:\\Data\\", false},             // trailing backslash
      {"D:\\Data\\\\x", false},          // two in a row
      {"D:/Data", false},
      {"D:\\Data/x", false},
      {"D:Data", false},
      {"\\\\server\\share\\x", false},
      {"\\\\?\\C:\\x", false},
      {"1:\\x", false},
      {"D:", false},
      {"D:\\a\\..\\b", false},
      {"D:\\a\\.", false},
      {"D:\\name.", false},
      {"D:\\name ", false},
      {"D:\\a\"b", false},
      {"D:\\a*b", false},
      {"D:\\a:b", false},
      {"D:\\a<b", false},
      {"D:\\a>b", false},
      {"D:\\a?b", false},
      {"D:\\a|b", false},
      {std::string("D:\\a\0b", 6), false},
      {"D:\\a\x1f" "b", false},
      {"D:\\a\x7f" "b", false},
      {"D:\\a\xC2\x85" "b", false},      // U+0085 is a C1 control
      {"D:\\a\xC2\xA0" "b", true},       // U+00A0 is not
      {"D:\\con.txt", false},
      {"D:\\CON", false},
      {"D:\\Lpt9.log", false},
      {"D:\\prn", false},
      {"D:\\aux.x.y", false},
      {"D:\\nul", false},
      {"D:\\conin$", false},
      {"D:\\CONOUT$.a", false},
      {"D:\\clock$", false},
      {"D:\\COM\xC2\xB9", false},        // superscript one
      {"D:\\lpt\xC2\xB2.txt", false},
      {"D:\\com\xC2\xB3", false},
      {"D:\\COM\xC2\xB4", true},         // acute accent is no digit
      {"D:\\COM0", true},
      {"D:\\LPT10", true},
      {"D:\\CONSOLE", true},
      {"D:\\con txt", true},
      {"D:\\" + std::string(32764, 'a'), true},   // 32767 bytes
      {"D:\\" + std::string(32765, 'a'), false},  // 32768 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(valid_file_path(c.path), c.valid) << c.path;
}

TEST(AgentMutationRoots, ValidateRoots) {
  const std::vector<std::string> none;
  EXPECT_TRUE(validate_roots(none, none));
  EXPECT_TRUE(validate_roots({"HKLM\\SOFTWARE\\Vendor", "HKU\\S-1-5-18\\Software"}, {"C:\\", "D:\\Data"}));
  // Sensitive components are allowed in roots (the structural rule only).
  EXPECT_TRUE(validate_roots({"HKLM\\SYSTEM\\Credentials"}, none));
  std::vector<std::string> file32(32, "D:\\Data");
  std::vector<std::string> reg32(32, "HKLM\\SOFTWARE");
  EXPECT_TRUE(validate_roots(reg32, file32));
  file32.push_back("D:\\Data");
  reg32.push_back("HKLM\\SOFTWARE");
  EXPECT_FALSE(validate_roots(none, file32));
  EXPECT_FALSE(validate_roots(reg32, none));
  for (const char* bad : {"HKLM", "HKLM\\", "hklm\\SOFTWARE", "HKCU\\Software", "HKCR\\x",
                          "HKEY_LOCAL_MACHINE\\SOFTWARE", "HKLM\\SOFTWARE\\", "HKLM\\a\\\\b", "HKLM\\a/b"}) {
    EXPECT_FALSE(validate_roots({bad}, none)) << bad;
  }
  for (const char* bad : {"D:\\Data\\", "D:", "\\\\srv\\share", "D:\\con", "D:/Data"}) {
    EXPECT_FALSE(validate_roots(none, {bad})) << bad;
  }
}

TEST(AgentMutationCovers, FileAndRegistryRoots) {
  const std::vector<std::string> data = {"D:\\Data"};
  EXPECT_FALSE(file_root_covers(data, "D:\\Data"));
  EXPECT_FALSE(file_root_covers(data, "d:\\data"));
  EXPECT_TRUE(file_root_covers(data, "d:\\DATA\\x"));
  EXPECT_FALSE(file_root_covers(data, "D:\\Database"));
  EXPECT_FALSE(file_root_covers(data, "E:\\Data\\x"));
  EXPECT_FALSE(file_root_covers({}, "D:\\Data\\x"));
  const std::vector<std::string> drive = {"C:\\"};
  EXPECT_TRUE(file_root_covers(drive, "C:\\x"));
  EXPECT_FALSE(file_root_covers(drive, "C:\\"));
  // The second root covers when the first does not.
  EXPECT_TRUE(file_root_covers({"E:\\x", "D:\\Data"}, "D:\\Data\\y"));
  // Only ASCII folds: a root with U+00C4 does not cover U+00E4.
  EXPECT_FALSE(file_root_covers({"D:\\\xC3\x84"}, "D:\\\xC3\xA4\\x"));

  const std::vector<std::string> vendor = {"HKLM\\SOFTWARE\\Vendor"};
  EXPECT_TRUE(registry_root_covers(vendor, "HKLM", "software\\vendor"));
  EXPECT_TRUE(registry_root_covers(vendor, "HKLM", "SOFTWARE\\Vendor\\App"));
  EXPECT_FALSE(registry_root_covers(vendor, "HKLM", "SOFTWARE\\VendorX"));
  EXPECT_FALSE(registry_root_covers(vendor, "HKU", "SOFTWARE\\Vendor"));
}

TEST(AgentMutationRegistryNames, KeysAndSensitiveComponents) {
  for (const char* name : {"SAM", "lsa", "Security", ".DEFAULT", "Credentials", "MyVault1", "ApiSecretStore"}) {
    EXPECT_TRUE(sensitive_registry_component(name)) << name;
  }
  EXPECT_FALSE(sensitive_registry_component("Security Center"));
  struct Case {
    std::string key;
    bool scoped;
    bool device;
  };
  const std::vector<Case> cases = {
      {"SOFTWARE\\Vendor", true, true},
      {"SYSTEM\\CurrentControlSet\\Control\\Lsa", false, true},
      {"SOFTWARE\\Microsoft\\Credentials\\x", false, true},
      {"", false, false},
      {"\\SOFTWARE", false, false},
      {"SOFTWARE\\", false, false},
      {"SOFTWARE\\\\Vendor", false, false},
      {"SOFTWARE/Vendor", false, false},
      {"SOFTWARE\\.", false, false},
      {"SOFTWARE\\..\\x", false, false},
      {"SOFTWARE\\a\x01", false, false},
      {"SOFTWARE\\a\xC2\x9F", false, false},
      {std::string(512, 'k'), true, true},
      {std::string(513, 'k'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valid_registry_key_for_mode(c.key, false), c.scoped) << c.key;
    EXPECT_EQ(valid_registry_key_for_mode(c.key, true), c.device) << c.key;
  }
}

TEST(AgentMutationRegistryValue, DataRules) {
  struct Case {
    const char* type;
    std::string value;  // JSON text
    bool valid;
  };
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  std::string units_4096;
  for (int i = 0; i < 2048; ++i) units_4096 += four_byte;
  const std::vector<Case> cases = {
      {"dword", "0", true},
      {"dword", "4294967295", true},
      {"dword", "4294967296", false},
      {"dword", "-1", false},
      {"dword", "1.0", false},
      {"dword", "1e2", false},
      {"dword", "\"1\"", false},
      {"qword", "\"18446744073709551615\"", true},
      {"qword", "\"18446744073709551616\"", false},
      {"qword", "\"+7\"", true},
      {"qword", "\"-7\"", false},
      {"qword", "\"+\"", false},
      {"qword", "\"-\"", false},
      {"qword", "\"\"", false},
      {"qword", "\"007\"", true},
      {"qword", "\"1 \"", false},
      {"qword", "7", false},
      {"string", "\"\"", true},
      {"string", json_string(std::string(4095, 'a')), true},
      {"string", json_string(std::string(4096, 'a')), false},
      {"string", json_string(units_4096), false},
      {"string", "\"a\\u0000b\"", false},
      {"expand_string", "\"%SystemRoot%\"", true},
      {"expand_string", "5", false},
      {"binary", "\"AAEC\"", true},
      {"binary", "\"AAE\"", false},      // no padding
      {"binary", "\"AAE=\"", true},
      {"binary", "\"AAF=\"", false},     // stray bits
      {"binary", "\"\"", true},
      {"multi_string", "[]", false},
      {"multi_string", "[\"\"]", true},
      {"multi_string", "[\"a\",\"b\"]", true},
      {"multi_string", "[\"a\",1]", false},
      {"multi_string", "[\"a\\u0000\"]", false},
      {"multi_string", "[" + json_string(std::string(4094, 'a')) + "]", true},
      {"multi_string", "[" + json_string(std::string(4094, 'a')) + ",\"\"]", false},
      {"multi_string", "\"a\"", false},
      {"DWORD", "1", false},
      {"link", "\"x\"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!validate_registry_value(c.type, parse(c.value)).has_value(), c.valid)
        << c.type << " " << c.value.substr(0, 40);
  }
  // 2730 groups of three bytes and a final group of two: 8192 bytes.
  std::string b64_8192(10920, 'A');
  b64_8192 += "AAA=";  // 8190 + 2 = 8192
  std::string b64_8193(10920, 'A');
  b64_8193 += "AAAA";  // 8190 + 3 = 8193
  EXPECT_FALSE(validate_registry_value("binary", json::Value(b64_8192)).has_value());
  EXPECT_TRUE(validate_registry_value("binary", json::Value(b64_8193)).has_value());
}

TEST(AgentMutationArguments, PerToolRules) {
  struct Case {
    const char* tool;
    std::string arguments;
    bool device;
    const char* expected;  // "ok" or the code
  };
  std::string content_8192(10920, 'A');
  content_8192 += "AAA=";
  std::string content_8193(10920, 'A');
  content_8193 += "AAAA";
  const std::string long_command = std::string(4095, ' ') + "x" + std::string(4096, ' ');
  const std::vector<Case> cases = {
      // Shape and tool names.
      {"files.list", "[]", true, "invalid_arguments"},
      {"no.such.tool", "\"x\"", true, "invalid_arguments"},
      {"no.such.tool", "null", true, "invalid_arguments"},
      {"registry.write_batch", "{}", true, "unsupported_tool"},
      {"Files.List", R"({"path":"C:\\"})", true, "unsupported_tool"},
      // files.list
      {"files.list", R"({"path":"C:\\"})", true, "ok"},
      {"files.list", R"({"path":"C:\\","max_entries":1})", true, "ok"},
      {"files.list", R"({"path":"C:\\","max_entries":100})", true, "ok"},
      {"files.list", R"({"path":"C:\\","max_entries":0})", true, "invalid_arguments"},
      {"files.list", R"({"path":"C:\\","max_entries":101})", true, "invalid_arguments"},
      {"files.list", R"({"path":"C:\\","max_entries":5.0})", true, "invalid_arguments"},
      {"files.list", R"({"path":"C:\\","max_entries":"5"})", true, "invalid_arguments"},
      {"files.list", R"({"path":"C:\\","extra":1})", true, "invalid_arguments"},
      {"files.list", R"({})", true, "invalid_arguments"},
      // files.read
      {"files.read", R"({"path":"C:\\a.txt","offset":9007199254740991,"length":8192})", true, "ok"},
      {"files.read", R"({"path":"C:\\a.txt","offset":9007199254740992})", true, "invalid_arguments"},
      {"files.read", R"({"path":"C:\\a.txt","length":8193})", true, "invalid_arguments"},
      {"files.read", R"({"path":"C:\\a.txt","length":0})", true, "invalid_arguments"},
      {"files.read", R"({"path":"C:\\a.txt","offset":-1})", true, "invalid_arguments"},
      // files.write
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":""})", false, "ok"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":")" + content_8192 + "\"}", false, "ok"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":")" + content_8193 + "\"}", false, "invalid_arguments"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":"AAE"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":"","overwrite":true})", false, "ok"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt","content_base64":"","overwrite":1})", false, "invalid_arguments"},
      {"files.write", R"({"action":"write","path":"D:\\a.txt"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"write","path":"D:\\","content_base64":""})", false, "invalid_arguments"},
      {"files.write", R"({"action":"mkdir","path":"D:\\new"})", false, "ok"},
      {"files.write", R"({"action":"mkdir","path":"D:\\"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"mkdir","path":"D:\\new","overwrite":true})", false, "invalid_arguments"},
      {"files.write", R"({"action":"delete","path":"D:\\old"})", false, "ok"},
      {"files.write", R"({"action":"delete","path":"D:\\"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"move","path":"D:\\a","destination":"D:\\b"})", false, "ok"},
      {"files.write", R"({"action":"move","path":"D:\\a","destination":"D:\\b","overwrite":false})", false, "ok"},
      {"files.write", R"({"action":"move","path":"D:\\a","destination":"D:\\"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"move","path":"D:\\","destination":"D:\\b"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"move","path":"D:\\a"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"move","path":"D:\\a","destination":"D:\\b\\"})", false, "invalid_arguments"},
      {"files.write", R"({"action":"copy","path":"D:\\a"})", false, "invalid_arguments"},
      {"files.write", R"({"action":1,"path":"D:\\a"})", false, "invalid_arguments"},
      // commands.run
      {"commands.run", R"({"command":"Get-Date"})", true, "ok"},
      {"commands.run", "{\"command\":" + json_string(long_command) + "}", true, "ok"},
      {"commands.run", "{\"command\":" + json_string(long_command + " ") + "}", true, "invalid_arguments"},
      {"commands.run", "{\"command\":\" \\t\\n\\u3000\\u00a0\"}", true, "invalid_arguments"},
      {"commands.run", R"({"command":"a\u0000b"})", true, "invalid_arguments"},
      {"commands.run", R"({"command":"x","timeout_seconds":86400})", true, "ok"},
      {"commands.run", R"({"command":"x","timeout_seconds":86401})", true, "invalid_arguments"},
      {"commands.run", R"({"command":"x","timeout_seconds":0})", true, "invalid_arguments"},
      {"commands.run", R"({"command":"x","timeout_seconds":1,"cwd":"C:\\"})", true, "invalid_arguments"},
      {"commands.run", R"({"timeout_seconds":1})", true, "invalid_arguments"},
      // registry.write
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Vendor","view":"64","value_name":"v","type":"dword","value":1})", false, "ok"},
      {"registry.write", R"({"action":"set_value","hive":"HKU","key":"S-1-5-18\\x","view":"32","value_name":"","type":"string","value":""})", false, "ok"},
      {"registry.write", R"({"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Vendor","view":"64","value_name":"v"})", false, "ok"},
      {"registry.write", R"({"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Vendor","view":"64","value_name":"v","type":"dword"})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"hklm","key":"SOFTWARE","view":"64","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKCU","key":"SOFTWARE","view":"64","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKEY_LOCAL_MACHINE","key":"SOFTWARE","view":"64","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":32,"value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"v","type":"dword"})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"v","type":"dword","value":1,"x":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"rename","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"v"})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SYSTEM\\Credentials","view":"64","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SYSTEM\\Credentials","view":"64","value_name":"v","type":"dword","value":1})", true, "ok"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SYSTEM\\Lsa","view":"64","value_name":"v","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\SAM","view":"64","value_name":"v","type":"dword","value":1})", true, "ok"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"ApiSecret","type":"dword","value":1})", false, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"ApiSecret","type":"dword","value":1})", true, "ok"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":"a\u0085","type":"dword","value":1})", true, "invalid_arguments"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":")" + std::string(256, 'n') + R"(","type":"dword","value":1})", true, "ok"},
      {"registry.write", R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE","view":"64","value_name":")" + std::string(257, 'n') + R"(","type":"dword","value":1})", true, "invalid_arguments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_text(validate_arguments_for_mode(c.tool, parse(c.arguments), c.device)), c.expected)
        << c.tool << " " << c.arguments.substr(0, 120) << (c.device ? " device" : " scoped");
  }
}

TEST(AgentMutationArguments, OptionalKeys) {
  const json::Value args = parse(R"({"a":1,"b":2})");
  EXPECT_TRUE(optional_keys(args.as_object(), {"a", "b", "c"}, {"a"}));
  EXPECT_FALSE(optional_keys(args.as_object(), {"a"}, {"a"}));
  EXPECT_FALSE(optional_keys(args.as_object(), {"a", "b", "c"}, {"c"}));
  EXPECT_FALSE(optional_keys(json::Object{}, {"a"}, {}));
}

}  // namespace
}  // namespace ostrel::core::agent_mutation
