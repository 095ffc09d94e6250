#include "ostrel/platform/system_info.hpp"

#include <windows.h>

#include <cstring>
#include <vector>

#include "ostrel/platform/system_programs.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

// NtQuerySystemInformation's boot environment class and its answer.
constexpr ULONG kSystemBootEnvironmentInformation = 90;
struct BootEnvironmentInformation {
  GUID boot_identifier;
  ULONG firmware_type;
  ULONGLONG boot_flags;
};

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

std::filesystem::path boot_id_override_file() { return windows_directory() / "boot-id"; }

std::optional<GuidBytes> boot_id() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return std::nullopt;
  const auto query = reinterpret_cast<NtQuerySystemInformationFn>(
      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  BootEnvironmentInformation info{};
  ULONG returned = 0;
  if (query(kSystemBootEnvironmentInformation, &info, sizeof info, &returned) < 0) return std::nullopt;
  GuidBytes bytes{};
  static_assert(sizeof(GUID) == sizeof(GuidBytes));
  std::memcpy(bytes.data(), &info.boot_identifier, bytes.size());
  return bytes;
}

Result<std::filesystem::path, IoError> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(win32::last_error());
    // A full buffer means the name was cut short.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) return fail(IoError::from_win32(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view executable_suffix() { return ".exe"; }

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

std::uint32_t current_thread_id() { return ::GetCurrentThreadId(); }

Result<std::string, IoError> computer_name() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return fail(win32::last_error());
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return fail(win32::last_error());
  name.resize(size);
  return win32::narrow(name);
}

}  // namespace ostrel::platform
