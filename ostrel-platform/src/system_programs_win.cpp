#include "ostrel/platform/system_programs.hpp"

#include <windows.h>

#include <string>

namespace ostrel::platform {
namespace {

// A folder from one of the "give the folder into this buffer" calls, which
// answer the units written, or the units needed (with the NUL) when the
// buffer is short, or 0 with the error set.
template <typename Call>
std::filesystem::path system_folder(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT n = call(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.assign(n, L'\0');
  }
  ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return {};
}

}  // namespace

std::filesystem::path windows_directory() {
  return system_folder([](wchar_t* buffer, UINT size) { return ::GetSystemWindowsDirectoryW(buffer, size); });
}

std::filesystem::path system_directory() {
  return system_folder([](wchar_t* buffer, UINT size) { return ::GetSystemDirectoryW(buffer, size); });
}

std::filesystem::path system_program_path(SystemProgram program) {
  const std::filesystem::path folder = system_directory();
  if (folder.empty()) return {};
  // The relative paths are ASCII.
  const std::string_view relative = system_program_relative_path(program);
  return folder / std::wstring(relative.begin(), relative.end());
}

// Windows always has Defender, whatever its cmdlets answer.
bool defender_status_offered() { return true; }

}  // namespace ostrel::platform
