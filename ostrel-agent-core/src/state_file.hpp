// Crash-safe state files: a flushed temporary sibling moved over the target
// in one step (never delete-then-rename), or published without replacing;
// and bounded reads that refuse links. Each writer names its own temporary
// (the schemes differ per file); pid_temporary_path is the common one. No
// state and no lock: two writers in one process must use distinct temporaries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core {

using platform::IoError;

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
};

// Creates the temporary as asked, writes all bytes, flushes them to disk and
// closes it. A link at the temporary's name is refused, never followed.
[[nodiscard]] Status<IoError> write_temporary_file(const std::filesystem::path& temporary,
                                                   std::string_view bytes, TemporaryCreation creation);

// Writes the temporary and moves it over the target with write-through. Until
// the move, readers see the previous target whole; afterwards the new one.
[[nodiscard]] Status<IoError> replace_atomically(const StateFileWrite& write, std::string_view bytes);

// Writes the temporary and gives it the target's name only when nothing is
// there: kAlreadyExists otherwise, and the existing target is untouched.
[[nodiscard]] Status<IoError> publish_atomically(const StateFileWrite& write, std::string_view bytes);

// A whole regular file of at most max_bytes; a link or reparse point
// (kReparsePoint), a directory (kIsDirectory), another non-regular entry
// (kNotRegularFile) and a larger file (kTooLarge) are refused.
[[nodiscard]] Result<std::string, IoError> read_bounded_regular_file(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);

}  // namespace ostrel::core
