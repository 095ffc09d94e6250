// Internal to the Win32 implementations: text conversions between the
// agent's UTF-8 and the wide-character API, owned handles, and the error of
// the last failed call.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform::win32 {

// UTF-8 to UTF-16 (ill-formed sequences become U+FFFD) and back.
inline std::wstring wide(std::string_view utf8) {
  const std::u16string units = utf16::from_utf8_lossy(utf8);
  return std::wstring(units.begin(), units.end());
}
inline std::wstring wide(std::u16string_view units) { return std::wstring(units.begin(), units.end()); }
inline std::string narrow(std::wstring_view text) {
  return utf16::to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}
inline std::u16string units(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

// A kernel handle closed on destruction; null and INVALID_HANDLE_VALUE are
// both "no handle", as the calls that return them differ.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The IoError of GetLastError() now.
inline IoError last_error() { return IoError::from_win32(::GetLastError()); }

// Handles travel through the host layer's int and int64 fields: Windows
// keeps kernel handles within 32 significant bits so that 32- and 64-bit
// processes can share them, so the round trip through an int loses nothing.
inline int handle_to_int(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr ? -1
                                                             : static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}
inline HANDLE int_to_handle(int value) {
  return value < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

// One argument appended to a command line as CommandLineToArgvW reads it
// back: quoted when it holds a blank or quote (or is empty), backslashes
// doubled only before a quote.
inline void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line.push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// FILETIME as one 64-bit count of 100 ns units since 1601.
inline std::uint64_t file_time(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace ostrel::platform::win32
