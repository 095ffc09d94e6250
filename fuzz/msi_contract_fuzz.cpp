// The upgrade-contract rules over a fake database of table values: a package
// that follows contract 2, changed by the input (rows dropped, doubled, made
// null, given other texts or numbers). The inspection never leaves a handle
// open, never opens the database more than 38 times, and accepts only the
// agent's identity.
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "fuzz_support.hpp"
#include "installed_product.hpp"
#include "msi_contract.hpp"
#include "msi_reader.hpp"

namespace {

namespace pv = ostrel::provision;
using Field = pv::FakeMsiDatabase::Field;

std::string property(const char* name) {
  return std::string("SELECT `Value` FROM `Property` WHERE `Property` = '") + name + "'";
}
std::string upgrade(const char* column, const char* action_property) {
  return std::string("SELECT `") + column + "` FROM `Upgrade` WHERE `ActionProperty` = '" + action_property + "'";
}
std::string sequence(const char* column, const char* table, const char* action) {
  return std::string("SELECT `") + column + "` FROM `" + table + "` WHERE `Action` = '" + action + "'";
}

// Every query of the inspection with the answer of a sound package.
std::vector<std::pair<std::string, Field>> sound_package() {
  const char* up = "WIX_UPGRADE_DETECTED";
  const char* down = "WIX_DOWNGRADE_DETECTED";
  const char* exec = "InstallExecuteSequence";
  const char* ui = "InstallUISequence";
  const std::string overwrite_condition =
      R"(NOT Installed AND (WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1")))";
  const std::string launch = R"(NOT WIX_DOWNGRADE_DETECTED OR OSTREL_FORCE_DOWNGRADE = "1")";
  std::vector<std::pair<std::string, Field>> q = {
      {property("ProductCode"), *pv::expected_agent_msi_product_code("1.2.3")},
      {property("ProductVersion"), std::string("1.2.3")},
      {upgrade("UpgradeCode", down), std::string(pv::kAgentUpgradeCode)},
      {upgrade("UpgradeCode", up), std::string(pv::kAgentUpgradeCode)},
      {property("OSTREL_MSI_CONTRACT"), std::string("2")},
      {upgrade("Attributes", up), std::int32_t{1}},
      {upgrade("Attributes", down), std::int32_t{1}},
      {upgrade("VersionMin", up), Field{}},
      {upgrade("VersionMax", up), std::string("1.2.3")},
      {upgrade("Remove", up), Field{}},
      {upgrade("VersionMin", down), std::string("1.2.3")},
      {upgrade("VersionMax", down), Field{}},
      {upgrade("Remove", down), Field{}},
      {upgrade("Language", up), Field{}},
      {upgrade("Language", down), Field{}},
      {sequence("Sequence", exec, "FindRelatedProducts"), std::int32_t{25}},
      {sequence("Sequence", exec, "InstallInitialize"), std::int32_t{1500}},
      {sequence("Sequence", exec, "CaptureRepairServiceState"), std::int32_t{1450}},
      {sequence("Sequence", exec, "RemoveExistingProducts"), std::int32_t{6550}},
      {sequence("Condition", exec, "RemoveExistingProducts"),
       std::string(R"(WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1"))")},
      {sequence("Sequence", exec, "InstallExecute"), std::int32_t{6500}},
      {sequence("Sequence", exec, "InstallFinalize"), std::int32_t{6600}},
      {sequence("Sequence", exec, "RollbackRepairService"), std::int32_t{1550}},
      {sequence("Sequence", exec, "ProcessComponents"), std::int32_t{1600}},
      {sequence("Sequence", exec, "InstallFiles"), std::int32_t{4000}},
      {"SELECT `Type` FROM `CustomAction` WHERE `Action` = 'SetVersionTransitionOverwrite'", std::int32_t{51}},
      {"SELECT `Source` FROM `CustomAction` WHERE `Action` = 'SetVersionTransitionOverwrite'",
       std::string("REINSTALLMODE")},
      {"SELECT `Target` FROM `CustomAction` WHERE `Action` = 'SetVersionTransitionOverwrite'", std::string("amus")},
      {property("SecureCustomProperties"),
       std::string("WIX_UPGRADE_DETECTED;WIX_DOWNGRADE_DETECTED;OSTREL_FORCE_DOWNGRADE")},
      {"SELECT `Condition` FROM `LaunchCondition` WHERE `Condition` = '" + launch + "'", launch},
  };
  for (const char* table : {ui, exec}) {
    q.emplace_back(sequence("Sequence", table, "SetVersionTransitionOverwrite"), std::int32_t{75});
    q.emplace_back(sequence("Condition", table, "SetVersionTransitionOverwrite"), overwrite_condition);
    q.emplace_back(sequence("Sequence", table, "FindRelatedProducts"), std::int32_t{25});
    q.emplace_back(sequence("Sequence", table, "CostInitialize"), std::int32_t{800});
  }
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto sound = sound_package();
  pv::FakeMsiDatabase db;
  for (const auto& [query, field] : sound) db.queries[query] = {{field}};
  std::size_t at = 0;
  while (at + 3 <= size) {
    const auto& query = sound[data[at] % sound.size()].first;
    const std::uint8_t kind = data[at + 1] % 6;
    const std::uint8_t arg = data[at + 2];
    at += 3;
    auto& rows = db.queries[query];
    switch (kind) {
      case 0: rows.clear(); break;
      case 1: rows.assign(1, {Field{}}); break;
      case 2: rows.push_back(rows.empty() ? pv::FakeMsiDatabase::Row{Field{}} : rows.front()); break;
      case 3: rows.assign(1, {Field{static_cast<std::int32_t>(arg) - 64}}); break;
      case 4: {
        const std::size_t n = std::min<std::size_t>(arg % 48, size - at);
        rows.assign(1, {Field{std::string(reinterpret_cast<const char*>(data + at), n)}});
        at += n;
        break;
      }
      default: rows.assign(1, {Field{std::string(arg % 5000, 'x')}}); break;
    }
  }
  auto identity = pv::inspect_agent_msi("fuzz.msi", db);
  OSTREL_FUZZ_CHECK(db.open_handles() == 0);
  OSTREL_FUZZ_CHECK(db.opens <= 38);
  if (identity) {
    OSTREL_FUZZ_CHECK(identity->contract_version == 1 || identity->contract_version == 2);
    OSTREL_FUZZ_CHECK(ostrel::core::encoding::equals_ignoring_ascii_case(identity->upgrade_code, pv::kAgentUpgradeCode));
    OSTREL_FUZZ_CHECK(pv::compare_numeric_versions_parts(identity->product_version).has_value());
    OSTREL_FUZZ_CHECK(db.opens == (identity->contract_version == 2 ? 38 : 7));
  } else {
    OSTREL_FUZZ_CHECK(!identity.error().empty());
  }
  return 0;
}
