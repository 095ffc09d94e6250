// Standard handles and the parent's console on Win32.
#include <windows.h>

#include <algorithm>

#include "ostrel/platform/console.hpp"

namespace ostrel::platform::console {
namespace {

bool known(std::uint32_t which) { return which == kStdOutputHandle || which == kStdErrorHandle; }

HANDLE as_handle(StdHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

StdHandle get_std_handle(std::uint32_t which) {
  if (!known(which)) return kInvalidStdHandle;
  return reinterpret_cast<StdHandle>(::GetStdHandle(static_cast<DWORD>(which)));
}

std::uint32_t get_file_type(StdHandle handle) {
  if (handle == kNullStdHandle || handle == kInvalidStdHandle) return kFileTypeUnknown;
  switch (::GetFileType(as_handle(handle))) {
    case FILE_TYPE_DISK: return kFileTypeDisk;
    case FILE_TYPE_CHAR: return kFileTypeChar;
    case FILE_TYPE_PIPE: return kFileTypePipe;
    default: return kFileTypeUnknown;
  }
}

bool attach_console(std::uint32_t process_id) {
  if (process_id != kAttachParentProcess) return false;
  if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return false;
  // The console's output in place of the standard handles that lead
  // nowhere; those kept stay the process's for its life.
  for (const std::uint32_t which : {kStdOutputHandle, kStdErrorHandle}) {
    if (get_file_type(get_std_handle(which)) != kFileTypeUnknown) continue;
    HANDLE output = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) continue;
    if (!::SetStdHandle(static_cast<DWORD>(which), output)) ::CloseHandle(output);
  }
  return true;
}

std::optional<std::uint32_t> write_file(StdHandle handle, std::span<const std::uint8_t> bytes) {
  if (handle == kNullStdHandle || handle == kInvalidStdHandle) return std::nullopt;
  const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
  DWORD written = 0;
  if (!::WriteFile(as_handle(handle), bytes.data(), size, &written, nullptr)) return std::nullopt;
  return static_cast<std::uint32_t>(written);
}

}  // namespace ostrel::platform::console
