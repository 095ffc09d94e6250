// Entry of the capture helper role ("--capture-helper") and the check of the
// API base on its command line. The helper's session host is not part of this
// build yet: the role logs that and ends the process with exit code 1, so a
// supervisor never takes it for a helper that ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::service {

// One trailing "/" dropped; the origin (the text without a final "/api/v2")
// must be a valid public origin. The normalised text keeps "/api/v2".
std::optional<std::string> normalize_capture_control_endpoint(std::string_view api_base);

// Runs the helper in the user's session until it ends; called once, from `main`.
void run_capture_helper(const std::string& endpoint, bool cpu_safe_mode);

}  // namespace ostrel::service
