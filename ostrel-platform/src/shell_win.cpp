// Starting programs through the shell on Win32 (ShellExecuteExW,
// ShellExecuteW) and CommandLineToArgvW.
#include <windows.h>

#include <shellapi.h>

#include "ostrel/platform/shell.hpp"
#include "process_win.hpp"
#include "win32.hpp"

namespace ostrel::platform::shell {
namespace {

const wchar_t* wide_or_null(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

bool shell_execute_ex(ShellExecuteInfo* info) {
  if (info == nullptr || info->size != sizeof(ShellExecuteInfo) || info->file == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  SHELLEXECUTEINFOW native{};
  native.cbSize = sizeof native;
  native.fMask = info->mask;
  native.hwnd = reinterpret_cast<HWND>(info->hwnd);
  native.lpVerb = wide_or_null(info->verb);
  native.lpFile = wide_or_null(info->file);
  native.lpParameters = wide_or_null(info->parameters);
  native.lpDirectory = wide_or_null(info->directory);
  native.nShow = info->show;
  native.lpIDList = info->id_list;
  native.lpClass = wide_or_null(info->class_name);
  native.hkeyClass = reinterpret_cast<HKEY>(info->key_class);
  native.dwHotKey = info->hot_key;
  native.hIcon = reinterpret_cast<HANDLE>(info->icon_or_monitor);
  const BOOL started = ::ShellExecuteExW(&native);
  const DWORD error = started ? ERROR_SUCCESS : ::GetLastError();
  info->inst_app = reinterpret_cast<window::Instance>(native.hInstApp);
  info->process.reset();
  if (started && (info->mask & kSeeMaskNoCloseProcess) != 0 && native.hProcess != nullptr) {
    info->process = win32::adopt_process(native.hProcess, ::GetProcessId(native.hProcess));
  }
  ::SetLastError(started ? ERROR_SUCCESS : (error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error));
  return started != FALSE;
}

std::uintptr_t shell_execute(window::Hwnd hwnd, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                             const char16_t* directory, int show) {
  return reinterpret_cast<std::uintptr_t>(::ShellExecuteW(reinterpret_cast<HWND>(hwnd), wide_or_null(verb),
                                                          wide_or_null(file), wide_or_null(parameters),
                                                          wide_or_null(directory), show));
}

std::uint32_t last_error() { return ::GetLastError(); }

std::vector<std::u16string> command_line_to_argv(std::u16string_view command_line) {
  std::vector<std::u16string> out;
  // An empty line would give the running program's own path.
  if (command_line.empty()) return out;
  const std::wstring line = win32::wide(command_line);
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(line.c_str(), &count);
  if (words == nullptr) return out;
  for (int i = 0; i < count; ++i) out.push_back(win32::units(words[i]));
  ::LocalFree(words);
  return out;
}

}  // namespace ostrel::platform::shell
