#include "ostrel/platform/threads.hpp"

#include <windows.h>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

thread_local std::string t_thread_name;

// SetThreadDescription (Windows 10, version 1607), looked up once.
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
SetThreadDescriptionFn set_thread_description() {
  static const SetThreadDescriptionFn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDescriptionFn>(
                                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return fn;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // What debuggers and crash dumps show; a failure changes nothing else.
  if (const auto describe = set_thread_description()) describe(::GetCurrentThread(), win32::wide(name).c_str());
}

std::string current_thread_name() { return t_thread_name; }

}  // namespace ostrel::platform
