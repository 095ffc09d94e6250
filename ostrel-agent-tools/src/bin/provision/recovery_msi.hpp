// The verified recovery copy of the installed agent package: Windows
// Installer's cached package copied into the tool's protected "updates"
// folder under a name no earlier attempt can have used
// ("recovery-{sha256}-{attempt}.msi", created new, never replacing or
// reusing a file), restricted to SYSTEM and Administrators, and proven to be
// byte-for-byte, signer-for-signer and identity-for-identity the installed
// package. Nothing here deletes a copy: one that fails a check stays under
// its unique name. Single-threaded tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "msi_contract.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// What the copy must prove to be.
struct RecoveryExpectation {
  std::string cache_signer_thumbprint;     // found by the caller's check of the cache
  std::string manifest_signer_thumbprint;  // the update manifest's pinned signer
  MsiPackageIdentity cache_identity;       // the cache's inspected identity
};

struct RecoveryMsi {
  std::filesystem::path path;
  bool created = false;  // set on every success: this run made the copy
};

// SHA-256 of the file, lower-case hex, in 64 KiB blocks: "could not read
// recovery MSI" (open), "could not hash recovery MSI" (read).
[[nodiscard]] Result<std::string, std::string> hash_recovery_msi(const std::filesystem::path& path);

// The copying itself: the cache opened for reading, the copy created new
// (never opening, truncating or replacing a file) and filled through one
// 64 KiB buffer, then flushed to disk and closed. The copy stays on failure.
[[nodiscard]] Status<std::string> copy_to_new_recovery_file(const std::filesystem::path& installed_cache,
                                                            const std::filesystem::path& copy_path);

[[nodiscard]] Result<RecoveryMsi, std::string> prepare_recovery_msi(const std::filesystem::path& installed_cache,
                                                                    const std::filesystem::path& updates_directory,
                                                                    std::string_view cache_sha256,
                                                                    std::string_view attempt_id,
                                                                    const RecoveryExpectation& expected);

}  // namespace ostrel::provision
