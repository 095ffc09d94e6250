// The fixed Windows PowerShell scripts of the cached Windows reports. Each
// prints one compact JSON object on one line. The agent's inventory runs
// them and the PowerShell stand-in recognises them by exact text, so this is
// their only definition.
#pragma once

#include <string_view>

namespace ostrel::script_texts {

// System report: cpu_name, caption, version, architecture, edition,
// reboot_required.
extern const std::string_view kSystemReport;
// Licence snapshot: activation_state, license_name.
extern const std::string_view kLicenseSnapshot;
// Update scan: pending_count.
extern const std::string_view kUpdateScan;

}  // namespace ostrel::script_texts
