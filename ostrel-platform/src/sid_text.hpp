// Internal: the string form of a SID that sid_from_string takes, on both
// hosts the same ("S-1-", the identifier authority, then 1 to 15
// sub-authorities, all in decimal).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::platform::tokens::sid_text {

// The binary SID the text names; nothing for any other text.
std::optional<std::vector<std::uint8_t>> parse(std::string_view text);

}  // namespace ostrel::platform::tokens::sid_text
