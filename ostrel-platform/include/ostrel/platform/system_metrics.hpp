// Machine figures that the host inventory and the performance samples read:
// the computer name with the buffer contract of GetComputerNameExW, the
// kernel's version numbers (RtlGetVersion), the active logical processors
// (GetActiveProcessorCount), the physical memory (GlobalMemoryStatusEx) and
// the processor times (GetSystemTimes). Any thread.
//
// Stand-in model: the computer name and the version numbers can be set in
// the host root ("<host root>/system/computer-name", one line of UTF-8, and
// "<host root>/system/kernel-version", "major.minor.build"); without them the
// name is the machine's own host name and the version 10.0.22631. Processors,
// memory and times come from the running Linux kernel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

// Win32 error codes of the computer-name call.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorMoreData = 234;

// GetComputerNameExW(ComputerNamePhysicalDnsHostname). `size` is the
// buffer's capacity in UTF-16 units on entry. On success (kErrorSuccess) the
// name and one NUL unit are in `buffer` and `size` holds the units of the
// name without the NUL. When the name and its NUL do not fit, the answer is
// kErrorMoreData with `size` set to the units needed including the NUL, and
// the buffer is left alone. `size` larger than the buffer: kErrorInvalidParameter.
std::uint32_t physical_dns_host_name(std::span<char16_t> buffer, std::uint32_t& size);

struct OsVersionNumbers {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
};

// RtlGetVersion: the version the kernel reports (not the compatibility
// version GetVersionEx lies about).
Result<OsVersionNumbers, IoError> os_version_numbers();

// GetActiveProcessorCount(ALL_PROCESSOR_GROUPS); 0 when unknown.
std::uint32_t active_processor_count();

struct MemoryStatus {
  std::uint32_t memory_load = 0;  // percent of physical memory in use
  std::uint64_t total_physical = 0;
  std::uint64_t available_physical = 0;
};

// GlobalMemoryStatusEx.
Result<MemoryStatus, IoError> memory_status();

// GetSystemTimes, in 100-ns units since boot, summed over all processors.
// Kernel time includes idle time, as on Windows.
struct SystemTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};
Result<SystemTimes, IoError> system_times();

// Stand-in settings in the host root (tests and set-up scripts).
namespace system_metrics_seed {
std::filesystem::path computer_name_file();   // <host root>/system/computer-name
std::filesystem::path kernel_version_file();  // <host root>/system/kernel-version
Status<IoError> set_computer_name(std::string_view name);
Status<IoError> set_kernel_version(std::string_view text);  // e.g. "10.0.22631"
}  // namespace system_metrics_seed

}  // namespace ostrel::platform
