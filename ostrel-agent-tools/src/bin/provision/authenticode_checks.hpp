// Proof that an MSI file is exactly the pinned artifact before Windows
// Installer touches it: its SHA-256 equals the pinned digest and its
// Authenticode signature, read through Windows PowerShell's signature script,
// is valid and made by the pinned signer, or, as the one exception, sound,
// by the pinned signer and refused only for a root the machine does not
// trust (WinVerifyTrustEx says CERT_E_UNTRUSTEDROOT).
//
// PowerShell is started by its absolute system path, never through the
// program search: a powershell.exe planted beside the tool or in the current
// folder could otherwise print the pinned "Valid" line. Digests and
// thumbprints come from the signed update manifest and the durable installer
// result, never from the program. Single-threaded tool; each check starts one
// PowerShell process and waits for it without a time limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::provision {

// What the signature script reported.
struct SignatureIdentity {
  std::string status;      // SignatureStatus as printed ("Valid", "NotTrusted", ...)
  std::string thumbprint;  // 40 upper-case hex digits, colons removed
};

// Reads the script's answer: exit status 0, one trimmed line of exactly three
// "|" pieces, "OSTREL_AUTHENTICODE", the status, and hex digits and colons
// making 40 digits; otherwise "could not read the MSI Authenticode signer".
[[nodiscard]] Result<SignatureIdentity, std::string> parse_authenticode_answer(std::uint32_t exit_code,
                                                                               std::string_view standard_output);

// Runs the signature script on the file (its path only in OSTREL_MSI_PATH);
// "could not verify MSI Authenticode signature" when PowerShell cannot be
// started.
[[nodiscard]] Result<SignatureIdentity, std::string> authenticode_identity(const std::filesystem::path& msi);

// Status exactly "Valid" and the expected signer; returns the thumbprint.
[[nodiscard]] Result<std::string, std::string> verify_authenticode(const std::filesystem::path& msi,
                                                                   std::string_view expected_thumbprint);

// The untrusted-root exception: the digest pin, status "NotTrusted" or
// "UnknownError" from the pinned signer, and CERT_E_UNTRUSTEDROOT from
// WinVerifyTrustEx.
[[nodiscard]] Result<std::string, std::string> verify_untrusted_root_target_authenticode(
    const std::filesystem::path& msi, std::string_view expected_sha256, std::string_view expected_thumbprint);

// Digest pin, then verify_authenticode, then the exception.
[[nodiscard]] Result<std::string, std::string> verify_target_authenticode(const std::filesystem::path& msi,
                                                                          std::string_view expected_sha256,
                                                                          std::string_view expected_thumbprint);

// Digest pin against the retained receipt, then verify_authenticode with the
// recovery signer; the exception only when that signer is the target signer.
[[nodiscard]] Result<std::string, std::string> verify_recovery_authenticode(const std::filesystem::path& msi,
                                                                            std::string_view recovery_thumbprint,
                                                                            std::string_view recovery_sha256,
                                                                            std::string_view target_thumbprint);

}  // namespace ostrel::provision
