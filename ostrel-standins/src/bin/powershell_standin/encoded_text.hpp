// Script text as PowerShell receives it in Base64 (after -EncodedCommand, or
// on the bootstrap's standard-input line): UTF-16LE bytes in standard Base64,
// decoded the way [Convert]::FromBase64String does it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::standins::powershell {

// White space is skipped; what is left must be whole 4-character groups of
// the standard alphabet with at most two "=" at the end. The bytes are read
// as UTF-16LE (unpaired surrogates and an odd last byte become U+FFFD).
std::optional<std::string> decode_utf16le_base64(std::string_view encoded);

}  // namespace ostrel::standins::powershell
