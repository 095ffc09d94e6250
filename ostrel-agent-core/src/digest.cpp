#include "digest.hpp"

#include <openssl/evp.h>

#include <array>

#include "encoding.hpp"

namespace ostrel::core {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return encoding::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

}  // namespace ostrel::core
