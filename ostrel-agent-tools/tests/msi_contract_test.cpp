// The MSI readers and the upgrade-contract inspection: the readers' rules
// over a fake database (where a package cannot hold the case: a null
// integer, a failed fetch), and the inspection of packages built with wixl,
// one contract rule broken per case with its exact text.
#include "msi_contract.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent_msi.hpp"
#include "base/encoding.hpp"
#include "msi_reader.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace msi = platform::msi;
using Field = FakeMsiDatabase::Field;
using Row = FakeMsiDatabase::Row;

constexpr const char* kQuery = "SELECT `Value` FROM `Property` WHERE `Property` = 'X'";

static_assert(kAgentUpgradeCode == ostrel::testing::kAgentMsiUpgradeCode,
              "the test packages are built with the agent's UpgradeCode");

// Counts the database opens of the real msi.dll calls.
class CountingApi final : public MsiApi {
 public:
  int opens = 0;
  MsiApi& inner = system_msi_api();
  std::uint32_t open_database_read_only(const char16_t* p, MsiHandle* d) override {
    ++opens;
    return inner.open_database_read_only(p, d);
  }
  std::uint32_t database_open_view(MsiHandle d, const char16_t* q, MsiHandle* v) override {
    return inner.database_open_view(d, q, v);
  }
  std::uint32_t view_execute(MsiHandle v) override { return inner.view_execute(v); }
  std::uint32_t view_fetch(MsiHandle v, MsiHandle* r) override { return inner.view_fetch(v, r); }
  std::uint32_t record_get_string(MsiHandle r, std::uint32_t f, char16_t* v, std::uint32_t* l) override {
    return inner.record_get_string(r, f, v, l);
  }
  std::int32_t record_get_integer(MsiHandle r, std::uint32_t f) override { return inner.record_get_integer(r, f); }
  bool record_is_null(MsiHandle r, std::uint32_t f) override { return inner.record_is_null(r, f); }
  std::uint32_t view_close(MsiHandle v) override { return inner.view_close(v); }
  std::uint32_t close_handle(MsiHandle h) override { return inner.close_handle(h); }
  std::uint32_t enum_products(std::uint32_t i, char16_t* c) override { return inner.enum_products(i, c); }
  std::uint32_t get_product_info(const char16_t* c, const char16_t* p, char16_t* v, std::uint32_t* l) override {
    return inner.get_product_info(c, p, v, l);
  }
};

TEST(MsiReaders, SingleValueRulesOverAFakeDatabase) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string text;      // read_msi_string: value or error
    std::string integer;   // read_msi_integer: value or error
    std::string optional;  // read_msi_optional_string: value, "<none>" or error
  };
  const Case cases[] = {
      {"one text row", {{Field{"2"}}}, "2", "2", "2"},
      {"no row", {}, "MSI identity property is missing", "MSI identity value is missing", "<none>"},
      {"null field", {{Field{}}}, "", "MSI identity value is ambiguous", "<none>"},
      {"two equal rows", {{Field{"2"}}, {Field{"2"}}}, "MSI identity property is ambiguous",
       "MSI identity value is ambiguous", "MSI optional text field is ambiguous"},
      {"null then a row", {{Field{}}, {Field{"2"}}}, "MSI identity property is ambiguous",
       "MSI identity value is ambiguous", "MSI optional text field is ambiguous"},
      {"integer field", {{Field{std::int32_t{75}}}}, "75", "75", "75"},
      {"4094 characters", {{Field{std::string(4094, 'a')}}}, std::string(4094, 'a'), "MSI identity value is ambiguous",
       std::string(4094, 'a')},
      {"4095 characters", {{Field{std::string(4095, 'a')}}}, "MSI identity property is invalid",
       "MSI identity value is ambiguous", std::string(4095, 'a')},
      {"32767 characters", {{Field{std::string(32767, 'a')}}}, "MSI identity property is invalid",
       "MSI identity value is ambiguous", "MSI optional text field is invalid"},
  };
  auto show = [](auto r) -> std::string {
    if (!r) return r.error();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::optional<std::string>>) {
      return r->value_or("<none>");
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::int32_t>) {
      return std::to_string(*r);
    } else {
      return *r;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMsiDatabase db;
    db.queries[kQuery] = c.rows;
    EXPECT_EQ(show(read_msi_string("p.msi", kQuery, db)), c.text);
    EXPECT_EQ(show(read_msi_integer("p.msi", kQuery, db)), c.integer);
    EXPECT_EQ(show(read_msi_optional_string("p.msi", kQuery, db)), c.optional);
    EXPECT_EQ(db.open_handles(), 0) << "every handle closed";
    EXPECT_EQ(db.opens, 3);
  }

  FakeMsiDatabase db;
  db.queries[kQuery] = {{Field{"2"}}};
  EXPECT_EQ(read_msi_string("p.msi", "SELECT `Other`", db).error(), "could not inspect MSI identity database");
  EXPECT_EQ(read_msi_optional_string("p.msi", "SELECT `Other`", db).error(),
            "could not inspect MSI optional text database");
  db.fetch_error = msi::kErrorFunctionFailed;
  EXPECT_EQ(read_msi_string("p.msi", kQuery, db).error(), "MSI identity property is missing");
  EXPECT_EQ(read_msi_optional_string("p.msi", kQuery, db).error(), "could not read MSI optional text field");
  db.fail_open = true;
  EXPECT_EQ(read_msi_integer("p.msi", kQuery, db).error(), "could not open MSI identity database");
  EXPECT_EQ(read_msi_optional_string("p.msi", kQuery, db).error(), "could not open MSI optional text database");
  EXPECT_EQ(db.open_handles(), 0);
}

class MsiContractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ostrel::testing::TempDir();
    auto built = ostrel::testing::build_agent_msi(folder_->path(), "base", {});
    ASSERT_TRUE(built) << built.error();
    base_ = new fs::path(*built);
  }
  static void TearDownTestSuite() {
    delete base_;
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(base_, nullptr); }

  // The base package with `sql` applied, under a name of its own.
  fs::path mutated(const std::string& name, const std::vector<std::string>& sql) {
    const fs::path out = folder_->path() / (name + ".msi");
    fs::copy_file(*base_, out, fs::copy_options::overwrite_existing);
    auto applied = ostrel::testing::apply_msi_sql(out, sql);
    EXPECT_TRUE(applied) << applied.error();
    return out;
  }

  static inline ostrel::testing::TempDir* folder_ = nullptr;
  static inline fs::path* base_ = nullptr;
};

std::string del_upgrade(const char* action_property) {
  return std::string("DELETE FROM `Upgrade` WHERE `ActionProperty` = '") + action_property + "'";
}
std::string add_upgrade(std::string_view code, const char* min, const char* max, int attributes,
                        const char* action_property, const char* extra_column = nullptr,
                        const char* extra_value = nullptr) {
  std::string columns = "`UpgradeCode`, `Attributes`, `ActionProperty`";
  std::string values = "'" + std::string(code) + "', " + std::to_string(attributes) + ", '" + action_property + "'";
  if (min) columns += ", `VersionMin`", values += std::string(", '") + min + "'";
  if (max) columns += ", `VersionMax`", values += std::string(", '") + max + "'";
  if (extra_column) columns += std::string(", `") + extra_column + "`", values += std::string(", '") + extra_value + "'";
  return "INSERT INTO `Upgrade` (" + columns + ") VALUES (" + values + ")";
}
std::string set_sequence(const char* table, const char* action, int sequence) {
  return std::string("UPDATE `") + table + "` SET `Sequence` = " + std::to_string(sequence) + " WHERE `Action` = '" +
         action + "'";
}
std::string set_property(const char* name, const std::string& value) {
  return std::string("UPDATE `Property` SET `Value` = '") + value + "' WHERE `Property` = '" + name + "'";
}

TEST_F(MsiContractTest, TheBuiltPackageFollowsContractTwoInThirtyEightOpens) {
  CountingApi api;
  auto identity = inspect_agent_msi(*base_, api);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->product_code, ostrel::testing::python_agent_product_code("1.2.3"));
  EXPECT_EQ(identity->product_version, "1.2.3");
  EXPECT_EQ(identity->upgrade_code, kAgentUpgradeCode);
  EXPECT_EQ(identity->contract_version, 2u);
  EXPECT_EQ(api.opens, 38);
  EXPECT_EQ(msi::open_handle_count(), 0u);
}

