// Starting programs through the shell (ShellExecuteW, ShellExecuteExW with
// the verbs "open" and "runas") and CommandLineToArgvW. Any thread; a call
// with "runas" blocks until the user has answered.
//
// Stand-in: `file` is a program: an absolute host path or a drive path
// (drives.hpp); documents and file associations are not modelled
// (ERROR_NO_ASSOCIATION). `parameters` are split as CommandLineToArgvW
// splits them. The program runs under the caller's token (a copy; "open")
// or, for "runas" from a process that is not elevated, under the elevated
// twin of its split token (tokens.hpp) once the user consents, on the
// caller's window station and desktop, held by nothing of the caller: it
// starts in a session and process group of its own with the null device as
// its standard handles, and outlives the caller. The consent is asked in a window of the project's own on the
// caller's display (a message box titled "User Account Control" with Yes and
// No), or answered by the script "consent" in the Windows directory
// (system_programs.hpp's windows_directory(), "C:\Windows") when that
// file exists (a file that cannot be read answers No). No, a closed window,
// no display or no answer within kConsentTimeout give ERROR_CANCELLED and
// start nothing. An elevated caller is not asked. A token without an
// elevated twin (a standard user's) cannot be elevated here: there is no
// credential prompt, and the call fails with ERROR_ACCESS_DENIED. Every
// call that reaches the start is recorded in
// "shell-launches" of the Windows directory, one file a launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::platform::shell {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorNoAssociation = 1155;
inline constexpr std::uint32_t kErrorCancelled = 1223;
// ShellExecuteW's results at or below 32 (SE_ERR_*).
inline constexpr std::uintptr_t kSeErrFileNotFound = 2;
inline constexpr std::uintptr_t kSeErrPathNotFound = 3;
inline constexpr std::uintptr_t kSeErrAccessDenied = 5;
inline constexpr std::uintptr_t kSeErrNoAssociation = 31;

// SHELLEXECUTEINFOW (`process` is hProcess).
inline constexpr std::uint32_t kSeeMaskNoCloseProcess = 0x00000040;
inline constexpr std::uint32_t kSeeMaskNoAsync = 0x00000100;
inline constexpr std::uint32_t kSeeMaskFlagNoUi = 0x00000400;
struct ShellExecuteInfo {
  std::uint32_t size = sizeof(ShellExecuteInfo);
  std::uint32_t mask = 0;
  window::Hwnd hwnd = window::kNoWindow;
  const char16_t* verb = nullptr;
  const char16_t* file = nullptr;
  const char16_t* parameters = nullptr;
  const char16_t* directory = nullptr;
  int show = 0;
  window::Instance inst_app = 0;  // out: above 32 on success, else an SE_ERR_* value
  void* id_list = nullptr;
  const char16_t* class_name = nullptr;
  std::uintptr_t key_class = 0;
  std::uint32_t hot_key = 0;
  std::uintptr_t icon_or_monitor = 0;
  // Out with SEE_MASK_NOCLOSEPROCESS: the started process.
  std::unique_ptr<SynchronizedProcessHandle> process;
};

// ShellExecuteExW: true once the program runs; false with the error in
// GetLastError (last_error()).
bool shell_execute_ex(ShellExecuteInfo* info);
// ShellExecuteW: a value above 32 on success, else an SE_ERR_* value (a
// refused consent is SE_ERR_ACCESSDENIED).
std::uintptr_t shell_execute(window::Hwnd hwnd, const char16_t* verb, const char16_t* file,
                             const char16_t* parameters, const char16_t* directory, int show);
std::uint32_t last_error();

// CommandLineToArgvW: the program name up to its closing quote or the first
// blank, then arguments separated by blanks, with the quote and backslash
// rules of the C runtime. An empty line gives no arguments.
std::vector<std::u16string> command_line_to_argv(std::u16string_view command_line);

// How long the consent window waits for its answer.
inline constexpr std::chrono::seconds kConsentTimeout{120};

// ------------------------------------------------------------------ stand-in files

enum class Consent {
  kNotAsked,       // no elevation needed
  kWindowYes,
  kWindowNo,       // No, or the window closed
  kWindowTimedOut,
  kUnavailable,    // no window could be shown
  kScriptedYes,
  kScriptedNo,     // also a script that could not be read
};
std::string_view consent_name(Consent consent);

// One launch as "<Windows directory>/shell-launches/<name>" records it.
struct LaunchRecord {
  std::uint64_t time_ms = 0;
  std::uint32_t caller_pid = 0;
  std::u16string verb;
  std::u16string file;
  std::u16string parameters;
  std::u16string directory;
  Consent consent = Consent::kNotAsked;
  std::uint32_t error = 0;  // 0: started
  std::uint32_t pid = 0;    // the started process, 0 when none
  bool elevated = false;    // its token
  std::string user_sid;
  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

std::filesystem::path launch_record_folder();
std::string serialise_launch_record(const LaunchRecord& record);
// Nothing for a text that is not one whole record.
std::optional<LaunchRecord> parse_launch_record(std::string_view text);
// Every readable record in launch order; records that cannot be read are
// left out.
std::vector<LaunchRecord> launch_records();

// The consent script "<Windows directory>/consent": "ostrel-consent 1" and
// a line "answer yes" or "answer no".
enum class ScriptedAnswer { kYes, kNo };
std::filesystem::path consent_script_file();
// Nothing for a text that is not a whole script.
std::optional<ScriptedAnswer> parse_consent_script(std::string_view text);
// Writes (or with nothing, removes) the script.
[[nodiscard]] Status<IoError> set_consent_script(std::optional<ScriptedAnswer> answer);

}  // namespace ostrel::platform::shell
