#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "operations/agent_lookup/access_scope.hpp"

namespace ostrel::core::agent_lookup {
namespace {

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// The verdict as a code text, "" for a pass.
std::string code_of(const Status<ArgumentError>& s) {
  return s.ok() ? std::string() : std::string(s.error().message());
}

// Stand-ins for the mutation and computer-use rules: they record what they
// were asked and answer a fixed verdict.
struct FakeRules {
  std::string mutation_code;  // "" passes
  std::string cua_code;
  std::vector<std::string> calls;
  bool last_device = false;

  DelegatedRules rules() {
    DelegatedRules r;
    r.mutation_arguments = [this](std::string_view tool, const json::Value&,
                                  bool device) -> Status<ArgumentError> {
      calls.emplace_back(tool);
      last_device = device;
      if (mutation_code.empty()) return {};
      return fail(ArgumentError::from_code(mutation_code));
    };
    r.file_root_covers = [](const std::vector<std::string>& roots, std::string_view path) {
      for (const auto& root : roots) {
        if (path.substr(0, root.size()) == root) return true;
      }
      return false;
    };
    r.computer_use_request = [this](const json::Value&) -> Status<ArgumentError> {
      calls.emplace_back("cua");
      if (cua_code.empty()) return {};
      return fail(ArgumentError::from_code(cua_code));
    };
    return r;
  }
};

TEST(AgentLookupSensitiveName, Table) {
  struct Case {
    const char* text;
    bool sensitive;
  };
  const Case cases[] = {
      {"SAM", true},
      {"sam", true},
      {"Lsa", true},
      {"SECURITY", true},
      {".DEFAULT", true},
      {".default", true},
      {"ClientSecret", true},
      {"MyCredentials", true},
      {"VAULT", true},
      {"samba", false},
      {"Lsass", false},
      {"Securityx", false},
      {"default", false},
      {"Software", false},
      {"", false},
      {"Cr\xC3\xA9"
       "dential",
       false},  // non-ASCII bytes are not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_registry_component(c.text), c.sensitive) << c.text;
  }
}

TEST(AgentLookupCanonicalKey, RulesPerMode) {
  struct Case {
    std::string key;
    bool legacy;
    bool device;
  };
  const std::vector<Case> cases = {
      {"SOFTWARE\\Vendor", true, true},
      {"SYSTEM\\CurrentControlSet\\Control\\Lsa", false, true},
      {"SAM\\Domains", false, true},
      {"SECURITY", false, true},
      {"S-1-5-21\\.Default\\X", false, true},
      {"SOFTWARE\\MyVaultApp", false, true},
      {"SOFTWARE\\App\\SecretStore", false, true},
      {"\\SOFTWARE", false, false},
      {"SOFTWARE\\", false, false},
      {"SOFTWARE\\\\Vendor", false, false},
      {"SOFTWARE\\.\\Vendor", false, false},
      {"SOFTWARE\\..\\Vendor", false, false},
      {"SOFTWARE/Vendor", false, false},
      {"", false, false},
      {"SOFTWARE\\A\tB", false, false},
      {"SOFTWARE\\A\x7F", false, false},
      {std::string(512, 'k'), true, true},
      {std::string(513, 'k'), false, false},
      {"SOFTWARE\\...", true, true},  // three dots is an ordinary name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_registry_key_for_mode(c.key, false).has_value(), c.legacy) << c.key;
    auto device = canonical_registry_key_for_mode(c.key, true);
    EXPECT_EQ(device.has_value(), c.device) << c.key;
    if (device) {
      EXPECT_EQ(*device, c.key);
    }
  }
}

TEST(AgentLookupRootCovers, PrefixAtBackslashWithoutCase) {
  struct Case {
    std::vector<std::string> roots;
    const char* hive;
    const char* key;
    bool covered;
  };
  const Case cases[] = {
      {{"HKLM\\SOFTWARE"}, "HKLM", "SOFTWARE\\Vendor", true},
      {{"HKLM\\SOFT"}, "HKLM", "SOFTWARE\\Vendor", false},
      {{"HKLM\\software"}, "HKLM", "SOFTWARE\\X", true},
      {{"HKLM\\SOFTWARE"}, "HKLM", "SOFTWARE", true},
      {{"HKLM\\SOFTWARE\\Vendor"}, "HKLM", "SOFTWARE", false},
      {{"HKU\\SOFTWARE"}, "HKLM", "SOFTWARE\\X", false},
      {{}, "HKLM", "SOFTWARE", false},
      {{"HKLM\\SYSTEM", "HKLM\\SOFTWARE\\A"}, "HKLM", "SOFTWARE\\A\\B", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_root_covers(c.roots, c.hive, c.key), c.covered) << c.key;
  }
}

TEST(AgentLookupLegacyMode, DefaultMode) {
  EXPECT_EQ(legacy_access_mode(), "legacy_scoped");
  EXPECT_EQ(OperationScope{}.access_mode, "legacy_scoped");
}

struct ToolCase {
  const char* tool;
  const char* arguments;
  const char* legacy;  // expected code in the legacy scoped mode, "" = pass
  const char* device;  // expected code in the device mode
};

class AgentLookupOperationArguments : public ::testing::Test {
 protected:
  void check(const ToolCase& c) {
    const json::Value args = parse(c.arguments);
    OperationScope legacy;
    legacy.registry_roots = {"HKLM\\SOFTWARE"};
    legacy.file_roots = {"C:\\Data\\"};
    OperationScope device;
    device.access_mode = "device";
    auto rules = fake_.rules();
    EXPECT_EQ(code_of(validate_operation_arguments(c.tool, args, legacy, rules)), c.legacy)
        << c.tool << " " << c.arguments << " (legacy)";
    EXPECT_EQ(code_of(validate_operation_arguments(c.tool, args, device, rules)), c.device)
        << c.tool << " " << c.arguments << " (device)";
  }
  FakeRules fake_;
};

TEST_F(AgentLookupOperationArguments, RegistryLookup) {
  const ToolCase cases[] = {
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\Vendor","view":"64"})", "", ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SYSTEM\\Select","view":"64"})", "out_of_scope",
       ""},
      {"registry.lookup", R"({"hive":"HKCU","key":"SOFTWARE\\X","view":"64"})", "out_of_scope",
       "invalid_arguments"},
      // the root test folds case, the hive rule does not
      {"registry.lookup", R"({"hive":"hklm","key":"SOFTWARE\\X","view":"64"})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X"})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"86"})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":64})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup", R"({"key":"SOFTWARE\\X","view":"64"})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\Lsa","view":"64"})",
       "sensitive_or_invalid_registry_path", ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\Vault\\X","view":"32"})",
       "sensitive_or_invalid_registry_path", ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\\\X","view":"64"})",
       "sensitive_or_invalid_registry_path", "sensitive_or_invalid_registry_path"},
      // the key rule comes before the member rules
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\..","view":"64","x":1})",
       "sensitive_or_invalid_registry_path", "sensitive_or_invalid_registry_path"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":""})", "",
       ""},
      {"registry.lookup",
       R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":"ClientSecret"})",
       "invalid_arguments", ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":"a\tb"})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup",
       R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":"a\u007f"})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":7})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":1})", "",
       ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":100})",
       "", ""},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":0})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":101})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":5.5})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":1e1})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","max_entries":"5"})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","extra":true})",
       "invalid_arguments", "invalid_arguments"},
      {"registry.lookup", R"([])", "invalid_arguments", "invalid_arguments"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(AgentLookupOperationArguments, ValueNameLengthLimit) {
  const std::string ok = R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":")" +
                         std::string(256, 'v') + "\"}";
  const std::string too_long = R"({"hive":"HKLM","key":"SOFTWARE\\X","view":"64","value_name":")" +
                               std::string(257, 'v') + "\"}";
  check({"registry.lookup", ok.c_str(), "", ""});
  check({"registry.lookup", too_long.c_str(), "invalid_arguments", "invalid_arguments"});
}

