#include "update/update_readiness.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <span>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "trust/digest.hpp"
#include "update/agent_update/outbox.hpp"

namespace ostrel::service {
namespace {

namespace pf = ostrel::platform;
using core::agent_update::kUpdatesDirectoryName;

// The "updates" folder, opened by its name without following a link, so the
// marker is never written through a link planted for the folder. Only a
// missing folder is made (a missing data directory made protected first):
// the marker is written after every heartbeat.
Result<pf::Directory, pf::IoError> open_updates_folder(const std::filesystem::path& data_directory) {
  auto folder = pf::open_directory(data_directory / kUpdatesDirectoryName, /*follow_final_link=*/false);
  if (folder || folder.error().kind != pf::IoErrorKind::kNotFound) return folder;
  if (auto made = core::create_data_directory(data_directory); !made) return fail(std::move(made).error());
  return pf::create_directories_below(data_directory, kUpdatesDirectoryName);
}

// Moved over the old marker in one step: readers never find it missing. It
// is rewritten after every heartbeat and a reader takes a damaged one for
// absent, so nothing waits for the disk.
Status<std::string> write_marker_in(pf::Directory& folder, const std::filesystem::path& data_directory,
                                    const UpdateReadiness& readiness) {
  const std::filesystem::path target = data_directory / kUpdatesDirectoryName / kReadinessFileName;
  core::StateFileWrite write;
  write.target = target;
  write.temporary = core::pid_temporary_path(target);
  write.creation = core::TemporaryCreation::kCreateOrTruncate;
  write.remove_temporary_on_failure = false;
  write.durable = false;
  if (auto written = core::replace_atomically_in(folder, write, serialize_update_readiness(readiness)); !written) {
    return fail(io_error_text(written.error()));
  }
  return {};
}

}  // namespace

std::string serialize_update_readiness(const UpdateReadiness& readiness) {
  core::json::Writer writer;
  writer.begin_object().key("boot_id");
  if (readiness.boot_id) {
    writer.string(*readiness.boot_id);
  } else {
    writer.null();
  }
  writer.field("executable_sha256", readiness.executable_sha256)
      .key("heartbeat_at_ms")
      .number(readiness.heartbeat_at_ms)
      .field("version", readiness.version)
      .end_object();
  auto text = std::move(writer).finish();
  // Every member is a plain string or number: the writer cannot refuse them.
  return text ? std::move(text.value()) : std::string();
}

std::optional<std::string> format_boot_id(const platform::GuidBytes& g) {
  bool all_zero = true;
  for (std::uint8_t b : g) all_zero = all_zero && b == 0;
  if (all_zero) return std::nullopt;
  return pf::guid_text(g);
}

std::optional<std::string> current_boot_id() {
  const auto guid = pf::boot_id();
  if (!guid) return std::nullopt;
  return format_boot_id(*guid);
}

std::string io_error_text(const platform::IoError& error) { return error.text(); }

Result<std::string, std::string> hash_file(const std::filesystem::path& path) {
  return core::sha256_file_hex(path, kHashBlockBytes);
}

Result<std::string, std::string> remembered_file_digest(const std::filesystem::path& path) {
  struct Remembered {
    std::filesystem::path path;
    pf::EntryInfo info;
    std::string digest;
  };
  static std::mutex mutex;
  static std::optional<Remembered> remembered;
  auto same = [](const pf::EntryInfo& a, const pf::EntryInfo& b) {
    return a.volume_id == b.volume_id && a.file_id == b.file_id && a.size == b.size &&
           a.last_write_time == b.last_write_time;
  };

  pf::OpenOptions options;
  options.follow_final_link = true;
  auto file = pf::open_file(path, options);
  if (!file) return fail(file.error().text());
  // The identity comes from the handle the bytes are read through, so a
  // file replaced in between is never remembered under the old one's.
  auto info = file->info();
  if (!info) return fail(info.error().text());
  std::lock_guard lock(mutex);
  if (remembered && remembered->path == path && same(remembered->info, *info)) return remembered->digest;
  auto digest = core::sha256_open_file_hex(*file, kHashBlockBytes);
  if (!digest) return digest;
  remembered = Remembered{path, *info, *digest};
  return digest;
}

std::uint64_t unix_time_ms_portable() { return unix_time_ms_portable(*core::system_clocks().wall); }

std::uint64_t unix_time_ms_portable(const core::WallClock& clock) {
  return core::unix_now_ms(clock);
}

Status<std::string> write_update_readiness(const std::filesystem::path& data_directory) {
  return write_update_readiness(data_directory, *core::system_clocks().wall);
}

Status<std::string> write_update_readiness(const std::filesystem::path& data_directory,
                                           const core::WallClock& clock) {
  auto folder = open_updates_folder(data_directory);
  if (!folder) return fail(io_error_text(folder.error()));
  auto executable = pf::current_executable_path();
  if (!executable) return fail(io_error_text(executable.error()));
  auto digest = remembered_file_digest(executable.value());
  if (!digest) return fail(std::move(digest).error());

  UpdateReadiness readiness;
  readiness.boot_id = current_boot_id();
  readiness.executable_sha256 = std::move(digest.value());
  readiness.heartbeat_at_ms = unix_time_ms_portable(clock);
  readiness.version = std::string(kServiceVersion);
  return write_marker_in(*folder, data_directory, readiness);
}

Status<std::string> write_update_readiness_marker(const std::filesystem::path& data_directory,
                                                  const UpdateReadiness& readiness) {
  auto folder = open_updates_folder(data_directory);
  if (!folder) return fail(io_error_text(folder.error()));
  return write_marker_in(*folder, data_directory, readiness);
}

}  // namespace ostrel::service