TEST_F(MsiContractTest, ContractOnePackageNeedsItsDetectOnlyDowngradeRow) {
  auto built = ostrel::testing::build_agent_msi(folder_->path(), "contract-1", {.contract = 1});
  ASSERT_TRUE(built) << built.error();
  CountingApi api;
  auto identity = inspect_agent_msi(*built, api);
  ASSERT_TRUE(identity) << identity.error();
  EXPECT_EQ(identity->contract_version, 1u);
  EXPECT_EQ(api.opens, 7);

  const std::string code(kAgentUpgradeCode);
  const fs::path removing = folder_->path() / "contract-1-removing.msi";
  fs::copy_file(*built, removing);
  ASSERT_TRUE(ostrel::testing::apply_msi_sql(
      removing, {del_upgrade("WIX_DOWNGRADE_DETECTED"), add_upgrade(code, "1.2.3", nullptr, 1, "WIX_DOWNGRADE_DETECTED")}));
  EXPECT_EQ(inspect_agent_msi(removing).error(), "MSI Upgrade table does not match its declared compatibility contract");
}

TEST_F(MsiContractTest, EachBrokenRuleFailsWithItsText) {
  const std::string code(kAgentUpgradeCode);
  const std::string lower_code = "{5b0e6c2a-8d3f-4e71-9a46-c1b7d2e4f803}";
  const char* up = "WIX_UPGRADE_DETECTED";
  const char* down = "WIX_DOWNGRADE_DETECTED";
  const char* exec = "InstallExecuteSequence";
  const char* ui = "InstallUISequence";
  const std::string product_code = ostrel::testing::python_agent_product_code("1.2.3");
  const std::string bare = product_code.substr(1, 36);
  const std::string identity = "MSI package identity does not match the Ostrel Agent upgrade contract";
  const std::string reciprocal =
      "contract-v2 MSI Upgrade rows do not describe reciprocal version ranges and actionable removal";
  const std::string order =
      "contract-v2 MSI must capture service state before the transaction and remove related products after new "
      "installation but before transaction finalization";
  const std::string scope = "contract-v2 MSI does not securely scope the version transition overwrite action";
  const std::string overwrite = "contract-v2 MSI omitted the type-51 application-file overwrite action";
  struct Case {
    const char* name;
    std::vector<std::string> sql;
    std::string error;  // empty: the package passes
  };
  const Case cases[] = {
      {"contract one", {set_property("OSTREL_MSI_CONTRACT", "1")}, "MSI contract version is unsupported"},
      {"contract with a blank", {set_property("OSTREL_MSI_CONTRACT", "2 ")}, "MSI contract version is unsupported"},
      {"contract with a leading zero", {set_property("OSTREL_MSI_CONTRACT", "02")}, "MSI contract version is unsupported"},
      {"second upgrade row", {add_upgrade(code, "0.0.1", "1.2.3", 1, up)}, "MSI identity property is ambiguous"},
      {"no downgrade row", {del_upgrade(down)}, "MSI identity property is missing"},
      {"upgrade row only detects", {del_upgrade(up), add_upgrade(code, nullptr, "1.2.3", 3, up)},
       "MSI Upgrade table does not match its declared compatibility contract"},
      {"downgrade row only detects", {del_upgrade(down), add_upgrade(code, "1.2.3", nullptr, 3, down)},
       "MSI Upgrade table does not match its declared compatibility contract"},
      {"upgrade row has a lower bound", {del_upgrade(up), add_upgrade(code, "0.0.1", "1.2.3", 1, up)}, reciprocal},
      {"upgrade row ends elsewhere", {del_upgrade(up), add_upgrade(code, nullptr, "1.2.4", 1, up)}, reciprocal},
      {"downgrade row has an upper bound", {del_upgrade(down), add_upgrade(code, "1.2.3", "9.9.9", 1, down)}, reciprocal},
      {"downgrade row keeps a feature", {"UPDATE `Upgrade` SET `Remove` = 'Complete' WHERE `ActionProperty` = '" + std::string(down) + "'"},
       reciprocal},
      {"inclusive lower bound", {del_upgrade(down), add_upgrade(code, "1.2.3", nullptr, 257, down)}, reciprocal},
      {"language condition", {del_upgrade(up), add_upgrade(code, nullptr, "1.2.3", 1, up, "Language", "1033")}, reciprocal},
      {"removal after finalization", {set_sequence(exec, "RemoveExistingProducts", 6700)}, order},
      {"capture inside the transaction", {set_sequence(exec, "CaptureRepairServiceState", 1510)}, order},
      {"removal before the new files", {set_sequence(exec, "RemoveExistingProducts", 1700)}, order},
      {"no rollback action", {"DELETE FROM `InstallExecuteSequence` WHERE `Action` = 'RollbackRepairService'"},
       "MSI identity value is missing"},
      {"removal ungated",
       {"UPDATE `InstallExecuteSequence` SET `Condition` = 'WIX_UPGRADE_DETECTED' WHERE `Action` = "
        "'RemoveExistingProducts'"},
       "contract-v2 MSI removal action is not gated by normal upgrade or explicit downgrade authorization"},
      {"overwrite of another type", {"UPDATE `CustomAction` SET `Type` = 50 WHERE `Action` = 'SetVersionTransitionOverwrite'"},
       overwrite},
      {"overwrite mode changed", {"UPDATE `CustomAction` SET `Target` = 'omus' WHERE `Action` = 'SetVersionTransitionOverwrite'"},
       overwrite},
      {"overwrite at 76 in the UI sequence", {set_sequence(ui, "SetVersionTransitionOverwrite", 76)}, scope},
      {"overwrite at 76 in the execute sequence", {set_sequence(exec, "SetVersionTransitionOverwrite", 76)}, scope},
      {"costing before the overwrite", {set_sequence(exec, "CostInitialize", 75)}, scope},
      {"overwrite condition changed",
       {"UPDATE `InstallExecuteSequence` SET `Condition` = 'NOT Installed' WHERE `Action` = "
        "'SetVersionTransitionOverwrite'"},
       scope},
      {"no secure properties", {"DELETE FROM `Property` WHERE `Property` = 'SecureCustomProperties'"},
       "contract-v2 MSI omitted SecureCustomProperties"},
      {"a blank in the secure properties",
       {set_property("SecureCustomProperties", "WIX_UPGRADE_DETECTED; WIX_DOWNGRADE_DETECTED;OSTREL_FORCE_DOWNGRADE")},
       "contract-v2 MSI omitted a secure upgrade/downgrade property"},
      {"no downgrade condition", {"DELETE FROM `LaunchCondition`"},
       "contract-v2 MSI omitted its explicit downgrade authorization condition"},
      {"product code with a misplaced hyphen", {set_property("ProductCode", "{" + bare.substr(0, 7) + "-" + bare.substr(7, 1) + bare.substr(9) + "}")},
       identity},
      {"upgrade code without braces",
       {del_upgrade(up), add_upgrade(std::string(code).substr(1, 36), nullptr, "1.2.3", 1, up)}, identity},
      {"product code in lower case", {set_property("ProductCode", core::encoding::ascii_lowercase(product_code))}, ""},
      {"product code without braces", {set_property("ProductCode", bare)}, ""},
      {"product code with doubled braces", {set_property("ProductCode", "{" + product_code + "}")}, ""},
      {"upgrade codes in lower case",
       {del_upgrade(up), add_upgrade(lower_code, nullptr, "1.2.3", 1, up), del_upgrade(down),
        add_upgrade(lower_code, "1.2.3", nullptr, 1, down)},
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path package = mutated("case-" + std::to_string(n++), c.sql);
    auto result = inspect_agent_msi(package);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
  EXPECT_EQ(msi::open_handle_count(), 0u);
}

TEST_F(MsiContractTest, AVersionOfTwoPartsFailsOnlyAtTheIdentity) {
  auto built = ostrel::testing::build_agent_msi(folder_->path(), "two-parts", {.version = "1.2", .product_code =
      ostrel::testing::python_agent_product_code("1.2.3")});
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(inspect_agent_msi(*built).error(), "MSI package identity does not match the Ostrel Agent upgrade contract");
  EXPECT_EQ(inspect_agent_msi(folder_->path() / "missing.msi").error(), "could not open MSI identity database");
}

}  // namespace
}  // namespace ostrel::provision
