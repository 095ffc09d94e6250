#include "base/token_information.hpp"

namespace ostrel::core::token_information {
namespace {

namespace tokens = platform::tokens;

constexpr std::uint32_t kMaxSidBytes = 1024;
constexpr std::uint32_t kLocalSystemSidBytes = 12;
constexpr std::uint32_t kStatisticsBytes = 56;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<std::uint32_t> read_u32(const tokens::TokenHandle& token, tokens::TokenInformationClass info) {
  std::uint8_t bytes[4] = {};
  std::uint32_t returned = 0;
  if (!tokens::get_token_information(token, info, bytes, &returned).ok() || returned < 4) return std::nullopt;
  return le32(bytes);
}

std::optional<std::vector<std::uint8_t>> user_sid(const tokens::TokenHandle& token, std::uint32_t min_size,
                                                  std::uint32_t max_size) {
  std::uint32_t needed = 0;
  (void)tokens::get_token_information(token, tokens::TokenInformationClass::kTokenUser, {}, &needed);
  if (needed < min_size || needed > max_size || needed < 8) return std::nullopt;
  std::vector<std::uint8_t> buffer((needed + 7) / 8 * 8, 0);
  std::uint32_t returned = 0;
  if (!tokens::get_token_information(token, tokens::TokenInformationClass::kTokenUser, buffer, &returned).ok()) {
    return std::nullopt;
  }
  // TOKEN_USER begins with the pointer to the SID, here its offset in the buffer.
  std::uint64_t offset = le32(buffer.data()) | (static_cast<std::uint64_t>(le32(buffer.data() + 4)) << 32);
  if (offset == 0 || offset >= returned || returned > buffer.size()) return std::nullopt;
  const std::span<const std::uint8_t> sid(buffer.data() + offset, returned - offset);
  const std::uint32_t length = tokens::get_length_sid(sid);
  if (length < 1 || length > kMaxSidBytes || length > sid.size()) return std::nullopt;
  if (length == kLocalSystemSidBytes && tokens::is_local_system_sid(sid.first(length))) return std::nullopt;
  return std::vector<std::uint8_t>(sid.begin(), sid.begin() + length);
}

std::optional<tokens::Luid> logon_id(const tokens::TokenHandle& token) {
  std::uint8_t statistics[kStatisticsBytes] = {};
  std::uint32_t returned = 0;
  if (!tokens::get_token_information(token, tokens::TokenInformationClass::kTokenStatistics, statistics, &returned)
           .ok() ||
      returned < kStatisticsBytes) {
    return std::nullopt;
  }
  return tokens::Luid{le32(statistics + 8), static_cast<std::int32_t>(le32(statistics + 12))};
}

}  // namespace ostrel::core::token_information
