#include <windows.h>

#include <optional>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/system_libraries.hpp"
#include "ostrel/platform/utf16.hpp"
#include "win32.hpp"

namespace ostrel::platform::system_libraries {
namespace {

// A plain file name; nothing for one with a path or drive in it, which the
// system directory search would otherwise resolve relative to it.
std::optional<std::wstring> library_file(std::u16string_view file_name) {
  if (file_name.empty() || file_name.find_first_of(u"/\\:") != std::u16string_view::npos || file_name == u"." ||
      file_name == u"..") {
    return std::nullopt;
  }
  if (file_name.find(u'\0') != std::u16string_view::npos) return std::nullopt;
  return win32::wide(file_name);
}

struct ModuleFree {
  void operator()(void* module) const { ::FreeLibrary(static_cast<HMODULE>(module)); }
};

}  // namespace

Result<Library, std::uint32_t> Library::load_from_system_directory(std::u16string_view file_name) {
  auto name = library_file(file_name);
  if (!name) return fail(kErrorModNotFound);
  HMODULE module = ::LoadLibraryExW(name->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const DWORD error = ::GetLastError();
    return fail(error == 0 ? kErrorModNotFound : static_cast<std::uint32_t>(error));
  }
  const auto utf8 = utf16::to_utf8_lossy(file_name);
  return Library(ascii_lowercase(utf8), std::shared_ptr<void>(module, ModuleFree{}));
}

Procedure Library::procedure(std::string_view name) const {
  if (!module_ || name.empty() || name.find('\0') != std::string_view::npos) {
    ::SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  const std::string owned(name);
  FARPROC found = ::GetProcAddress(static_cast<HMODULE>(module_.get()), owned.c_str());
  // void (*)() takes any function type; the caller casts to its own.
  return reinterpret_cast<Procedure>(found);
}

Status<IoError> install_system_library(std::u16string_view file_name) {
  auto name = library_file(file_name);
  if (!name) return fail(IoError::make(IoErrorKind::kInvalidInput, "not a library file name"));
  wchar_t system[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail(win32::last_error());
  const std::wstring path = std::wstring(system, length) + L"\\" + *name;
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(win32::last_error());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return fail(IoError::make(IoErrorKind::kNotRegularFile, "the system directory holds a folder of that name"));
  }
  return {};
}

std::vector<std::string> send_sas_calls() { return {}; }

}  // namespace ostrel::platform::system_libraries
