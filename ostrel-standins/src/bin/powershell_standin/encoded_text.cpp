#include "encoded_text.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "ostrel/platform/utf16.hpp"

namespace ostrel::standins::powershell {

std::optional<std::string> decode_utf16le_base64(std::string_view encoded) {
  std::string compact;
  compact.reserve(encoded.size());
  for (char c : encoded) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    compact.push_back(c);
  }
  if (compact.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < compact.size() && compact[compact.size() - 1 - padding] == '=') ++padding;
  if (padding > 2 || compact.find('=') < compact.size() - padding) return std::nullopt;

  std::vector<std::uint8_t> bytes(compact.size() / 4 * 3);
  if (!compact.empty()) {
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                  static_cast<int>(compact.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(static_cast<std::size_t>(n) - padding);
  }
  return platform::utf16::utf8_from_le_bytes_lossy(bytes);
}

}  // namespace ostrel::standins::powershell
