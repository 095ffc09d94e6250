// Whether a Windows test program runs under Wine, for the cases whose rule
// Wine does not model; always false on Linux.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ostrel::platform::testing {

inline bool under_wine() {
#if defined(_WIN32)
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace ostrel::platform::testing
