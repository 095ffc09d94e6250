// Kernel object handles on Win32: each call is the one of its name; the
// handles open in a process are read from the system's handle table
// (NtQuerySystemInformation, SystemExtendedHandleInformation).
#include "ostrel/platform/handles.hpp"

#include <windows.h>

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "fault_points.hpp"

namespace ostrel::platform::handles {
namespace {

// The documented layout of SystemExtendedHandleInformation, which
// mingw-w64's winternl.h does not declare.
constexpr auto kSystemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);

struct ExtendedHandleEntry {
  PVOID object;
  ULONG_PTR unique_process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};

struct ExtendedHandleTable {
  ULONG_PTR number_of_handles;
  ULONG_PTR reserved;
  ExtendedHandleEntry handles[1];
};

// The table grows between two calls: a bounded number of tries with room to spare.
constexpr int kTableAttempts = 8;
constexpr std::size_t kMaxTableBytes = std::size_t{256} << 20;

HANDLE handle_of(HandleValue value) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value)); }
HandleValue value_of(HANDLE handle) { return static_cast<HandleValue>(reinterpret_cast<ULONG_PTR>(handle)); }

std::uint32_t last_error() { return static_cast<std::uint32_t>(::GetLastError()); }

}  // namespace

Result<HandleValue, std::uint32_t> open_process(std::uint32_t desired_access, std::uint32_t pid) {
  if (auto code = faults::take("OpenProcess")) return fail(*code);
  HANDLE process = ::OpenProcess(desired_access, FALSE, pid);
  if (process == nullptr) return fail(last_error());
  return value_of(process);
}

std::uint32_t wait_for_single_object(HandleValue handle, std::uint32_t milliseconds) {
  if (auto code = faults::take("WaitForSingleObject")) return *code;
  return ::WaitForSingleObject(handle_of(handle), milliseconds);
}

Status<std::uint32_t> close_handle(HandleValue handle) {
  if (handle == kCurrentProcess) return {};
  if (!::CloseHandle(handle_of(handle))) return fail(last_error());
  return {};
}

Result<HandleValue, std::uint32_t> duplicate_handle(HandleValue source_process, HandleValue source_handle,
                                                    HandleValue target_process, std::uint32_t desired_access,
                                                    bool inherit, std::uint32_t options) {
  if (auto code = faults::take("DuplicateHandle")) return fail(*code);
  HANDLE copy = nullptr;
  HANDLE* into = target_process == kNullHandle ? nullptr : &copy;
  if (!::DuplicateHandle(handle_of(source_process), handle_of(source_handle), handle_of(target_process), into,
                         desired_access, inherit ? TRUE : FALSE, options)) {
    return fail(last_error());
  }
  return value_of(copy);
}

std::vector<HandleValue> open_handle_values(std::uint32_t pid) {
  std::vector<HandleValue> values;
  std::vector<std::byte> buffer(std::size_t{1} << 20);
  for (int attempt = 0; attempt < kTableAttempts; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQuerySystemInformation(kSystemExtendedHandleInformation, buffer.data(),
                                                       static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      const std::size_t next = std::max<std::size_t>(buffer.size() * 2, std::size_t{needed} + (std::size_t{64} << 10));
      if (next > kMaxTableBytes) return values;
      buffer.assign(next, std::byte{0});
      continue;
    }
    if (status < 0) return values;
    const auto* table = reinterpret_cast<const ExtendedHandleTable*>(buffer.data());
    const std::size_t fits = (buffer.size() - offsetof(ExtendedHandleTable, handles)) / sizeof(ExtendedHandleEntry);
    const std::size_t count = std::min<std::size_t>(table->number_of_handles, fits);
    for (std::size_t i = 0; i < count; ++i) {
      if (table->handles[i].unique_process_id == pid) values.push_back(table->handles[i].handle_value);
    }
    return values;
  }
  return values;
}

}  // namespace ostrel::platform::handles
