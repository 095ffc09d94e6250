// A path's text as UTF-8, and a path from UTF-8 text, alike on both hosts.
// Windows paths are UTF-16: there path::string() and path(std::string) go
// through the standard library's narrow conversions (the C runtime's code
// page on the way in), so agent code that shows, logs or builds a path from
// text uses these. Pure functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::platform {

// The path's text in UTF-8. An unpaired surrogate of a Windows name (and an
// ill-formed UTF-8 sequence of a name here) becomes U+FFFD, as Windows shows
// it; never throws.
std::string path_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names. Windows: each ill-formed sequence becomes
// U+FFFD. Here a name is bytes, and the text's bytes are taken as they are.
std::filesystem::path utf8_path(std::string_view text);

}  // namespace ostrel::platform
