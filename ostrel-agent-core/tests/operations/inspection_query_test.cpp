// The inspection query reader and its validation, as tables of command texts.
#include "operations/inspection/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::core::inspection {
namespace {

std::string q(std::string_view document) { return std::string(kPrefix) + std::string(document); }

TEST(InspectionQueryDecode, ReaderRules) {
  struct Case {
    const char* name;
    std::string command;
    std::optional<InspectionQuery> expected;
  };
  const std::vector<Case> cases = {
      {"services with defaults", q(R"({"kind":"services"})"), InspectionQuery{ServicesQuery{0, 0}}},
      {"white space around", q(" \r\n\t{\"kind\":\"services\"} \n"), InspectionQuery{ServicesQuery{0, 0}}},
      {"kind anywhere", q(R"({"page_size":20,"kind":"processes","cursor":7})"), InspectionQuery{ProcessesQuery{7, 20}}},
      {"largest valid listing", q(R"({"kind":"services","page_size":100,"cursor":100000})"),
       InspectionQuery{ServicesQuery{100000, 100}}},
      {"positional services", q(R"(["services",10,20])"), InspectionQuery{ServicesQuery{10, 20}}},
      {"positional with the optional fields left off", q(R"(["processes"])"), InspectionQuery{ProcessesQuery{0, 0}}},
      {"registry", q(R"({"kind":"registry","root":"HKLM","view":"view64","path":""})"),
       InspectionQuery{RegistryQuery{RegistryRoot::kHklm, RegistryView::kView64, "", std::nullopt, 0}}},
      {"registry with a null cursor", q(R"({"kind":"registry","root":"HKCU","view":"view32","path":"A","cursor":null})"),
       InspectionQuery{RegistryQuery{RegistryRoot::kHkcu, RegistryView::kView32, "A", std::nullopt, 0}}},
      {"positional registry",
       q(R"(["registry","HKCR","view64","SOFTWARE\\Classes\\.txt","keys:+7",5])"),
       InspectionQuery{RegistryQuery{RegistryRoot::kHkcr, RegistryView::kView64, "SOFTWARE\\Classes\\.txt", "keys:+7", 5}}},
      // Refused by the reader.
      {"nothing after the prefix", q(""), std::nullopt},
      {"only white space", q("  \n"), std::nullopt},
      {"text after the document", q(R"({"kind":"services"} x)"), std::nullopt},
      {"two documents", q(R"({"kind":"services"}{})"), std::nullopt},
      {"a lower-case version", R"(OSTREL_INSPECTION_v1:{"kind":"services"})", std::nullopt},
      {"shorter than the prefix", "OSTREL_INSPECTION_V1", std::nullopt},
      {"kind missing", q(R"({"cursor":1})"), std::nullopt},
      {"kind twice", q(R"({"kind":"services","kind":"services"})"), std::nullopt},
      {"kind not text", q(R"({"kind":1})"), std::nullopt},
      {"unknown kind", q(R"({"kind":"drivers"})"), std::nullopt},
      {"an extra member", q(R"({"kind":"processes","limit":1})"), std::nullopt},
      {"a member of another kind", q(R"({"kind":"services","root":"HKLM"})"), std::nullopt},
      {"cursor twice", q(R"({"kind":"processes","cursor":1,"cursor":2})"), std::nullopt},
      {"page size beyond 16 bits", q(R"({"kind":"services","page_size":70000})"), std::nullopt},
      {"a negative cursor", q(R"({"kind":"services","cursor":-1})"), std::nullopt},
      {"a fractional cursor", q(R"({"kind":"services","cursor":1.5})"), std::nullopt},
      {"a cursor as text", q(R"({"kind":"services","cursor":"1"})"), std::nullopt},
      {"a null page size", q(R"({"kind":"services","page_size":null})"), std::nullopt},
      {"positional with one element too many", q(R"(["services",10,20,30])"), std::nullopt},
      {"a registry field missing", q(R"({"kind":"registry","root":"HKLM","view":"view64"})"), std::nullopt},
      {"view without the word", q(R"({"kind":"registry","root":"HKLM","view":"64","path":""})"), std::nullopt},
      {"root in lower case", q(R"({"kind":"registry","root":"hklm","view":"view64","path":""})"), std::nullopt},
      {"a null path", q(R"({"kind":"registry","root":"HKLM","view":"view64","path":null})"), std::nullopt},
      {"a numeric cursor for the registry",
       q(R"({"kind":"registry","root":"HKLM","view":"view64","path":"","cursor":1})"), std::nullopt},
      // Refused by validation.
      {"page 101", q(R"({"kind":"services","page_size":101})"), std::nullopt},
      {"cursor 100001", q(R"({"kind":"processes","cursor":100001})"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InspectionQuery::decode(c.command), c.expected) << c.name << ": " << c.command;
  }
}

TEST(InspectionQueryValidate, MessagesAndRegistryRules) {
  auto registry = [](std::string path, std::optional<std::string> cursor = std::nullopt, std::uint16_t page = 0) {
    return InspectionQuery{RegistryQuery{RegistryRoot::kHklm, RegistryView::kView64, std::move(path), std::move(cursor), page}};
  };
  struct Case {
    const char* name;
    InspectionQuery query;
    std::optional<std::string_view> message;  // nothing: valid
  };
  const std::vector<Case> cases = {
      {"services page 101", InspectionQuery{ServicesQuery{0, 101}}, kInvalidPageBounds},
      {"processes cursor 100001", InspectionQuery{ProcessesQuery{100001, 0}}, kInvalidPageBounds},
      {"the empty path", registry(""), std::nullopt},
      {"plain components", registry("SOFTWARE\\Classes\\.txt"), std::nullopt},
      {"three dots and a leading dot", registry("a\\...\\.b"), std::nullopt},
      {"leading backslash", registry("\\SOFTWARE"), kInvalidRegistryPath},
      {"trailing backslash", registry("SOFTWARE\\"), kInvalidRegistryPath},
      {"two backslashes", registry("SOFTWARE\\\\Classes"), kInvalidRegistryPath},
      {"a dot component", registry("SOFTWARE\\.\\Classes"), kInvalidRegistryPath},
      {"a dot-dot component", registry("SOFTWARE\\.."), kInvalidRegistryPath},
      {"512 bytes", registry(std::string(512, 'k')), std::nullopt},
      {"513 bytes", registry(std::string(513, 'k')), kInvalidRegistryPath},
      {"a NUL", registry(std::string("a\0b", 3)), kInvalidRegistryPath},
      {"registry page 101", registry("", std::nullopt, 101), kInvalidRegistryPath},
      {"a bad path wins over a bad cursor", registry("\\", "x"), kInvalidRegistryPath},
      {"keys:0", registry("", "keys:0"), std::nullopt},
      {"values:100000", registry("", "values:100000"), std::nullopt},
      {"keys:+7", registry("", "keys:+7"), std::nullopt},
      {"seven bytes after the colon", registry("", "keys:0100000"), kInvalidRegistryCursor},
      {"values:100001", registry("", "values:100001"), kInvalidRegistryCursor},
      {"nothing after the colon", registry("", "values:"), kInvalidRegistryCursor},
      {"a lone plus", registry("", "keys:+"), kInvalidRegistryCursor},
      {"two plus signs", registry("", "keys:++1"), kInvalidRegistryCursor},
      {"a minus", registry("", "keys:-1"), kInvalidRegistryCursor},
      {"capital K", registry("", "Keys:1"), kInvalidRegistryCursor},
      {"subkeys", registry("", "subkeys:1"), kInvalidRegistryCursor},
      {"no colon", registry("", "keys"), kInvalidRegistryCursor},
      {"a second colon", registry("", "keys:1:2"), kInvalidRegistryCursor},
  };
  for (const Case& c : cases) {
    const Status<std::string_view> v = InspectionQuery::validate(c.query);
    if (c.message) {
      ASSERT_FALSE(v.ok()) << c.name;
      EXPECT_EQ(v.error(), *c.message) << c.name;
    } else {
      EXPECT_TRUE(v.ok()) << c.name << ": " << v.error();
    }
  }
  EXPECT_EQ(kInvalidPageBounds.size(), 19u);
  EXPECT_EQ(kInvalidRegistryCursor.size(), 23u);
  EXPECT_EQ(kInvalidRegistryPath.size(), 36u);

  const InspectionQuery keys = registry("", "keys:+7");
  const RegistryCursor plus = registry_cursor(std::get<RegistryQuery>(keys.query));
  EXPECT_EQ(plus.section, "keys");
  EXPECT_EQ(plus.start, 7u);
  const InspectionQuery values = registry("");
  const RegistryCursor none = registry_cursor(std::get<RegistryQuery>(values.query));
  EXPECT_EQ(none.section, "values");
  EXPECT_EQ(none.start, 0u);
}

}  // namespace
}  // namespace ostrel::core::inspection
