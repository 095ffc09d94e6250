#include "tray.hpp"

#include <atomic>
#include <cstdint>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "state_file.hpp"

namespace ostrel::core::tray {
namespace {

namespace pf = platform;

std::atomic<std::uint64_t> temporary_counter{0};

Status<std::string> failure(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Status<std::string> reject_reparse(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info || !info->exists() || info->has_reparse_attribute()) {
    return failure("tray status path is missing or contains a reparse point");
  }
  return {};
}

Status<std::string> reject_existing_reparse(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (info && info->has_reparse_attribute()) return failure("tray status file is a reparse point");
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::uint64_t n = temporary_counter.fetch_add(1) + 1;
  return std::filesystem::path(target.string() + "." + std::to_string(pf::current_process_id()) + "." +
                               std::to_string(n) + ".tmp");
}

Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_temporary_file(path, bytes, TemporaryCreation::kCreateNew); !written) {
    return failure(written.error().text());
  }
  return {};
}

Status<std::string> atomic_replace(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (auto moved = pf::replace_file(temporary, target); !moved) {
    (void)pf::remove_file(temporary);
    return failure(moved.error().text());
  }
  return {};
}

Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_path(target);
  TemporaryStage stage = TemporaryStage::kCreate;
  if (auto written = write_temporary_file(temporary, bytes, TemporaryCreation::kCreateNew, &stage); !written) {
    if (stage == TemporaryStage::kWrite) (void)pf::remove_file(temporary);
    return failure(written.error().text());
  }
  return atomic_replace(temporary, target);
}

std::string local_tray_preference_text(bool enabled) {
  return enabled ? R"({"schema_version":1,"enabled":true})" : R"({"schema_version":1,"enabled":false})";
}

Status<std::string> save_local_enabled(const std::filesystem::path& data_directory, bool enabled) {
  if (auto plain = reject_reparse(data_directory); !plain) return plain;
  auto info = pf::query_entry(data_directory);
  if (!info || !info->exists()) return failure("protected Agent data directory is unavailable");
  if (info->kind != pf::EntryKind::kDirectory || info->is_name_surrogate()) {
    return failure("protected Agent data path is not a directory");
  }
  const std::filesystem::path target = data_directory / kTrayPreferenceFileName;
  if (auto plain = reject_existing_reparse(target); !plain) return plain;
  return atomic_write(target, local_tray_preference_text(enabled));
}

}  // namespace ostrel::core::tray
