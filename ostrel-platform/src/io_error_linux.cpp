#include <cerrno>
#include <cstring>

#include "ostrel/platform/io_error.hpp"

namespace ostrel::platform {

IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::kOther;
  switch (err) {
    case ENOENT: case ENOTDIR: kind = IoErrorKind::kNotFound; break;
    case EEXIST: kind = IoErrorKind::kAlreadyExists; break;
    case EACCES: case EPERM: kind = IoErrorKind::kPermissionDenied; break;
    case ELOOP: kind = IoErrorKind::kReparsePoint; break;
    case EISDIR: kind = IoErrorKind::kIsDirectory; break;
    case EINVAL: kind = IoErrorKind::kInvalidInput; break;
    case EFBIG: kind = IoErrorKind::kTooLarge; break;
    case EINTR: kind = IoErrorKind::kInterrupted; break;
    default: break;
  }
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  return IoError{kind, err, std::string(text) + " (os error " + std::to_string(err) + ")"};
}

IoError IoError::sharing_violation() {
  return IoError{IoErrorKind::kSharingViolation, EBUSY,
                 "The process cannot access the file because it is being used by another process."};
}

}  // namespace ostrel::platform
