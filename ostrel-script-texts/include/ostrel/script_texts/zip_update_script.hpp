// The fixed Windows PowerShell script of a ZIP package update. The service
// passes it after "-Command" and the PowerShell stand-in recognises it by
// exact text, so this is its only definition. Every value reaches it through
// the environment (kZipUpdateArgumentVariables, in argument order); nothing
// is ever spliced into the text. Pure; any thread.
#pragma once

#include <array>
#include <string_view>

namespace ostrel::script_texts {

// The fifteen variables that become the script's positional arguments 0..14.
inline constexpr std::array<std::string_view, 15> kZipUpdateArgumentVariables = {
    "OSTREL_UPDATE_ARCHIVE",           "OSTREL_UPDATE_EXTRACT",         "OSTREL_UPDATE_JOB_ID",
    "OSTREL_UPDATE_VERSION",           "OSTREL_UPDATE_SHA256",          "OSTREL_UPDATE_INSTALL_DIRECTORY",
    "OSTREL_UPDATE_DATA_DIRECTORY",    "OSTREL_UPDATE_PREVIOUS_VERSION", "OSTREL_UPDATE_PREVIOUS_SHA256",
    "OSTREL_UPDATE_RESULT_PATH",       "OSTREL_UPDATE_SIGNER_THUMBPRINT", "OSTREL_UPDATE_RELEASE_ID",
    "OSTREL_UPDATE_PLATFORM",          "OSTREL_UPDATE_CHANNEL",         "OSTREL_UPDATE_FORCE_DOWNGRADE",
};

extern const std::string_view kZipUpdateScript;

}  // namespace ostrel::script_texts
