// The fixed Windows PowerShell scripts of the device reports: the hardware
// and software inventories (each prints one compact JSON document) and the
// Defender status query (one compact camelCase report). The agent runs them
// and the PowerShell stand-in recognises them by exact text, so this is
// their only definition.
#pragma once

#include <string_view>

namespace ostrel::script_texts {

// Passed Base64-encoded after "-EncodedCommand".
extern const std::string_view kHardwareInventory;
extern const std::string_view kSoftwareInventory;
// Passed whole after "-Command"; reads OSTREL_DEFENDER_INSTALL_ROOT.
extern const std::string_view kDefenderStatus;

}  // namespace ostrel::script_texts
