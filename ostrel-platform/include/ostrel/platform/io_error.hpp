// Operating-system error as the host layer reports it.
#pragma once

#include <string>

namespace ostrel::platform {

enum class IoErrorKind {
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  // A symbolic link, junction or other reparse point where a plain entry was required.
  kReparsePoint,
  kNotRegularFile,
  kIsDirectory,
  kInvalidInput,
  kInvalidData,
  kTooLarge,
  kInterrupted,
  // Another handle's share mode refuses the access (ERROR_SHARING_VIOLATION).
  kSharingViolation,
  kOther,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  int os_code = 0;  // errno on this host, a Win32 error code on Windows
  std::string message;

  // The operating system's text, as agent code passes it on.
  const std::string& text() const { return message; }

  static IoError from_errno(int err);
#if defined(_WIN32)
  // A Win32 error code with the system's text for it (FormatMessageW).
  static IoError from_win32(unsigned long error);
#endif
  static IoError sharing_violation();
  static IoError make(IoErrorKind kind, std::string message, int os_code = 0) {
    return IoError{kind, os_code, std::move(message)};
  }
};

}  // namespace ostrel::platform
