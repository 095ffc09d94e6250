// Internal to the Linux stand-ins: where a modeled call asks whether a test
// armed a failure for it (see fault_injection.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::platform::faults {

// The armed code for `call`, consuming one arming; nothing when none is armed.
std::optional<std::uint32_t> take(std::string_view call);
// Whether a test refused the termination of the process `pid`.
bool termination_refused(std::uint32_t pid);

}  // namespace ostrel::platform::faults
