// Delay-loaded libraries: a shared library the program calls is loaded when
// one of its functions is first called, not when the program starts, as a
// Windows program delay-loads a DLL (the linker's /DELAYLOAD). A library or
// function that cannot be had then ends the process with one line on
// standard error, as the failure's exception ends a Windows program that does
// not handle it.
//
// Linux: build-time stubs (cmake/DelayLoadStub.cmake, from the lists in
// ostrel-platform/delay_load) call the binder below; no code calls it itself.
//
// Windows: nothing is loaded lazily yet. The DLLs the Windows programs
// import are the system's own (msi.dll, wintrust.dll, crypt32.dll,
// wevtapi.dll...), present on every machine and resolved by the loader at
// start; a static library's import is linked only into the programs whose
// code calls it. The libraries that only some roles need and that a machine
// may lack (GStreamer and the media libraries) are not built for Windows
// yet: when they are, mingw-w64's dlltool --output-delaylib makes their
// delay-import libraries (GNU ld has no /DELAYLOAD). This header and the
// binder are therefore not part of the Windows build.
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
