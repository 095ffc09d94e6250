// Agent packages for the update tests: tests/msi-packages/ostrel-agent.wxs
// built with wixl, then brought to the agent's upgrade contract with SQL
// through msibuild (wixl writes neither the reciprocal Upgrade rows nor the
// contract's actions), one value of which a test may change to break one
// rule. Product codes come from Python's uuid module, independently of the
// agent's own derivation. Test thread only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

// The UpgradeCode the agent's packages are built with.
inline constexpr std::string_view kAgentMsiUpgradeCode = "{5B0E6C2A-8D3F-4E71-9A46-C1B7D2E4F803}";

inline constexpr std::string_view kRemoveCondition =
    R"(WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1"))";
inline constexpr std::string_view kOverwriteCondition =
    R"(NOT Installed AND (WIX_UPGRADE_DETECTED OR (WIX_DOWNGRADE_DETECTED AND OSTREL_FORCE_DOWNGRADE = "1")))";
inline constexpr std::string_view kDowngradeCondition = R"(NOT WIX_DOWNGRADE_DETECTED OR OSTREL_FORCE_DOWNGRADE = "1")";
inline constexpr std::string_view kSecureProperties = "WIX_UPGRADE_DETECTED;WIX_DOWNGRADE_DETECTED;OSTREL_FORCE_DOWNGRADE";

// "{" + uuid5(UpgradeCode, "Ostrel Agent MSI " + version) + "}", upper case,
// computed by python3.
std::string python_agent_product_code(std::string_view version);

// What the package holds beyond the wixl source.
struct AgentMsiSpec {
  std::string version = "1.2.3";
  std::optional<std::string> product_code;  // the derived code when not given
  // 2: the whole contract; 1: no OSTREL_MSI_CONTRACT and a downgrade row
  // that only detects.
  int contract = 2;
  // The custom action that runs the provisioning tool's "install-adjacent"
  // with the package's path, deferred, on installation.
  bool install_adjacent_action = false;
  // The OstrelAgent service of a ServiceInstall row (demand start), run from
  // the installed service host, with the ServiceControl row that stops it on
  // installation and removal and deletes it on removal.
  bool install_service = false;
  // Executables installed as the service host and the provisioning tool (a
  // small text file stands in for each when not given).
  std::optional<std::filesystem::path> service_host;
  std::optional<std::filesystem::path> provision_tool;
  // The host layer's process start helper, installed beside them (needed
  // when the installed programs run).
  std::optional<std::filesystem::path> spawn_shim;
  // Text of the installed release note (tells builds of one version apart).
  std::string release_note = "release";
  // Run after the contract's statements, in order: one rule broken.
  std::vector<std::string> extra_sql;
};

// Builds `<folder>/<name>.msi` (folder created). The error names the step
// that failed.
Result<std::filesystem::path, std::string> build_agent_msi(const std::filesystem::path& folder, std::string_view name,
                                                         const AgentMsiSpec& spec = {});

// The SQL that build_agent_msi runs after wixl, in order (for the record of a
// failing test).
std::vector<std::string> agent_msi_contract_sql(const AgentMsiSpec& spec);

// Runs SQL statements on a package in place (msibuild -q).
Status<std::string> apply_msi_sql(const std::filesystem::path& package, const std::vector<std::string>& statements);

// A copy of `program` at `out` without its debug sections: a sanitized
// service host is several hundred megabytes, most of them debug data, which
// a package would otherwise compress, and each installation copy again.
Status<std::string> strip_debug_sections(const std::filesystem::path& program, const std::filesystem::path& out);

// Flips one byte of the package's content (changed after signing).
void flip_byte(const std::filesystem::path& file);

}  // namespace ostrel::testing
