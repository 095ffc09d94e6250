// The fixed Windows PowerShell script that reports a file's Authenticode
// signature as one line "OSTREL_AUTHENTICODE|<status>|<signer thumbprint>".
// The file's path reaches it only through the environment variable
// kAuthenticodePathVariable, never through the text. The provisioning tool
// passes it after "-Command" and the PowerShell stand-in recognises it by
// exact text, so this is its only definition. Pure; any thread.
#pragma once

#include <string_view>

namespace ostrel::script_texts {

inline constexpr std::string_view kAuthenticodePathVariable = "OSTREL_MSI_PATH";
inline constexpr std::string_view kAuthenticodeAnswerPrefix = "OSTREL_AUTHENTICODE";

extern const std::string_view kAuthenticodeIdentityScript;

}  // namespace ostrel::script_texts
