// Message digests shared by every module that names content by its hash.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ostrel::core {

// SHA-256 as 64 lowercase hexadecimal digits, most significant nibble first;
// empty only when the digest cannot be computed at all.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::core
