// The identities both hosts describe the same way.
#include "ostrel/platform/tokens.hpp"

#include <charconv>

#include "sid_text.hpp"

namespace ostrel::platform::tokens {

namespace sid_text {

std::optional<std::vector<std::uint8_t>> parse(std::string_view text) {
  if (text.rfind("S-1-", 0) != 0) return std::nullopt;
  text.remove_prefix(4);
  std::vector<std::uint64_t> parts;
  while (true) {
    const std::size_t dash = text.find('-');
    const std::string_view digits = text.substr(0, dash);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    parts.push_back(v);
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  // The identifier authority, then 1 to 15 sub-authorities of 32 bits.
  if (parts.size() < 2 || parts.size() > 16 || parts[0] > 0xFFFFFFFFFFFFull) return std::nullopt;
  std::vector<std::uint8_t> sid{1, static_cast<std::uint8_t>(parts.size() - 1)};
  for (int shift = 40; shift >= 0; shift -= 8) sid.push_back(static_cast<std::uint8_t>(parts[0] >> shift));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFu) return std::nullopt;
    for (int b = 0; b < 4; ++b) sid.push_back(static_cast<std::uint8_t>(parts[i] >> (8 * b)));
  }
  return sid;
}

}  // namespace sid_text

Token local_system_token(std::uint32_t session_id) {
  Token t;
  t.user_sid = std::string(kLocalSystemSid);
  t.logon_id = kSystemLuid;
  t.session_id = session_id;
  t.elevated = true;
  t.elevation_type = ElevationType::kDefault;
  return t;
}

ProcessIdentity service_identity() {
  ProcessIdentity id;
  id.token = local_system_token(0);
  id.window_station = std::u16string(kServiceWindowStation);
  id.desktop = u"Default";
  return id;
}

}  // namespace ostrel::platform::tokens
