#include "base/state_file.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::core {
namespace {

namespace pf = platform;

// One entry per temporary path while anyone holds or waits for it, so the table
// stays as small as the set of files being written at the moment.
std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct LockEntry {
  std::condition_variable released;
  bool held = false;
  std::size_t users = 0;  // the holder and the waiters
};

// Guarded by table_mutex().
std::map<std::string, std::unique_ptr<LockEntry>>& lock_table() {
  static std::map<std::string, std::unique_ptr<LockEntry>> entries;
  return entries;
}

std::string lock_key(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  return absolute.lexically_normal().string();
}

// Where a temporary is made: by path, or by name in an open folder.
struct TemporaryPlace {
  pf::Directory* folder = nullptr;
  const std::filesystem::path& temporary;

  std::string name() const { return temporary.filename().string(); }
  Status<IoError> remove() const { return folder ? folder->remove_file(name()) : pf::remove_file(temporary); }
  Result<pf::File, IoError> open(const pf::OpenOptions& options) const {
    return folder ? folder->open_file(name(), options) : pf::open_file(temporary, options);
  }
};

// As write_temporary_file; `created` tells whether a file of ours now exists
// at the temporary's name (an open that failed created nothing, so whatever
// sits there is not ours to remove).
Status<IoError> write_temporary(const TemporaryPlace& place, std::string_view bytes, TemporaryCreation creation,
                                bool& created, bool flush = true) {
  created = false;
  if (creation == TemporaryCreation::kCreateNewRemovingStale) {
    if (auto st = place.remove(); !st && st.error().kind != platform::IoErrorKind::kNotFound) return st;
  }
  const pf::FileDisposition disposition = creation == TemporaryCreation::kCreateOrTruncate
                                              ? pf::FileDisposition::kCreateAlways
                                              : pf::FileDisposition::kCreateNew;
  auto file = place.open({pf::FileAccess::kWrite, disposition});
  if (!file) return fail(std::move(file).error());
  created = true;
  if (auto st = file->write_all(bytes); !st) return st;
  if (flush) {
    if (auto st = file->flush_to_disk(); !st) return st;
  }
  return file->close();
}

template <typename Commit>
Status<IoError> write_then_commit(const TemporaryPlace& place, const StateFileWrite& write, std::string_view bytes,
                                  Commit commit) {
  bool created = false;
  if (auto st = write_temporary(place, bytes, write.creation, created, write.durable); !st) {
    if (write.remove_temporary_on_failure && created) (void)place.remove();
    return st;
  }
  if (auto st = commit(); !st) {
    if (write.remove_temporary_on_failure) (void)place.remove();
    return st;
  }
  return {};
}

}  // namespace

StateFileLock::StateFileLock(const std::filesystem::path& temporary) : key_(lock_key(temporary)) {
  std::unique_lock lock(table_mutex());
  std::unique_ptr<LockEntry>& slot = lock_table()[key_];
  if (!slot) slot = std::make_unique<LockEntry>();
  LockEntry& entry = *slot;
  ++entry.users;
  entry.released.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
}

StateFileLock::~StateFileLock() {
  std::lock_guard lock(table_mutex());
  auto it = lock_table().find(key_);
  LockEntry& entry = *it->second;
  entry.held = false;
  if (--entry.users == 0) {
    lock_table().erase(it);
  } else {
    entry.released.notify_one();
  }
}

std::filesystem::path pid_temporary_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(std::to_string(pf::current_process_id()) + ".tmp");
  return tmp;
}

Status<IoError> write_temporary_file(const std::filesystem::path& temporary, std::string_view bytes,
                                     TemporaryCreation creation, TemporaryStage* failed_at) {
  bool created = false;
  auto written = write_temporary({nullptr, temporary}, bytes, creation, created);
  if (!written && failed_at != nullptr) *failed_at = created ? TemporaryStage::kWrite : TemporaryStage::kCreate;
  return written;
}

Status<IoError> replace_atomically(const StateFileWrite& write, std::string_view bytes) {
  const StateFileLock lock(write.temporary);
  return write_then_commit({nullptr, write.temporary}, write, bytes,
                           [&] { return pf::replace_file(write.temporary, write.target); });
}

Status<IoError> replace_atomically_in(pf::Directory& folder, const StateFileWrite& write, std::string_view bytes) {
  const StateFileLock lock(write.temporary);
  return write_then_commit({&folder, write.temporary}, write, bytes, [&] {
    return folder.replace_file(write.temporary.filename().string(), write.target.filename().string(),
                               write.durable ? pf::Directory::WriteThrough::kYes : pf::Directory::WriteThrough::kNo);
  });
}

Status<IoError> publish_atomically(const StateFileWrite& write, std::string_view bytes) {
  const StateFileLock lock(write.temporary);
  return write_then_commit({nullptr, write.temporary}, write, bytes,
                           [&] { return pf::publish_no_replace(write.temporary, write.target); });
}

Status<IoError> create_data_directory(const std::filesystem::path& data_directory) {
  return pf::create_protected_directories(data_directory, pf::kSddlSystemAdministratorsFullControlFolder);
}

Result<std::string, IoError> read_bounded_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  return pf::read_file_bounded(path, max_bytes);
}

}  // namespace ostrel::core
