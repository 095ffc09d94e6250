// The agent's Windows Installer upgrade contract: the checks that an update
// package (or an installed cache, or its recovery copy) is the agent product
// and is built so that an update and an authorised downgrade are safe. Only
// reads; every read opens and closes the database itself (7 opens for
// contract 1, 38 for contract 2). Single-threaded tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "msi_reader.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// The UpgradeCode the agent's packages are built with: it identifies them and
// is the namespace of their product codes.
inline constexpr std::string_view kAgentUpgradeCode = "{5B0E6C2A-8D3F-4E71-9A46-C1B7D2E4F803}";

struct MsiPackageIdentity {
  std::string product_code;     // ProductCode as stored
  std::string product_version;  // ProductVersion as stored
  std::string upgrade_code;     // of the WIX_DOWNGRADE_DETECTED row, as stored
  std::uint32_t contract_version = 0;  // 1 or 2

  friend bool operator==(const MsiPackageIdentity&, const MsiPackageIdentity&) = default;
};

// The inspection; its failure texts are those of the readers and of the
// rules, the first failure ending it. Does not look at the path for links:
// its callers do.
[[nodiscard]] Result<MsiPackageIdentity, std::string> inspect_agent_msi(const std::filesystem::path& msi,
                                                                        MsiApi& api = system_msi_api());

}  // namespace ostrel::provision
