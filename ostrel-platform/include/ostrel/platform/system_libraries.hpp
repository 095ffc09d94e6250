// System libraries loaded from the system directory only
// (LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32, GetProcAddress,
// FreeLibrary). Any thread.
//
// Stand-in: the system libraries this agent uses are tables of functions of
// this layer. A library loads when its file lies in the host root's system
// directory (set-up scripts and tests install it; a test that leaves it out
// sees ERROR_MOD_NOT_FOUND). The only one so far is "sas.dll" with "SendSAS",
// which records its call in "<system directory>/sas.dll.calls" and
// switches the input desktop of the active console session to "Winlogon".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform::system_libraries {

inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;

// FARPROC: cast to the procedure's own type before calling.
using Procedure = void (*)();
// SendSAS(BOOL AsUser).
using SendSasProcedure = void (*)(int as_user);

class Library {
 public:
  // LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32).
  static Result<Library, std::uint32_t> load_from_system_directory(std::u16string_view file_name);

  Library(Library&&) noexcept = default;
  Library& operator=(Library&&) noexcept = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() = default;  // FreeLibrary

  // GetProcAddress: null (kErrorProcNotFound) when the library has no such export.
  Procedure procedure(std::string_view name) const;

 private:
  explicit Library(std::string name) : name_(std::move(name)) {}
  std::string name_;  // lower case
};

// Tests and set-up scripts: lays the library's file into the system
// directory of the current host root (or removes it).
[[nodiscard]] Status<IoError> install_system_library(std::u16string_view file_name);
[[nodiscard]] Status<IoError> remove_system_library(std::u16string_view file_name);

// The SendSAS calls recorded so far: one "<pid> <as_user>" line each.
std::vector<std::string> send_sas_calls();

}  // namespace ostrel::platform::system_libraries
