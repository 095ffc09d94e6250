// Internal to the Win32 implementations: a started process's handle as the
// host layer hands it out.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "ostrel/platform/process.hpp"

namespace ostrel::platform::win32 {

// Takes ownership of `process` (a handle with SYNCHRONIZE and query access).
std::unique_ptr<DetachedProcess> adopt_process(HANDLE process, std::uint32_t pid);

}  // namespace ostrel::platform::win32
