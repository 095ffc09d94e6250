// Facts about this machine and process: the boot identifier
// (NtQuerySystemInformation, boot environment class 90), the running
// executable (GetModuleFileNameW), the process id and the computer name.
// Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// A GUID as it lies in memory: Data1 (4 bytes), Data2 and Data3 (2 bytes each)
// little-endian, then the 8 bytes of Data4 in order.
using GuidBytes = std::array<std::uint8_t, 16>;

// The boot GUID, exactly the 16 bytes the query returns (all-zero bytes are
// passed on as they are), or nothing when the query fails. Here it is read
// from boot_id_override_file() when that file exists (a test "reboots" the
// machine by rewriting it; text that is no GUID fails the query), else from
// /proc/sys/kernel/random/boot_id.
std::optional<GuidBytes> boot_id();

// <Windows directory>/boot-id: the stand-in's boot GUID as 8-4-4-4-12 text.
std::filesystem::path boot_id_override_file();

// The 8-4-4-4-12 hexadecimal text of a GUID (either case, optional trailing
// line break) in GUID memory layout; nothing for any other text.
std::optional<GuidBytes> guid_bytes_from_text(std::string_view text);

// The GUID as 36 lower-case characters in the 8-4-4-4-12 form, no braces.
std::string guid_text(const GuidBytes& guid);

// Full path of the running executable.
Result<std::filesystem::path, IoError> current_executable_path();

// The file name suffix of programs (".exe" on Windows, none here).
std::string_view executable_suffix();

std::uint32_t current_process_id();
// GetCurrentThreadId: the calling thread's id (its kernel thread id here).
std::uint32_t current_thread_id();

// The machine's name as the host reports it (gethostname here).
Result<std::string, IoError> computer_name();

}  // namespace ostrel::platform
