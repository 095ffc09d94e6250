// Reading of the optional numeric arguments of the process and performance
// lookups, which count every value that is not a non-negative integer as
// absent. Pure functions.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.hpp"

namespace ostrel::core::agent_lookup::windows_collect {

// The value of a non-negative JSON integer; an integer too large for 64 bits
// reads as the largest 64-bit value. Nothing for a missing member, another
// type, a negative number or a number written with a fraction or exponent.
std::optional<std::uint64_t> non_negative_integer(const json::Value* value);

}  // namespace ostrel::core::agent_lookup::windows_collect
