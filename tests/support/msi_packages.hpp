// Test packages for the Windows Installer stand-in: built with wixl from the
// small .wxs sources in tests/msi-packages at test time, and the msiexec.exe
// stand-in installed and run as the agent runs it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::testing {

// Product codes of the packages, as their sources give them.
inline constexpr std::string_view kMachineTool1Code = "{6F9A3C1E-2B4D-4E8F-9A1B-3C5D7E9F1A2B}";
inline constexpr std::string_view kMachineTool2Code = "{7A0B4D2F-3C5E-4F90-8B2C-4D6E8F0A2B3C}";
inline constexpr std::string_view kUserNotesCode = "{8B1C5E30-4D6F-4A01-9C3D-5E7F9A1B3C4D}";

// Builds tests/msi-packages/<name>.wxs into `<out_dir>/<name>.msi` (x64).
Result<std::filesystem::path, std::string> build_msi_package(std::string_view name,
                                                            const std::filesystem::path& out_dir);

// Copies the msiexec.exe stand-in below the current host root's system
// directory.
Status<std::string> install_msiexec_standin();

// Copies the PowerShell stand-in below the current host root's system
// directory.
Status<std::string> install_powershell_standin();

// Runs the installed msiexec.exe with `arguments` and waits; its whole exit
// code.
Result<std::uint32_t, std::string> run_msiexec(const std::vector<std::string>& arguments);

}  // namespace ostrel::testing
