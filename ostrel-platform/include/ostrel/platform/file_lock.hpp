// An exclusive lock held on a lock file (LockFileEx on the whole file), for
// read-modify-write sequences that several processes run on one state file.
// The lock belongs to the open handle: two FileLock objects exclude each
// other whether they live in one process or in two. Any thread; one FileLock
// object belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {

class FileLock {
 public:
  // Opens (creating when missing) the lock file and waits, without spinning,
  // until the lock is granted. A link at `path` is refused (kReparsePoint).
  [[nodiscard]] static Result<FileLock, IoError> acquire(const std::filesystem::path& path);
  // The same without waiting: nothing when another holder has it.
  [[nodiscard]] static Result<std::optional<FileLock>, IoError> try_acquire(const std::filesystem::path& path);

  FileLock() = default;
  // Releases the lock; the lock file stays.
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return handle_ >= 0; }
  // The lock file's number of hard links (a second name for it means
  // someone else may open it under another path).
  [[nodiscard]] Result<std::uint32_t, IoError> link_count() const;
  void release();

 private:
  explicit FileLock(int handle) : handle_(handle) {}
  int handle_ = -1;
};

}  // namespace ostrel::platform
