// Authenticode signature checks of a file (WinVerifyTrust with
// WINTRUST_ACTION_GENERIC_VERIFY_V2, no revocation check, no UI), and the
// signer of the signature the file carries (CryptQueryObject on the embedded
// PKCS #7, its first signer found with CertFindCertificateInStore: the
// certificate's subject, CertGetNameStringW's X.500 text, and its SHA-1
// thumbprint). The file is held open against writers while it is checked
// and its signer read, so both see the same bytes.
//
// A file passes only when it carries a signature whose signed digest equals
// the digest of its content and whose signer chains to a trusted root; a
// package changed after signing, signed by another authority, or unsigned
// fails with the status Windows gives. Any thread; each call blocks for the
// check.
//
// Windows PowerShell's Get-AuthenticodeSignature reads the same check and
// names its outcome with a status word; signature_status gives that word
// for a WinVerifyTrust answer, so the PowerShell stand-in and the agent's
// checks of its answer speak of one mapping.
//
// Linux stand-in: Debian's osslsigncode, started by its absolute path, checks
// a private copy of the file ("verify", which recomputes the package digest
// and checks the signature and chain against the trust roots of the host
// root, "<Windows directory>/authenticode-roots.pem", and nothing else); the
// signer is then read from the same copy's signature with OpenSSL. Without
// that roots file nothing is trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// The HRESULTs WinVerifyTrust answers with.
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;          // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;            // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kTrustUntrustedRoot = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003;   // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t kTrustFailure = 0x80004005;              // E_FAIL
inline constexpr std::uint32_t kTrustExplicitDistrust = 0x800B0111;     // TRUST_E_EXPLICIT_DISTRUST
inline constexpr std::uint32_t kTrustSubjectNotTrusted = 0x800B0004;    // TRUST_E_SUBJECT_NOT_TRUSTED

// WINTRUST_DATA.dwProvFlags: check revocation along the chain except for
// the root (WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT).
inline constexpr std::uint32_t kTrustRevocationCheckChainExcludeRoot = 0x80;

struct AuthenticodeError {
  std::uint32_t status = kTrustFailure;
  std::string message() const;
};

struct AuthenticodeSigner {
  // "CN=..., O=..." in the certificate's order.
  std::string subject;
  // SHA-1 of the signer certificate, 40 upper-case hexadecimal digits.
  std::string thumbprint;
};

[[nodiscard]] Result<AuthenticodeSigner, AuthenticodeError> verify_authenticode_file(const std::filesystem::path& file);

// WinVerifyTrustEx on the file with WINTRUST_ACTION_GENERIC_VERIFY_V2, no UI,
// revocation checks as `provider_flags` asks, a verify and then a close
// state action: 0 when the signature holds, else its HRESULT
// (kTrustUntrustedRoot for a sound signature whose chain ends in a root the
// machine does not trust). The stand-in has no revocation lists, so
// revocation never fails a check.
[[nodiscard]] std::uint32_t win_verify_trust(const std::filesystem::path& file, std::uint32_t provider_flags);

// What Get-AuthenticodeSignature reports of a file: the WinVerifyTrust answer
// (0 or an HRESULT) and the signer certificate of the signature the file
// carries, whether or not it verified (none when it carries none).
struct AuthenticodeSignature {
  std::uint32_t status = kTrustFailure;
  std::optional<AuthenticodeSigner> signer;
};
[[nodiscard]] AuthenticodeSignature read_authenticode_signature(const std::filesystem::path& file);

// The SignatureStatus word for a WinVerifyTrust answer: "Valid" (0),
// "NotSigned" (no signature), "HashMismatch" (content changed),
// "NotTrusted" (explicitly distrusted or not trusted for the action),
// "NotSupportedFileFormat" (a file Authenticode cannot hold) and
// "UnknownError" for the rest, an untrusted root among them.
std::string_view signature_status(std::uint32_t status);

namespace standin_facts {
// PEM certificates the stand-in trusts as roots (Windows trusts the
// machine's root store instead: certificate_store.hpp).
std::filesystem::path authenticode_trust_roots();  // <Windows directory>/authenticode-roots.pem
}  // namespace standin_facts

}  // namespace ostrel::platform
