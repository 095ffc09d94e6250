#include "ostrel/platform/environment.hpp"

#include <windows.h>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

std::string_view name_of(std::string_view entry) {
  // "=C:=C:\dir" entries of the drives' current folders start with "=".
  return entry.substr(0, entry.find('=', 1));
}

// The system's rule for variable names: ordinal, ignoring case.
bool same_name(std::string_view a, std::string_view b) {
  const std::wstring wa = win32::wide(a);
  const std::wstring wb = win32::wide(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring key = win32::wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // An empty value is a value: 0 with no error set.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win32::narrow(value);
    }
    value.resize(n);  // n counts the NUL when the buffer was too small
  }
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    entries.push_back(win32::narrow(entry));
    p += entry.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

void set_env(std::string_view name, std::string_view value) {
  ::SetEnvironmentVariableW(win32::wide(name).c_str(), win32::wide(value).c_str());
}

void unset_env(std::string_view name) { ::SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr); }

std::vector<std::string> environment_with(std::string_view name, std::string_view value) {
  std::vector<std::string> entries = environment_entries();
  std::erase_if(entries, [&](const std::string& e) { return same_name(name_of(e), name); });
  entries.push_back(std::string(name) + "=" + std::string(value));
  return entries;
}

char path_list_separator() { return ';'; }

}  // namespace ostrel::platform
