// The local tray preference ("tray-preference.json" of the data directory)
// belongs to the tray module, which is not part of this build yet: the
// preference reads as an error, which every caller takes as false.
#pragma once

#include <filesystem>
#include <string>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::tray {

// The local preference, or an error text.
[[nodiscard]] Result<bool, std::string> local_enabled(const std::filesystem::path& data_directory);

}  // namespace ostrel::service::tray
