#include "recovery_msi.hpp"

#include <array>
#include <span>

#include "authenticode_checks.hpp"
#include "base/encoding.hpp"
#include "installed_product.hpp"
#include "ostrel/platform/file_system.hpp"
#include "protected_files.hpp"
#include "protected_paths.hpp"
#include "trust/digest.hpp"

namespace ostrel::provision {
namespace {

namespace encoding = core::encoding;
constexpr std::size_t kCopyBlock = 64 * 1024;

}  // namespace

Result<std::string, std::string> hash_recovery_msi(const std::filesystem::path& path) {
  auto file = platform::open_for_read(path);
  if (!file) return fail_text("could not read recovery MSI");
  auto digest = core::sha256_open_file_hex(*file, kCopyBlock);
  if (!digest) return fail_text("could not hash recovery MSI");
  return std::move(digest).value();
}

Status<std::string> copy_to_new_recovery_file(const std::filesystem::path& installed_cache,
                                              const std::filesystem::path& copy_path) {
  platform::OpenOptions read_options;
  read_options.follow_final_link = true;  // Windows Installer's cache, wherever it points
  auto cache = platform::open_file(installed_cache, read_options);
  if (!cache) return fail(std::string("could not read installed MSI cache"));
  auto copy = platform::create_new_file(copy_path);
  if (!copy) {
    if (copy.error().kind == platform::IoErrorKind::kAlreadyExists) {
      return fail(std::string("recovery MSI attempt path already exists; refusing to reuse or replace it"));
    }
    return fail(std::string("could not create unique recovery MSI without replacing an existing file"));
  }
  std::vector<std::uint8_t> block(kCopyBlock);
  for (;;) {
    auto n = cache->read(block);
    if (!n) return fail(std::string("could not read installed MSI cache"));
    if (*n == 0) break;
    if (!copy->write_all(std::span<const std::uint8_t>(block.data(), *n))) {
      return fail(std::string("could not write protected recovery MSI"));
    }
  }
  if (!copy->flush_to_disk()) return fail(std::string("could not flush protected recovery MSI"));
  if (!copy->close()) return fail(std::string("could not flush protected recovery MSI"));
  return {};
}

Result<RecoveryMsi, std::string> prepare_recovery_msi(const std::filesystem::path& installed_cache,
                                                      const std::filesystem::path& updates_directory,
                                                      std::string_view cache_sha256, std::string_view attempt_id,
                                                      const RecoveryExpectation& expected) {
  if (!encoding::is_hex_text(cache_sha256, 64)) {
    return fail_text("installed MSI cache digest is invalid");
  }
  if (!encoding::is_hex_text(attempt_id, 32)) {
    return fail_text("recovery MSI attempt identity is invalid");
  }
  const std::filesystem::path copy_path =
      updates_directory / ("recovery-" + encoding::ascii_lowercase(cache_sha256) + "-" +
                           encoding::ascii_lowercase(attempt_id) + ".msi");

  if (auto copied = copy_to_new_recovery_file(installed_cache, copy_path); !copied) return fail(std::move(copied).error());

  if (auto clean = ensure_no_reparse_path(copy_path); !clean) return fail(std::move(clean).error());
  if (auto protected_copy = protect_path(copy_path); !protected_copy) return fail(std::move(protected_copy).error());
  if (auto clean = ensure_no_reparse_path(copy_path); !clean) return fail(std::move(clean).error());

  auto digest = hash_recovery_msi(copy_path);
  if (!digest || digest->size() != 64 || !encoding::equals_ignoring_ascii_case(*digest, cache_sha256)) {
    return fail_text("new recovery MSI bytes do not match the installed MSI cache");
  }
  if (!verify_recovery_authenticode(copy_path, expected.cache_signer_thumbprint, cache_sha256,
                                    expected.manifest_signer_thumbprint)) {
    return fail_text("preserved recovery MSI signer did not match the installed cache");
  }
  auto identity = inspect_agent_msi(copy_path);
  if (!identity) return fail(std::move(identity).error());
  const MsiPackageIdentity& cache_identity = expected.cache_identity;
  if (!same_msi_product_code(identity->product_code, cache_identity.product_code) ||
      identity->product_version != cache_identity.product_version ||
      identity->upgrade_code.size() != cache_identity.upgrade_code.size() ||
      !encoding::equals_ignoring_ascii_case(identity->upgrade_code, cache_identity.upgrade_code)) {
    return fail_text("preserved recovery MSI identity did not match the installed cache");
  }
  return RecoveryMsi{copy_path, true};
}

}  // namespace ostrel::provision
