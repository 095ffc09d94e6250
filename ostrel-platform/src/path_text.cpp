#include "ostrel/platform/path_text.hpp"

#if defined(_WIN32)
#include "ostrel/platform/utf16.hpp"
#else
#include "ostrel/platform/unicode.hpp"
#endif

namespace ostrel::platform {

#if defined(_WIN32)

// wchar_t is one UTF-16 unit on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::string path_utf8(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  return utf16::to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

std::filesystem::path utf8_path(std::string_view text) {
  const std::u16string units = utf16::from_utf8_lossy(text);
  return std::filesystem::path(std::wstring(units.begin(), units.end()));
}

#else

std::string path_utf8(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

#endif

}  // namespace ostrel::platform
