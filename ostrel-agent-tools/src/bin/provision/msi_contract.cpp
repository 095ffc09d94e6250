#include "msi_contract.hpp"

#include <array>
#include <optional>

#include "base/encoding.hpp"
#include "installed_product.hpp"
#include "ostrel/platform/ascii.hpp"

namespace ostrel::provision {
namespace {

constexpr std::int32_t kOnlyDetect = 2;

constexpr std::string_view kRemoveCondition =
    R"(WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1"))";
constexpr std::string_view kOverwriteCondition =
    R"(NOT Installed AND (WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1")))";
constexpr std::string_view kDowngradeCondition = R"(NOT WIX_DOWNGRADE_DETECTED OR OSTREL_FORCE_DOWNGRADE = "1")";

std::string property_query(std::string_view name) {
  return "SELECT `Value` FROM `Property` WHERE `Property` = '" + std::string(name) + "'";
}
std::string upgrade_query(std::string_view column, std::string_view action_property) {
  return "SELECT `" + std::string(column) + "` FROM `Upgrade` WHERE `ActionProperty` = '" +
         std::string(action_property) + "'";
}
std::string sequence_query(std::string_view column, std::string_view table, std::string_view action) {
  return "SELECT `" + std::string(column) + "` FROM `" + std::string(table) + "` WHERE `Action` = '" +
         std::string(action) + "'";
}
std::string custom_action_query(std::string_view column) {
  return "SELECT `" + std::string(column) + "` FROM `CustomAction` WHERE `Action` = 'SetVersionTransitionOverwrite'";
}

constexpr std::string_view kUpgrade = "WIX_UPGRADE_DETECTED";
constexpr std::string_view kDowngrade = "WIX_DOWNGRADE_DETECTED";
constexpr std::string_view kExecute = "InstallExecuteSequence";

// "{...}" stripped of every brace at both ends: 36 characters in the 8-4-4-4-12 form.
bool guid_form(std::string_view code) {
  while (!code.empty() && (code.front() == '{' || code.front() == '}')) code.remove_prefix(1);
  while (!code.empty() && (code.back() == '{' || code.back() == '}')) code.remove_suffix(1);
  if (code.size() != 36) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!platform::is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool agent_upgrade_code(std::string_view code) {
  return code.size() == 38 && core::encoding::equals_ignoring_ascii_case(code, kAgentUpgradeCode);
}

}  // namespace

