// Known-folder paths (SHGetKnownFolderPath on Windows).
#pragma once

#include <filesystem>

namespace ostrel::platform {

// FOLDERID_ProgramData: "<host root>/ProgramData" here.
std::filesystem::path program_data_directory();

// The installation's default data directory, "C:\ProgramData\OstrelControl\Agent".
std::filesystem::path default_data_directory();

}  // namespace ostrel::platform
