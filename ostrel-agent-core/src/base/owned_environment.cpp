#include "base/owned_environment.hpp"

#include "ostrel/platform/utf16.hpp"

namespace ostrel::core {

bool holds_owned_name_text(std::span<const std::uint8_t> bytes) {
  const std::u16string units = platform::utf16::units_from_le_bytes(bytes);
  const std::u16string_view all(units);
  for (std::size_t start = 0; start < all.size(); ++start) {
    for (std::string_view owned : kOwnedEnvironmentNames) {
      if (starts_with_owned_name(all.substr(start), owned)) return true;
    }
  }
  return false;
}

}  // namespace ostrel::core