Result<MsiPackageIdentity, std::string> inspect_agent_msi(const std::filesystem::path& msi, MsiApi& api) {
  auto text = [&](const std::string& q) { return read_msi_string(msi, q, api); };
  auto integer = [&](const std::string& q) { return read_msi_integer(msi, q, api); };
  auto optional = [&](const std::string& q) { return read_msi_optional_string(msi, q, api); };

  auto product_code = text(property_query("ProductCode"));
  if (!product_code) return fail(std::move(product_code).error());
  auto product_version = text(property_query("ProductVersion"));
  if (!product_version) return fail(std::move(product_version).error());
  auto downgrade_code = text(upgrade_query("UpgradeCode", kDowngrade));
  if (!downgrade_code) return fail(std::move(downgrade_code).error());
  auto upgrade_code = text(upgrade_query("UpgradeCode", kUpgrade));
  if (!upgrade_code) return fail(std::move(upgrade_code).error());

  auto contract_text = optional(property_query("OSTREL_MSI_CONTRACT"));
  if (!contract_text) return fail(std::move(contract_text).error());
  std::uint32_t contract = 1;
  if (contract_text->has_value()) {
    if (**contract_text != "2") return fail_text("MSI contract version is unsupported");
    contract = 2;
  }

  auto upgrade_attributes = integer(upgrade_query("Attributes", kUpgrade));
  if (!upgrade_attributes) return fail(std::move(upgrade_attributes).error());
  auto downgrade_attributes = integer(upgrade_query("Attributes", kDowngrade));
  if (!downgrade_attributes) return fail(std::move(downgrade_attributes).error());
  const bool downgrade_only_detects = (*downgrade_attributes & kOnlyDetect) != 0;
  if ((*upgrade_attributes & kOnlyDetect) != 0 || downgrade_only_detects != (contract == 1)) {
    return fail_text("MSI Upgrade table does not match its declared compatibility contract");
  }

  if (contract == 2) {
    // Upgrade rows: reciprocal ranges, both removing the whole product.
    std::array<std::optional<std::string>, 8> row;
    const std::array<std::string, 8> queries = {
        upgrade_query("VersionMin", kUpgrade),   upgrade_query("VersionMax", kUpgrade),
        upgrade_query("Remove", kUpgrade),       upgrade_query("VersionMin", kDowngrade),
        upgrade_query("VersionMax", kDowngrade), upgrade_query("Remove", kDowngrade),
        upgrade_query("Language", kUpgrade),     upgrade_query("Language", kDowngrade)};
    for (std::size_t i = 0; i < queries.size(); ++i) {
      auto v = optional(queries[i]);
      if (!v) return fail(std::move(v).error());
      row[i] = std::move(*v);
    }
    const bool reciprocal = !row[0] && row[1] == *product_version && row[3] == *product_version && !row[4] &&
                            !row[2] && !row[5] && !row[6] && !row[7] && *upgrade_attributes == 1 &&
                            *downgrade_attributes == 1;
    if (!reciprocal) {
      return fail_text(
          "contract-v2 MSI Upgrade rows do not describe reciprocal version ranges and actionable removal");
    }

    // Action order around the transaction.
    const std::array<std::string_view, 9> actions = {
        "FindRelatedProducts", "InstallInitialize",     "CaptureRepairServiceState",
        "RemoveExistingProducts", "InstallExecute",     "InstallFinalize",
        "RollbackRepairService",  "ProcessComponents", "InstallFiles"};
    std::array<std::int32_t, 9> seq{};
    std::optional<std::string> remove_condition;
    for (std::size_t i = 0; i < 9; ++i) {
      auto v = integer(sequence_query("Sequence", kExecute, actions[i]));
      if (!v) return fail(std::move(v).error());
      seq[i] = *v;
      if (i == 3) {
        auto c = optional(sequence_query("Condition", kExecute, "RemoveExistingProducts"));
        if (!c) return fail(std::move(c).error());
        remove_condition = std::move(*c);
      }
    }
    const auto [find, initialize, capture, remove, execute, finalize, rollback, components, files] = seq;
    const bool ordered = 0 < find && find < capture && capture < initialize && initialize < rollback &&
                         rollback < components && components < files && files < execute && execute < remove &&
                         remove < finalize;
    if (!ordered) {
      return fail_text(
          "contract-v2 MSI must capture service state before the transaction and remove related products after "
          "new installation but before transaction finalization");
    }
    if (remove_condition != kRemoveCondition) {
      return fail_text(
          "contract-v2 MSI removal action is not gated by normal upgrade or explicit downgrade authorization");
    }

    // The type-51 overwrite action.
    auto type = integer(custom_action_query("Type"));
    if (!type) return fail(std::move(type).error());
    auto source = optional(custom_action_query("Source"));
    if (!source) return fail(std::move(source).error());
    auto target = optional(custom_action_query("Target"));
    if (!target) return fail(std::move(target).error());
    if (*type != 51 || *source != "REINSTALLMODE" || *target != "amus") {
      return fail_text("contract-v2 MSI omitted the type-51 application-file overwrite action");
    }

    // Its scheduling, in the UI sequence and then in the execute sequence.
    for (std::string_view table : {std::string_view("InstallUISequence"), kExecute}) {
      auto overwrite = integer(sequence_query("Sequence", table, "SetVersionTransitionOverwrite"));
      if (!overwrite) return fail(std::move(overwrite).error());
      auto condition = optional(sequence_query("Condition", table, "SetVersionTransitionOverwrite"));
      if (!condition) return fail(std::move(condition).error());
      auto related = integer(sequence_query("Sequence", table, "FindRelatedProducts"));
      if (!related) return fail(std::move(related).error());
      auto cost = integer(sequence_query("Sequence", table, "CostInitialize"));
      if (!cost) return fail(std::move(cost).error());
      if (*overwrite != 75 || *condition != kOverwriteCondition || *related > 74 || *cost < 76) {
        return fail_text("contract-v2 MSI does not securely scope the version transition overwrite action");
      }
    }

    auto secure = optional(property_query("SecureCustomProperties"));
    if (!secure) return fail(std::move(secure).error());
    if (!*secure) return fail_text("contract-v2 MSI omitted SecureCustomProperties");
    for (std::string_view name : {kUpgrade, kDowngrade, std::string_view("OSTREL_FORCE_DOWNGRADE")}) {
      bool found = false;
      std::string_view rest = **secure;
      for (;;) {
        const std::size_t cut = rest.find(';');
        if (rest.substr(0, cut) == name) found = true;
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
      }
      if (!found) return fail_text("contract-v2 MSI omitted a secure upgrade/downgrade property");
    }

    auto launch = optional("SELECT `Condition` FROM `LaunchCondition` WHERE `Condition` = '" +
                           std::string(kDowngradeCondition) + "'");
    if (!launch) return fail(std::move(launch).error());
    if (*launch != kDowngradeCondition) {
      return fail_text("contract-v2 MSI omitted its explicit downgrade authorization condition");
    }
  }

  if (!guid_form(*product_code) || !compare_numeric_versions_parts(*product_version) ||
      !agent_upgrade_code(*downgrade_code) || !agent_upgrade_code(*upgrade_code)) {
    return fail_text("MSI package identity does not match the Ostrel Agent upgrade contract");
  }
  return MsiPackageIdentity{std::move(*product_code), std::move(*product_version), std::move(*downgrade_code),
                            contract};
}

}  // namespace ostrel::provision
