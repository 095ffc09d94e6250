// Clipboard text of the console user's desktop, read and set as Unicode
// text for the remote viewer. Only on the signed-in user's own desktop,
// whatever the console policy admits for input. Each operation creates its
// own hidden owner window and leaves no window, open clipboard or memory
// behind. Run get_text and set_text on the thread attached to the input
// desktop; they block up to about 200 ms while another program holds the
// clipboard.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::clipboard {

inline constexpr std::size_t kMaxClipboardTextBytes = 61440;

// At most 61440 UTF-8 bytes and no NUL.
[[nodiscard]] Status<std::string> validate_clipboard_text(std::string_view text);

[[nodiscard]] Result<std::string, std::string> get_text();
[[nodiscard]] Result<std::string, std::string> get_text(Sleeper& sleeper);
[[nodiscard]] Status<std::string> set_text(std::string_view text);
[[nodiscard]] Status<std::string> set_text(std::string_view text, Sleeper& sleeper);

}  // namespace ostrel::core::clipboard
