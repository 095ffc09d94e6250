// The "prepare-enrollment" command (alias "prepare-claim"): a fresh
// version-2 template turned into a resolved configuration whose identity is
// already claimed, with the claim's files in the claim directory. Repeatable:
// once answered, a second run reproduces the same identity and output from
// the retry state without contacting the server.
//
// Single-threaded tool.
#pragma once

#include <filesystem>
#include <string>

#include "enrollment_preparation.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_config.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kPlaceholderClaimNonce = "00000000000000000000000000000000";

struct EnrollmentCommandContext {
  ResolveContext resolve;
  ClaimContext claim;
};
EnrollmentCommandContext default_enrollment_command_context();

// Reads the template (text form), checks its settings (with the 32-zero
// placeholder when it has no nonce), requires a blank version-2 template,
// fixes its nonce, resolves it, refuses a claim directory whose credentials
// hold an agent token, writes the template's token to "enrollment-token.txt",
// claims, and writes the configuration (pretty) to `output` and the ticket to
// "enrollment-token.txt"; every file through atomic_write and protect_path.
[[nodiscard]] Status<std::string> prepare_enrollment_config(const std::filesystem::path& template_path,
                                                            const std::filesystem::path& claim_directory,
                                                            const std::filesystem::path& output,
                                                            const EnrollmentCommandContext& context);

}  // namespace ostrel::provision
