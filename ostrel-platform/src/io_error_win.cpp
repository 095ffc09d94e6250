#include <windows.h>

#include <cstring>
#include <string>

#include "ostrel/platform/io_error.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

// Newer than mingw-w64's headers.
constexpr DWORD kErrorStoppedOnSymlink = 681;
constexpr DWORD kErrorReparsePointEncountered = 4395;

IoErrorKind kind_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: case ERROR_BAD_NET_NAME: case ERROR_DIRECTORY:
      return IoErrorKind::kNotFound;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS:
      return IoErrorKind::kAlreadyExists;
    case ERROR_ACCESS_DENIED: case ERROR_PRIVILEGE_NOT_HELD: case ERROR_WRITE_PROTECT:
      return IoErrorKind::kPermissionDenied;
    case ERROR_CANT_RESOLVE_FILENAME: case kErrorReparsePointEncountered: case kErrorStoppedOnSymlink:
      return IoErrorKind::kReparsePoint;
    case ERROR_INVALID_PARAMETER: case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME:
      return IoErrorKind::kInvalidInput;
    case ERROR_FILE_TOO_LARGE:
      return IoErrorKind::kTooLarge;
    case ERROR_OPERATION_ABORTED:
      return IoErrorKind::kInterrupted;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION:
      return IoErrorKind::kSharingViolation;
    default:
      return IoErrorKind::kOther;
  }
}

std::string system_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    std::wstring_view view(buffer, n);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    text = win32::narrow(view);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "Unknown error";
  return text;
}

}  // namespace

IoError IoError::from_win32(unsigned long error) {
  return IoError{kind_of(error), static_cast<int>(error),
                 system_text(error) + " (os error " + std::to_string(error) + ")"};
}

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::kOther;
  switch (err) {
    case ENOENT: case ENOTDIR: kind = IoErrorKind::kNotFound; break;
    case EEXIST: kind = IoErrorKind::kAlreadyExists; break;
    case EACCES: case EPERM: kind = IoErrorKind::kPermissionDenied; break;
    case EISDIR: kind = IoErrorKind::kIsDirectory; break;
    case EINVAL: kind = IoErrorKind::kInvalidInput; break;
    case EFBIG: kind = IoErrorKind::kTooLarge; break;
    case EINTR: kind = IoErrorKind::kInterrupted; break;
    default: break;
  }
  char buf[256] = {};
  ::strerror_s(buf, sizeof buf, err);
  return IoError{kind, err, std::string(buf) + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::sharing_violation() { return from_win32(ERROR_SHARING_VIOLATION); }

}  // namespace ostrel::platform
