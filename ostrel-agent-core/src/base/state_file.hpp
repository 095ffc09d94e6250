// Crash-safe state files: a flushed temporary sibling moved over the target
// in one step (never delete-then-rename), or published without replacing;
// and bounded reads that refuse links. Each writer names its own temporary
// (the schemes differ per file; the retirement cleanup matches them);
// pid_temporary_path is the common one.
//
// Any thread. Writers in one process that share a temporary name (every
// writer of one target, and the files whose scheme gives several targets one
// temporary) are serialised: each write holds the StateFileLock of its
// temporary's path from the temporary's creation to the move, so no writer
// removes, truncates or renames another's half-written temporary. Writers in
// other processes are kept apart by the process id in the temporary's name;
// what a writer finds at that name under the lock is therefore a leftover of
// a crashed process with the same id. Readers take no lock: the move shows
// them the old file or the new one, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::platform {
class Directory;
}

namespace ostrel::core {

using platform::IoError;

// The bound for reading the small secret files of the data directory (the
// credential record, the enrollment token, the device key): each is far
// smaller, and a larger one is refused before it is read.
inline constexpr std::uint64_t kSecretFileMaxBytes = 64 * 1024;

// Creates the data directory where it is missing, with every missing folder
// above it, each protected for SYSTEM and Administrators from its creation
// on (the data directory's descriptor, inherited by what is created in it).
// Folders that exist are left as they are.
[[nodiscard]] Status<IoError> create_data_directory(const std::filesystem::path& data_directory);

// The in-process lock of one temporary path (by its absolute, lexically
// normal form), held for the lifetime of the object. replace_atomically and
// publish_atomically take it themselves; a writer that creates the temporary
// and moves it in calls of its own (write_temporary_file, then its own move)
// holds one around both. Not reentrant: one holder per thread and path.
class StateFileLock {
 public:
  explicit StateFileLock(const std::filesystem::path& temporary);
  ~StateFileLock();
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;

 private:
  std::string key_;
};

// "<dir>/<stem>.<pid>.tmp": the target's extension replaced by the process id
// and ".tmp" ("gateway-policy.json" -> "gateway-policy.4120.tmp").
std::filesystem::path pid_temporary_path(const std::filesystem::path& target);

enum class TemporaryCreation {
  // Create or truncate; a leftover of the same name is simply overwritten.
  kCreateOrTruncate,
  // Create only when absent; a leftover fails the write with kAlreadyExists.
  kCreateNew,
  // Remove a leftover of the same name (a crashed process with the same id),
  // then create only when absent.
  kCreateNewRemovingStale,
};

struct StateFileWrite {
  std::filesystem::path target;
  std::filesystem::path temporary;
  TemporaryCreation creation = TemporaryCreation::kCreateNewRemovingStale;
  // Whether a failure after this write created the temporary deletes it
  // again (best effort). Whatever already sat at the name when the create
  // failed (a leftover, a link) is never removed here.
  bool remove_temporary_on_failure = true;
  // replace_atomically_in only: false for a file whose loss in a crash costs
  // nothing (it is rewritten soon and its readers take a missing or damaged
  // one for absent). The temporary is then not flushed and the move does not
  // wait for the disk; readers still see the old file or the new one, whole.
  bool durable = true;
};

// Where write_temporary_file stopped: before a file of ours existed at the
// name (removing a leftover, creating), or after (writing, flushing, closing).
enum class TemporaryStage : std::uint8_t { kCreate, kWrite };

// Creates the temporary as asked, writes all bytes, flushes them to disk and
// closes it. A link at the temporary's name is refused, never followed. Takes
// no lock: the caller holds the temporary's StateFileLock. On failure
// `failed_at`, when given, tells the stage.
[[nodiscard]] Status<IoError> write_temporary_file(const std::filesystem::path& temporary,
                                                   std::string_view bytes, TemporaryCreation creation,
                                                   TemporaryStage* failed_at = nullptr);

// Under the temporary's lock: writes it and moves it it over the target
// with write-through. Until the move, readers see the previous target whole;
// afterwards the new one.
[[nodiscard]] Status<IoError> replace_atomically(const StateFileWrite& write, std::string_view bytes);

// replace_atomically with every step relative to the open folder `folder`,
// which holds both names: the temporary and the target are opened, moved and
// removed by their file names there, so nothing goes through a link swapped
// in for the folder afterwards. `write`'s paths name the same entries (the
// lock is keyed by the temporary's path).
[[nodiscard]] Status<IoError> replace_atomically_in(platform::Directory& folder, const StateFileWrite& write,
                                                    std::string_view bytes);

// Under the temporary's lock: writes it and gives it the target's
// name only when nothing is there: kAlreadyExists otherwise, and the existing
// target is untouched.
[[nodiscard]] Status<IoError> publish_atomically(const StateFileWrite& write, std::string_view bytes);

// A whole regular file of at most max_bytes; a link or reparse point
// (kReparsePoint), a directory (kIsDirectory), another non-regular entry
// (kNotRegularFile) and a larger file (kTooLarge) are refused.
[[nodiscard]] Result<std::string, IoError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);

}  // namespace ostrel::core
