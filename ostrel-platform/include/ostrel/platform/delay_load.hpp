// Delay-loaded libraries: a shared library the program calls is loaded when
// one of its functions is first called, not when the program starts, as a
// Windows program delay-loads a DLL (the linker's /DELAYLOAD). A library or
// function that cannot be had then ends the process with one line on
// standard error, as the failure's exception ends a Windows program that does
// not handle it.
//
// Linux: build-time stubs (cmake/DelayLoadStub.cmake, from the lists in
// ostrel-platform/delay_load) call the binder below; no code calls it itself.
#pragma once

#include <cstddef>

namespace ostrel::platform::delay_load {

// The exit code of a process whose delay-loaded library or function is missing.
inline constexpr int kFailureExitCode = 127;

}  // namespace ostrel::platform::delay_load

extern "C" {

// One library's stubs, as cmake/DelayLoadStub.cmake lays them out.
struct OstrelDelayLibrary {
  const char* soname;
  void* handle;  // null until loaded
  const char* const* names;
  void** slots;
  std::size_t count;
};

// Loads the library (once), looks up function `index`, stores its address in
// the slot and returns it; never returns on failure.
void* ostrel_delay_load_bind(OstrelDelayLibrary* library, std::size_t index) noexcept;
}
