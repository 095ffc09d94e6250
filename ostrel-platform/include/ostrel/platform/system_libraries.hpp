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
//
// Windows: the libraries are the system's own; names with a path in them are
// refused as here, so that only the system directory is ever searched.
#pragma once

#include <cstdint>
#include <memory>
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
  // LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32): a plain file
  // name only (kErrorModNotFound for one with a path or drive in it).
  static Result<Library, std::uint32_t> load_from_system_directory(std::u16string_view file_name);

  Library(Library&&) noexcept = default;
  Library& operator=(Library&&) noexcept = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() = default;  // FreeLibrary

  // GetProcAddress: null (kErrorProcNotFound) when the library has no such
  // export; names compare exactly.
  Procedure procedure(std::string_view name) const;

 private:
  explicit Library(std::string name, std::shared_ptr<void> module = {})
      : name_(std::move(name)), module_(std::move(module)) {}
  std::string name_;             // lower case
  std::shared_ptr<void> module_;  // the HMODULE, freed with the last owner (Windows)
};

// Tests and set-up scripts: lays the library's file into the system
// directory of the current host root (or, in the stand-in, removes it).
// Windows ships its own and none is written there: installing succeeds when
// the file is present.
[[nodiscard]] Status<IoError> install_system_library(std::u16string_view file_name);
#if !defined(_WIN32)
[[nodiscard]] Status<IoError> remove_system_library(std::u16string_view file_name);
#endif

// The stand-in's record of the SendSAS calls so far: one "<pid> <as_user>"
// line each (Windows keeps no such record: none).
std::vector<std::string> send_sas_calls();

}  // namespace ostrel::platform::system_libraries
