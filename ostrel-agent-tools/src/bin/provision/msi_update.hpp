// The inputs and the outcome of one Windows Installer update run
// (perform_msi_update), as the update command hands them over and reads them
// back. The run itself stands behind MsiUpdateRunner so that the command can
// be driven without Windows Installer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "msi_facilities.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

class UpdatePhaseLog;

struct MsiUpdateRequest {
  std::string job_id;
  std::string release_id;
  std::string platform;
  std::string channel;
  std::filesystem::path msi;
  std::string version;
  std::string previous_version;
  std::string artifact_sha256;
  std::string signer_thumbprint;
  bool force_downgrade = false;
  std::filesystem::path data_directory;
};

// After exit code 0 every optional text is absent; after 3010 the five pins
// of the install intent are present and post_install_health_error says what
// failed after the install, if anything did.
struct MsiUpdateOutcome {
  std::optional<std::string> pre_install_boot_id;
  std::optional<std::string> recovery_msi_name;
  std::optional<std::string> recovery_msi_sha256;
  std::optional<std::string> recovery_msi_signer;
  std::optional<std::string> identity_record_sha256;
  std::optional<std::string> post_install_health_error;
  std::uint32_t msi_contract = 0;
  bool reboot_required = false;
};

// perform_msi_update: the outcome, or the failure text that becomes the
// "failed" record. The journal is null when the run has none.
// `intent_published` is set once this run's intent is on disk: from then on
// the lifecycle result is this run's own to replace; before, the result a
// concurrent run published is not.
using MsiUpdateRunner = std::function<Result<MsiUpdateOutcome, std::string>(
    const MsiUpdateRequest&, UpdatePhaseLog* journal, bool& intent_published)>;

// The twenty-two-key install intent written before Windows Installer runs,
// compact with keys ascending; published only where no result is.
struct InstallIntent {
  const MsiUpdateRequest* request = nullptr;
  std::uint32_t msi_contract = 0;
  std::string pre_install_boot_id;
  std::string recovery_msi_name;
  std::string recovery_msi_sha256;
  std::string recovery_msi_signer;
  std::string identity_record_sha256;
  std::uint64_t intent_created_at_ms = 0;
};
[[nodiscard]] Result<std::string, std::string> install_intent_text(const InstallIntent& intent);

// The update run: package and installed-product checks, the recovery copy,
// the intent and launch receipt, one Windows Installer run, the service
// brought back and its health awaited. Each phase is recorded in `journal`
// (when given) before its work. `clocks` time the health wait's not-before
// mark; the facilities' own waits take theirs.
//
// The launch receipt is written while the installer guard is held (and
// released before Windows Installer starts): the reboot confirmation holds
// it while it settles an intent that has no receipt, so the receipt never
// lands between that settlement's last read and its write.
[[nodiscard]] Result<MsiUpdateOutcome, std::string> perform_msi_update(const MsiUpdateRequest& request,
                                                                       UpdatePhaseLog* journal,
                                                                       const MsiFacilities& msi,
                                                                       const core::Clocks& clocks,
                                                                       bool* intent_published = nullptr);

// perform_msi_update on the host's facilities and clocks.
MsiUpdateRunner host_msi_update_runner();

}  // namespace ostrel::provision
