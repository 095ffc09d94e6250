#include "trust/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/encoding.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core {
namespace {

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return encoding::hex_lower(std::span<const std::uint8_t>(digest.data(), length));
}

Result<std::string, std::string> sha256_file_hex(const std::filesystem::path& path, std::size_t block_bytes) {
  platform::OpenOptions options;
  options.follow_final_link = true;
  auto file = platform::open_file(path, options);
  if (!file) return fail(file.error().text());
  return sha256_open_file_hex(*file, block_bytes);
}

struct Sha256Stream::Context {
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> md;
  bool ok = false;
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  context_->md.reset(EVP_MD_CTX_new());
  context_->ok = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) == 1;
}
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

bool Sha256Stream::update(std::span<const std::uint8_t> bytes) {
  if (!context_ || !context_->ok) return false;
  if (!bytes.empty() && EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) context_->ok = false;
  return context_->ok;
}

std::string Sha256Stream::finish_hex() {
  if (!context_ || !context_->ok) return {};
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  context_->ok = EVP_DigestFinal_ex(context_->md.get(), digest.data(), &size) == 1 && size == 32;
  if (!context_->ok) return {};
  context_->ok = false;  // finished
  return encoding::hex_lower(std::span<const std::uint8_t>(digest.data(), size));
}

Result<std::string, std::string> sha256_open_file_hex(platform::File& file, std::size_t block_bytes) {
  Sha256Stream stream;
  std::vector<std::uint8_t> block(block_bytes == 0 ? 1 : block_bytes);
  for (;;) {
    auto count = file.read(block);
    if (!count) return fail(count.error().text());
    if (count.value() == 0) break;
    if (!stream.update(std::span<const std::uint8_t>(block.data(), count.value()))) {
      return fail(std::string(kSha256Unavailable));
    }
  }
  std::string hex = stream.finish_hex();
  if (hex.empty()) return fail(std::string(kSha256Unavailable));
  return hex;
}

std::optional<std::array<std::uint8_t, 20>> sha1_bytes(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 || length != 20) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 20> out{};
  std::copy_n(digest.begin(), 20, out.begin());
  return out;
}

}  // namespace ostrel::core
