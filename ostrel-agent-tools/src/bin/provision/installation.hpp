// Installing a resolved configuration on this machine (install_config): the
// protected data directory, the claim of a version-2 identity, enrollment,
// the service's "Environment" value and the service configured and started;
// and, for a fresh claim-based configuration that meets an enrolled
// installation, reconcile_enrolled_config.
//
// The states, by "ostrel-agent.json" and the agent token: fresh (neither),
// pending (the file alone: an earlier run stopped before enrollment
// finished; this run prepares and enrolls again), enrolled (both: the
// identity is kept, the environment rewritten and the service restarted; no
// enrollment), inconsistent (the token alone: refused). Nothing is rolled
// back: a stage that failed leaves what earlier stages wrote, so the next run
// resumes; a failed enrollment or start leaves the service disabled.
//
// Single-threaded tool; icacls.exe and sc.exe run one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "enrollment_preparation.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_config.hpp"
#include "provisioning_records.hpp"
#include "reports/inventory/inventory.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kStoredConfigFileName = "ostrel-agent.json";

struct InstallArguments {
  std::filesystem::path source;
  // A setup handoff: removed before a first enrollment starts (a failure
  // ends the run); otherwise the source goes after success, best effort.
  bool one_time_source = false;
  bool allow_secure_desktop_input = false;  // used on first enrollment
  bool send_initial_console_policy = false;
  std::optional<bool> tray_enabled;  // stored on first enrollment when given
};

// What installation reaches outside; tests put their own in place.
struct InstallContext {
  std::filesystem::path data_directory;  // the fixed one
  AdminIdentityFetch fetch_admin_identity;
  ClaimContext claim;
  const core::WallClock* clock = nullptr;
  core::inventory::InventoryCollector* inventory = nullptr;
  // The enrollment's transport; the process-wide HTTPS client when null.
  std::shared_ptr<core::HeartbeatTransport> transport;
  std::ostream* warnings = nullptr;  // the best-effort removal's warning line
};

// The data directory of every installation, as the service's environment
// names it; pf::default_data_directory() is where it lies on this machine.
inline constexpr std::string_view kInstalledDataDirectoryPath = "C:\\ProgramData\\OstrelControl\\Agent";

// The fixed data directory, the network, the system clock and inventory,
// warnings on standard error.
InstallContext default_install_context();

// The entries of the service's "Environment" value, in their order:
// endpoints from the address without trailing "/" (with "/api/v2" for
// version 2), the device, the pinned Admin keys and descriptor (standard
// Base64 of its compact text, keys sorted), protocol version "2", the
// secure-desktop setting, interval, capture back-end, the installation's
// data directory as Windows names it (kInstalledDataDirectoryPath, whatever
// the host path of it) and the Agent ID when there is one. Fails only for a
// descriptor that cannot be written ("could not serialize Admin HPKE
// descriptor").
[[nodiscard]] Result<std::vector<std::string>, std::string> service_environment_entries(
    const ProvisioningConfig& config, bool allow_secure_desktop_input);

// The installation as the class comment says; success or one sentence.
[[nodiscard]] Status<std::string> install_config(ProvisioningConfig config, const InstallArguments& arguments,
                                                 const InstallContext& context);

// A fresh blank-ID version-2 configuration re-applied to an enrolled
// installation: the stored configuration (`stored`, a document) must name
// the same server and accepted Admin, its pinned keys must still be those of
// the Admin, whose identity is fetched again under the stored device id.
// Returns the configuration to install: the stored identity (address,
// version, device id, Agent ID, fingerprint) with the fetched security and
// the new enrollment and defaults.
[[nodiscard]] Result<ProvisioningConfig, std::string> reconcile_enrolled_config(
    const ProvisioningConfig& config, const json::Value& stored, std::uint64_t now_ms,
    const AdminIdentityFetch& fetch_admin_identity);

}  // namespace ostrel::provision
