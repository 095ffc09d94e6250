// The file lock on Win32: LockFileEx over the whole file on a handle of its
// own, so two FileLock objects exclude each other in one process as in two.
#include "ostrel/platform/file_lock.hpp"

#include <windows.h>

#include <utility>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

Result<HANDLE, IoError> open_lock_file(const std::filesystem::path& path) {
  win32::UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return fail(win32::last_error());
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return fail(win32::last_error());
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(IoError::make(IoErrorKind::kReparsePoint, "the lock file is a link",
                              static_cast<int>(ERROR_CANT_RESOLVE_FILENAME)));
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return fail(IoError::make(IoErrorKind::kNotRegularFile, "the lock file is not a regular file",
                              static_cast<int>(ERROR_INVALID_FUNCTION)));
  }
  return handle.release();
}

// The whole file, however long it grows.
BOOL lock(HANDLE handle, DWORD flags) {
  OVERLAPPED at{};
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, MAXDWORD, MAXDWORD, &at);
}

}  // namespace

Result<FileLock, IoError> FileLock::acquire(const std::filesystem::path& path) {
  auto handle = open_lock_file(path);
  if (!handle) return fail(std::move(handle).error());
  if (!lock(*handle, 0)) {
    IoError error = win32::last_error();
    ::CloseHandle(*handle);
    return fail(std::move(error));
  }
  return FileLock(win32::handle_to_int(*handle));
}

Result<std::optional<FileLock>, IoError> FileLock::try_acquire(const std::filesystem::path& path) {
  auto handle = open_lock_file(path);
  if (!handle) return fail(std::move(handle).error());
  if (!lock(*handle, LOCKFILE_FAIL_IMMEDIATELY)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(*handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::optional<FileLock>{};
    return fail(IoError::from_win32(error));
  }
  return std::optional<FileLock>(FileLock(win32::handle_to_int(*handle)));
}

Result<std::uint32_t, IoError> FileLock::link_count() const {
  if (handle_ < 0) return fail(IoError::make(IoErrorKind::kInvalidInput, "the lock is not held"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(win32::int_to_handle(handle_), &info)) return fail(win32::last_error());
  return static_cast<std::uint32_t>(info.nNumberOfLinks);
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  if (handle_ < 0) return;
  // Closing the handle releases its locks.
  ::CloseHandle(win32::int_to_handle(handle_));
  handle_ = -1;
}

}  // namespace ostrel::platform
