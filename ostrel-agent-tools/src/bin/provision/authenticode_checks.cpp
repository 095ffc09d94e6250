#include "authenticode_checks.hpp"

#include <vector>

#include "base/encoding.hpp"
#include "msi_installation.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/script_texts/authenticode_script.hpp"
#include "outside_program.hpp"

namespace ostrel::provision {
namespace {

namespace encoding = core::encoding;
namespace texts = script_texts;

constexpr std::string_view kUnreadable = "could not read the MSI Authenticode signer";
constexpr std::string_view kMismatch = "MSI signature was invalid or its signer thumbprint did not match the signed manifest";
constexpr std::string_view kNoException = "MSI signature did not qualify for the pinned untrusted-root exception";
constexpr std::string_view kTargetDigest = "target MSI SHA-256 differs from its signed update manifest";

std::string without_colons(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ':') out.push_back(c);
  }
  return out;
}

// 40 hexadecimal digits once the colons are gone.
std::optional<std::string> thumbprint_of(std::string_view text) {
  std::string plain = without_colons(text);
  if (plain.size() != 40) return std::nullopt;
  for (char c : plain) {
    if (!platform::is_hex_digit(c)) return std::nullopt;
  }
  return encoding::ascii_uppercase(plain);
}

bool same_thumbprint(std::string_view reported, std::string_view expected) {
  auto a = thumbprint_of(reported);
  auto b = thumbprint_of(expected);
  return a && b && *a == *b;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

Result<SignatureIdentity, std::string> parse_authenticode_answer(std::uint32_t exit_code,
                                                                 std::string_view standard_output) {
  if (exit_code != 0) return fail_text(kUnreadable);
  const std::string decoded =
      platform::utf16::to_utf8_lossy(platform::utf16::from_utf8_lossy(standard_output));
  std::string_view line = decoded;
  while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t bar = line.find('|');
    pieces.push_back(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  if (pieces.size() != 3 || pieces[0] != texts::kAuthenticodeAnswerPrefix) return fail_text(kUnreadable);
  for (char c : pieces[2]) {
    if (c != ':' && !platform::is_hex_digit(c)) return fail_text(kUnreadable);
  }
  auto thumbprint = thumbprint_of(pieces[2]);
  if (!thumbprint) return fail_text(kUnreadable);
  return SignatureIdentity{std::string(pieces[1]), std::move(*thumbprint)};
}

Result<SignatureIdentity, std::string> authenticode_identity(const std::filesystem::path& msi) {
  auto run = run_system_program(
      platform::SystemProgram::kPowerShell,
      {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(texts::kAuthenticodeIdentityScript)},
      platform::environment_with(texts::kAuthenticodePathVariable, msi.string()));
  if (!run) return fail_text("could not verify MSI Authenticode signature");
  return parse_authenticode_answer(run->exit_code, run->standard_output);
}

Result<std::string, std::string> verify_authenticode(const std::filesystem::path& msi,
                                                     std::string_view expected_thumbprint) {
  auto identity = authenticode_identity(msi);
  if (!identity) return fail(std::move(identity).error());
  if (identity->status != "Valid" || !same_thumbprint(identity->thumbprint, expected_thumbprint)) {
    return fail_text(kMismatch);
  }
  return std::move(identity->thumbprint);
}

Result<std::string, std::string> verify_untrusted_root_target_authenticode(const std::filesystem::path& msi,
                                                                           std::string_view expected_sha256,
                                                                           std::string_view expected_thumbprint) {
  auto digest = hash_file_sha256(msi);
  if (!digest) return fail(std::move(digest).error());
  if (!encoding::equals_ignoring_ascii_case(*digest, expected_sha256)) return fail_text(kTargetDigest);
  auto identity = authenticode_identity(msi);
  if (!identity) return fail(std::move(identity).error());
  const std::uint32_t trust = platform::win_verify_trust(msi, platform::kTrustRevocationCheckChainExcludeRoot);
  const bool untrusted_status = identity->status == "NotTrusted" || identity->status == "UnknownError";
  if (!same_thumbprint(identity->thumbprint, expected_thumbprint) || !untrusted_status ||
      trust != platform::kTrustUntrustedRoot) {
    return fail_text(kNoException);
  }
  return std::move(identity->thumbprint);
}

Result<std::string, std::string> verify_target_authenticode(const std::filesystem::path& msi,
                                                            std::string_view expected_sha256,
                                                            std::string_view expected_thumbprint) {
  auto digest = hash_file_sha256(msi);
  if (!digest) return fail(std::move(digest).error());
  if (digest->size() != 64 || !encoding::equals_ignoring_ascii_case(*digest, expected_sha256)) {
    return fail_text(kTargetDigest);
  }
  if (auto valid = verify_authenticode(msi, expected_thumbprint)) return valid;
  return verify_untrusted_root_target_authenticode(msi, expected_sha256, expected_thumbprint);
}

Result<std::string, std::string> verify_recovery_authenticode(const std::filesystem::path& msi,
                                                              std::string_view recovery_thumbprint,
                                                              std::string_view recovery_sha256,
                                                              std::string_view target_thumbprint) {
  auto digest = hash_file_sha256(msi);
  if (!digest) return fail(std::move(digest).error());
  if (!encoding::equals_ignoring_ascii_case(*digest, recovery_sha256)) {
    return fail_text("recovery MSI SHA-256 differs from its retained receipt");
  }
  auto valid = verify_authenticode(msi, recovery_thumbprint);
  if (valid) return valid;
  if (encoding::equals_ignoring_ascii_case(recovery_thumbprint, target_thumbprint)) {
    if (auto excepted = verify_untrusted_root_target_authenticode(msi, recovery_sha256, target_thumbprint)) {
      return excepted;
    }
  }
  return valid;
}

}  // namespace ostrel::provision
