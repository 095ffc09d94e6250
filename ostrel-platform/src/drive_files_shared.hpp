// Internal to the drive files of both hosts: the rules that are the
// facility's own rather than a host's, and the test hooks' state.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::platform::drive_files::shared {

// A single name as a handle-relative open and rename take it: no path
// separator, no stream or wildcard character, not "." or "..".
bool valid_single_name(std::u16string_view name);

// Runs (and clears) the hook of testing::on_next_final_path, if any.
void run_final_path_hook();

// What testing::set_free_bytes_available set, if anything.
std::optional<std::uint64_t> free_bytes_override();

}  // namespace ostrel::platform::drive_files::shared
