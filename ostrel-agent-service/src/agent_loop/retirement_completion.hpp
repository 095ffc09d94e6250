// Finishing a verified retirement in the service: the tombstone, deletion of
// the owned identity artifacts, the edit of the service's "Environment"
// registry value, the completeness check and the acknowledgement. Every step
// can be repeated after a crash. Called on the agent-loop thread while no
// worker runs; needs nothing but the data directory and the host layer, so
// it also runs before the configuration can be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

enum class EnvironmentEditError : std::uint8_t {
  kOpenFailed,
  kReadFailed,
  kWriteFailed,
};
std::string_view message(EnvironmentEditError error);

// The REG_MULTI_SZ bytes of `units` (a raw value, split at every NUL, empty
// pieces skipped) without the owned entries: each kept entry and a NUL, then
// one more NUL; two NULs when nothing is kept.
std::vector<std::uint8_t> without_owned_environment_entries(std::u16string_view units);

// Rewrites HKLM\SYSTEM\CurrentControlSet\Services\OstrelAgent "Environment"
// without the owned entries (also when none was there); foreign entries stay
// as they are, whatever their text. A missing key or value, a value of
// another type, or one that is no whole REG_MULTI_SZ (an odd size, over
// 1 MiB) is nothing to edit: it holds no entry that can be read, and the
// completeness check looks for an owned name's text in its bytes. An empty
// REG_MULTI_SZ is written as an empty list.
[[nodiscard]] Status<EnvironmentEditError> clear_owned_environment_entries();

// True when the data directory holds a verified retirement that has not got
// its tombstone yet: the receipt is a regular file and the identity record
// reads, validates and is "retirement_pending". Changes nothing.
bool verified_retirement_in_progress(const std::filesystem::path& data_directory);

// First completion after the Admin verified the retirement: the identity
// record must be "retirement_pending" and the receipt in place; then the
// tombstone, then resume_retired_cleanup. The error is the text to log.
[[nodiscard]] Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory);
// The resumable tail: tombstone, and while the receipt exists the artifact
// removal, the environment edit, the completeness check and the
// acknowledgement. No receipt means nothing is pending.
[[nodiscard]] Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory);

// The same two with the acknowledgement's POST and clock injected (tests).
[[nodiscard]] Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory,
                                                              const core::RetirementAckPost& post,
                                                              const core::WallClock& clock);
[[nodiscard]] Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory,
                                                        const core::RetirementAckPost& post,
                                                        const core::WallClock& clock);

}  // namespace ostrel::service
