// Internal to the Linux stand-ins: the share modes of open files and folders,
// one table per host root that every process using the host layer consults.
//
// Each object (device, inode) has a record file under
// "<host root>/kernel/file-shares"; every handle holds its own open file
// description of it with open-file-description locks on fixed bytes (one per
// right it has, one per right it denies, one for "open at all"). Locks end
// with the description, so a killed holder releases its entries. An open
// takes a guard byte for its check and its locks; the last handle to go
// removes the record under that guard.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace ostrel::platform::share_table {

// Rights as share modes see them: reading, writing and deleting.
inline constexpr unsigned kRead = 0x1;
inline constexpr unsigned kWrite = 0x2;
inline constexpr unsigned kDelete = 0x4;
inline constexpr unsigned kAll = kRead | kWrite | kDelete;

enum class Refusal {
  kConflict,     // another handle's access or share mode conflicts
  kUnavailable,  // the table could not be read or written
};

// One handle's place in the table. Move-only; leaving it releases the place.
class Entry {
 public:
  Entry() = default;
  ~Entry();
  Entry(Entry&& other) noexcept;
  Entry& operator=(Entry&& other) noexcept;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  friend struct EntryAccess;
  int fd_ = -1;
  std::string record_;
};

struct Entered {
  Entry entry;
  bool ok = false;
  Refusal refusal = Refusal::kConflict;
};

// An open of (dev, ino) with `access` and `share` (k* bits): refused when a
// handle held anywhere denies a right it asks for, or holds a right it
// denies. Windows' rule, whoever holds the other handle.
Entered enter(dev_t dev, ino_t ino, unsigned access, unsigned share);

// A second handle of an object already held with `access` and `share`
// (DuplicateHandle): entered without a check, as the duplicate shares the
// first one's open.
Entered enter_duplicate(dev_t dev, ino_t ino, unsigned access, unsigned share);

// True when some handle denies one of `access`'s rights (an open of those
// rights with full sharing would be refused). Looks only; nothing is held.
bool denied(dev_t dev, ino_t ino, unsigned access);

// True when any handle holds the object open.
bool held_at_all(dev_t dev, ino_t ino);

// Entries of this process that are held now.
std::size_t entries_of_this_process();

}  // namespace ostrel::platform::share_table
