// Message digests shared by every module that names content by its hash.
// Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core {

// The failure text when the digest cannot be computed at all.
inline constexpr std::string_view kSha256Unavailable = "SHA-256 is unavailable";

// SHA-256 as 64 lowercase hexadecimal digits, most significant nibble first;
// empty only when the digest cannot be computed at all.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// SHA-256 of a file's contents (a final link followed), read in blocks of
// `block_bytes`, as 64 lowercase hexadecimal digits; or the failed open's
// or read's system text.
[[nodiscard]] Result<std::string, std::string> sha256_file_hex(const std::filesystem::path& path,
                                                               std::size_t block_bytes = 65536);

// The same over a file that is already open, from its current position.
[[nodiscard]] Result<std::string, std::string> sha256_open_file_hex(platform::File& file,
                                                                    std::size_t block_bytes = 65536);

// SHA-256 fed in pieces (a file read block by block through another
// facility). Move-only; one thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once SHA-256 is unavailable; later calls then fail too.
  bool update(std::span<const std::uint8_t> bytes);
  // 64 lowercase hexadecimal digits; empty when the digest failed.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-1 (name-based UUIDs of version 5 only: never for integrity).
std::optional<std::array<std::uint8_t, 20>> sha1_bytes(std::span<const std::uint8_t> bytes);

}  // namespace ostrel::core
