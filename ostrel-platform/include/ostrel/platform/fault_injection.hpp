// Failures that a test asks the Linux stand-ins to report, by the Windows
// call's name ("DuplicateHandle", "ID3D11Device::CreateTexture2D", ...). Agent
// code never calls this; on Windows there is no such facility. Process-local
// and thread-safe: an armed call fails in whichever thread makes it next.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrel::platform::faults {

// The next `times` calls of `call` fail with `code` (a Win32 error or an
// HRESULT, as that call reports failures) and have no other effect.
void inject(std::string_view call, std::uint32_t code, std::uint32_t times = 1);
// TerminateProcess, TerminateJobObject and the close of a kill-on-close job
// pass over the process `pid` (a child of this process's process facility):
// they report success and it runs on, as a process stuck in a driver does,
// until it ends by itself or clear() is called.
void refuse_termination(std::uint32_t pid);
// Counts the calls of `call` from now on, from 0, whether or not a failure
// is armed for them; counted() tells how many there were.
void count(std::string_view call);
std::uint64_t counted(std::string_view call);
// Disarms every call and every refused termination, and stops every count.
void clear();

}  // namespace ostrel::platform::faults
