// The remote-support runtime is not built into this agent yet: it reports
// itself unavailable, so the agent announces no support room and starts no
// status window manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kUnavailableCode = "support_runtime_unavailable";

[[nodiscard]] Status<std::string> init(const std::filesystem::path& data_directory, std::string_view device_id,
                                       std::string_view admin_signing_key_id,
                                       std::string_view admin_signing_public_key);
[[nodiscard]] bool start_status_manager();

}  // namespace ostrel::service::support_runtime
