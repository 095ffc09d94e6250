#include "ostrel/platform/system_metrics.hpp"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <vector>

#include "win32.hpp"

// RtlGetVersion (ntdll), which mingw-w64's user-mode headers do not declare.
extern "C" NTSTATUS NTAPI RtlGetVersion(OSVERSIONINFOW* version);

namespace ostrel::platform {

std::uint32_t physical_dns_host_name(std::span<char16_t> buffer, std::uint32_t& size) {
  if (size > buffer.size()) return kErrorInvalidParameter;
  // Windows may write into the buffer before it finds the name too long:
  // the call gets a copy, so the caller's buffer is left alone then.
  std::vector<wchar_t> scratch(std::max<std::uint32_t>(size, 1));
  DWORD units = size;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, size == 0 ? nullptr : scratch.data(), &units)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) size = units;
    return error;
  }
  // The name and its NUL fit, or Windows would have said otherwise.
  if (units >= size) return kErrorMoreData;
  std::copy_n(scratch.data(), units, buffer.data());
  buffer[units] = u'\0';
  size = units;
  return kErrorSuccess;
}

Result<OsVersionNumbers, IoError> os_version_numbers() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (const NTSTATUS status = RtlGetVersion(&info); status < 0) {
    return fail(IoError::from_win32(::RtlNtStatusToDosError(status)));
  }
  return OsVersionNumbers{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

std::uint32_t active_processor_count() { return ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); }

Result<MemoryStatus, IoError> memory_status() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status)) return fail(win32::last_error());
  return MemoryStatus{status.dwMemoryLoad, status.ullTotalPhys, status.ullAvailPhys};
}

Result<SystemTimes, IoError> system_times() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return fail(win32::last_error());
  return SystemTimes{win32::file_time(idle), win32::file_time(kernel), win32::file_time(user)};
}

}  // namespace ostrel::platform