TEST_F(AgentLookupOperationArguments, ProcessesAndPerformance) {
  const std::string name260 = R"({"name":")" + std::string(260, 'n') + "\"}";
  const std::string name261 = R"({"name":")" + std::string(261, 'n') + "\"}";
  const ToolCase cases[] = {
      {"processes.lookup", "{}", "", ""},
      {"processes.lookup", R"({"pid":1,"name":"svchost.exe","max_entries":100})", "", ""},
      {"processes.lookup", R"({"pid":4294967295})", "", ""},
      {"processes.lookup", R"({"pid":0})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"pid":4294967296})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"pid":-1})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"name":""})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", name260.c_str(), "", ""},
      {"processes.lookup", name261.c_str(), "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"name":"a\u0000b"})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"max_entries":0})", "invalid_arguments", "invalid_arguments"},
      {"processes.lookup", R"({"user":"x"})", "invalid_arguments", "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu","memory","disk","network"]})", "", ""},
      {"performance.lookup", R"({"metrics":["cpu"],"interval_ms":1000,"samples":10})", "", ""},
      {"performance.lookup", R"({"metrics":["cpu"],"interval_ms":10000,"samples":1})", "", ""},
      {"performance.lookup", R"({"metrics":[]})", "invalid_arguments", "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu","cpu"]})", "invalid_arguments",
       "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["gpu"]})", "invalid_arguments", "invalid_arguments"},
      {"performance.lookup", R"({"metrics":"cpu"})", "invalid_arguments", "invalid_arguments"},
      {"performance.lookup", R"({})", "invalid_arguments", "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu"],"interval_ms":999})", "invalid_arguments",
       "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu"],"interval_ms":10001})", "invalid_arguments",
       "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu"],"samples":11})", "invalid_arguments",
       "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu"],"samples":0})", "invalid_arguments",
       "invalid_arguments"},
      {"performance.lookup", R"({"metrics":["cpu"],"other":1})", "invalid_arguments",
       "invalid_arguments"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(AgentLookupOperationArguments, ArtifactsBatchesAndUnknownTools) {
  const ToolCase cases[] = {
      {"inventory.hardware", "{}", "", ""},
      {"inventory.hardware", R"({"x":1})", "invalid_arguments", "invalid_arguments"},
      {"inventory.software", "{}", "", ""},
      {"diagnostics.bundle", "{}", "", ""},
      {"diagnostics.bundle", "null", "invalid_arguments", "invalid_arguments"},
      {"registry.write_batch", R"({"items":[]})", "", ""},
      {"registry.lookup_batch", R"({"items":[{"anything":1}]})", "", ""},
      {"registry.write_batch", R"({"items":[],"more":1})", "invalid_arguments",
       "invalid_arguments"},
      {"registry.lookup_batch", R"({"items":{}})", "invalid_arguments", "invalid_arguments"},
      {"registry.lookup_batch", R"({})", "invalid_arguments", "invalid_arguments"},
      {"Registry.Lookup", "{}", "unsupported_tool", "unsupported_tool"},
      {"shell.exec", "{}", "unsupported_tool", "unsupported_tool"},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(AgentLookupOperationArguments, MutationToolsInBothModes) {
  const ToolCase cases[] = {
      {"files.list", R"({"path":"C:\\Data"})", "unsupported_tool", ""},
      {"files.read", R"({"path":"C:\\Data\\a"})", "unsupported_tool", ""},
      {"commands.run", R"({"command":"dir"})", "unsupported_tool", ""},
      {"files.write", R"({"action":"write","path":"C:\\Data\\a"})", "", ""},
      {"files.write", R"({"action":"write","path":"C:\\Other\\a"})", "out_of_scope", ""},
      {"files.write", R"({"action":"move","path":"C:\\Data\\a","destination":"C:\\Other\\b"})",
       "out_of_scope", ""},
      {"files.write", R"({"action":"move","path":"C:\\Data\\a","destination":"C:\\Data\\b"})", "",
       ""},
      {"files.write", R"({"action":"write"})", "invalid_arguments", ""},
      {"registry.write", R"({"hive":"HKLM","key":"SOFTWARE\\App"})", "", ""},
      {"registry.write", R"({"hive":"HKLM","key":"SYSTEM\\App"})", "out_of_scope", ""},
      {"registry.write", R"({"hive":"HKLM"})", "invalid_arguments", ""},
  };
  for (const auto& c : cases) check(c);
}

TEST_F(AgentLookupOperationArguments, MutationRulesGetTheDeviceFlagAndTheirCodePassesThrough) {
  const json::Value args = parse(R"({"command":"dir"})");
  OperationScope device;
  device.access_mode = "device";
  fake_.mutation_code = "invalid_arguments";
  auto rules = fake_.rules();
  EXPECT_EQ(code_of(validate_operation_arguments("commands.run", args, device, rules)),
            "invalid_arguments");
  EXPECT_TRUE(fake_.last_device);

  fake_.mutation_code = "value_too_large";
  const json::Value write = parse(R"({"hive":"HKLM","key":"SOFTWARE\\App"})");
  OperationScope legacy;
  legacy.registry_roots = {"HKLM\\SOFTWARE"};
  EXPECT_EQ(code_of(validate_operation_arguments("registry.write", write, legacy, rules)),
            "value_too_large");
  EXPECT_FALSE(fake_.last_device);
}

TEST_F(AgentLookupOperationArguments, UnknownModeIsNotDevice) {
  const json::Value args = parse(R"({"hive":"HKLM","key":"SOFTWARE\\Lsa","view":"64"})");
  OperationScope odd;
  odd.access_mode = "admin";
  EXPECT_EQ(code_of(validate_operation_arguments("registry.lookup", args, odd, fake_.rules())),
            "sensitive_or_invalid_registry_path");
}

TEST_F(AgentLookupOperationArguments, ComputerUseOnlyInDeviceMode) {
  const json::Value args = parse(R"({"steps":[]})");
  OperationScope legacy;
  OperationScope device;
  device.access_mode = "device";
  auto rules = fake_.rules();
  EXPECT_EQ(code_of(validate_operation_arguments("cua.run", args, legacy, rules)),
            "unsupported_tool");
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_EQ(code_of(validate_operation_arguments("cua.run", args, device, rules)), "");
  fake_.cua_code = "invalid_arguments";
  EXPECT_EQ(code_of(validate_operation_arguments("cua.run", args, device, rules)),
            "invalid_arguments");
  // handed directly to the per-tool rules, computer use is no tool of theirs
  EXPECT_EQ(code_of(validate_arguments_mode("cua.run", args, true, rules)), "unsupported_tool");
}

TEST(AgentLookupDelegatedRules, MissingRulesRefuse) {
  const DelegatedRules none;
  OperationScope device;
  device.access_mode = "device";
  OperationScope legacy;
  legacy.file_roots = {"C:\\"};
  EXPECT_EQ(code_of(validate_operation_arguments("registry.write", parse("{}"), device, none)),
            "unsupported_tool");
  EXPECT_EQ(code_of(validate_operation_arguments("cua.run", parse("{}"), device, none)),
            "unsupported_tool");
  EXPECT_EQ(code_of(validate_operation_arguments("files.write", parse(R"({"path":"C:\\a"})"),
                                                 legacy, none)),
            "out_of_scope");
}

TEST(AgentLookupBatchRoot, LegacyItemsNeedHiveKeyAndARoot) {
  OperationScope legacy;
  legacy.registry_roots = {"HKLM\\SOFTWARE\\App"};
  OperationScope device;
  device.access_mode = "device";
  struct Case {
    const char* item;
    const char* legacy;
    const char* device;
  };
  const Case cases[] = {
      {R"({"hive":"HKLM","key":"SOFTWARE\\App\\Sub"})", "", ""},
      {R"({"hive":"HKLM","key":"SOFTWARE\\Apple"})", "out_of_scope", ""},
      {R"({"hive":"HKLM"})", "invalid_arguments", ""},
      {R"({"hive":1,"key":"SOFTWARE\\App"})", "invalid_arguments", ""},
      {R"("not an object")", "invalid_arguments", ""},
  };
  for (const auto& c : cases) {
    const json::Value item = parse(c.item);
    EXPECT_EQ(code_of(validate_batch_root(legacy, item)), c.legacy) << c.item;
    EXPECT_EQ(code_of(validate_batch_root(device, item)), c.device) << c.item;
  }
}

TEST(AgentLookupArgumentError, CodesRoundTrip) {
  for (const char* code : {"unsupported_tool", "invalid_arguments", "out_of_scope",
                           "sensitive_or_invalid_registry_path", "path_not_absolute"}) {
    EXPECT_EQ(ArgumentError::from_code(code).message(), code);
  }
  EXPECT_EQ(ArgumentError::from_code("out_of_scope").kind(), ArgumentError::Kind::kOutOfScope);
  EXPECT_EQ(ArgumentError::from_code("path_not_absolute").kind(), ArgumentError::Kind::kOther);
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
