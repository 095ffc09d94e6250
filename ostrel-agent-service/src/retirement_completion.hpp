// The retirement's edit of the service's "Environment" registry value: every
// entry whose name is one of the agent's owned names goes, every other entry
// stays unchanged and in order. Called on the agent-loop thread while no
// worker runs; the entry-name rule is the one the completeness check uses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::service {

enum class EnvironmentEditError : std::uint8_t {
  kOpenFailed,
  kMalformed,
  kReadFailed,
  kWriteFailed,
};
std::string_view message(EnvironmentEditError error);

// The REG_MULTI_SZ bytes of `units` (a raw value, split at every NUL, empty
// pieces skipped) without the owned entries: each kept entry and a NUL, then
// one more NUL; two NULs when nothing is kept.
std::vector<std::uint8_t> without_owned_environment_entries(std::u16string_view units);

// Rewrites HKLM\SYSTEM\CurrentControlSet\Services\OstrelAgent "Environment"
// without the owned entries (also when none was there). A missing value or
// one of another type is left alone; an empty REG_MULTI_SZ is written as an
// empty list.
[[nodiscard]] Status<EnvironmentEditError> clear_owned_environment_entries();

}  // namespace ostrel::service
