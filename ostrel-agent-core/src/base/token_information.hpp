// Typed reads of an access token's information (GetTokenInformation on the
// classes the agent checks), each bounded the way its caller asks. Every
// failed query, short answer or out-of-range size gives nothing. Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/platform/tokens.hpp"

namespace ostrel::core::token_information {

// A 4-byte class (session id, elevation, elevation type) as little-endian.
std::optional<std::uint32_t> read_u32(const platform::tokens::TokenHandle& token,
                                      platform::tokens::TokenInformationClass info);

// The token user's SID (binary, GetLengthSid bytes): the TokenUser size must
// lie in [min_size, max_size]; the buffer is that size rounded up to a
// multiple of 8; the SID must be 1 to 1024 bytes and not LocalSystem.
std::optional<std::vector<std::uint8_t>> user_sid(const platform::tokens::TokenHandle& token,
                                                  std::uint32_t min_size, std::uint32_t max_size);

// AuthenticationId of the whole TokenStatistics record: the logon session.
std::optional<platform::tokens::Luid> logon_id(const platform::tokens::TokenHandle& token);

}  // namespace ostrel::core::token_information
