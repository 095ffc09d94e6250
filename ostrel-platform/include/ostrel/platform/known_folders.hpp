// Known-folder paths (SHGetKnownFolderPath on Windows).
#pragma once

#include <filesystem>

#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// FOLDERID_ProgramData, "C:\ProgramData": here in the folder of drive C:
// (drives.hpp), "<host root>/drive_c/ProgramData" by default.
std::filesystem::path program_data_directory();

// SHGetKnownFolderPath(FOLDERID_ProgramData) with its failure: the HRESULT,
// E_UNEXPECTED for a success without a path. The stand-in fails only when a
// test arms "SHGetKnownFolderPath" (fault_injection.hpp).
[[nodiscard]] Result<std::filesystem::path, HResult> program_data_directory_with_hresult();

// The installation's default data directory, "C:\ProgramData\OstrelControl\Agent".
std::filesystem::path default_data_directory();

}  // namespace ostrel::platform
