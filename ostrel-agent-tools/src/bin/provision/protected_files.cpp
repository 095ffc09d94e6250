#include "protected_files.hpp"

#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "outside_program.hpp"
#include "protected_paths.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;

}  // namespace

Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  if (auto plain = ensure_no_reparse_path(target); !plain) return plain;
  const std::filesystem::path temporary = core::pid_temporary_path(target);
  const core::StateFileLock lock(temporary);
  core::TemporaryStage stage = core::TemporaryStage::kCreate;
  if (auto written = core::write_temporary_file(temporary, bytes, core::TemporaryCreation::kCreateNewRemovingStale,
                                                &stage);
      !written) {
    return fail_text(stage == core::TemporaryStage::kCreate ? "could not create protected temporary file"
                                                          : "could not persist provisioning data");
  }
  if (auto moved = pf::replace_file(temporary, target); !moved) return fail_text("could not activate provisioning data");
  return {};
}

Status<std::string> protect_path(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return plain;
  auto info = pf::query_entry(path);
  if (!info || !info->exists() || info->is_name_surrogate()) {
    return fail_text("could not inspect provisioning data path");
  }
  return restrict_to_system_and_administrators(
      path, info->kind == pf::EntryKind::kDirectory,
      {"could not run ACL protection command", "could not apply SYSTEM/Administrators ACL to provisioning data"});
}

Status<std::string> write_protected(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = atomic_write(path, bytes); !written) return written;
  return protect_path(path);
}

Status<std::string> create_protected_directory(const std::filesystem::path& directory,
                                               std::string_view creation_failure) {
  if (auto plain = ensure_no_reparse_path(directory); !plain) return plain;
  const std::filesystem::path full = std::filesystem::absolute(directory).lexically_normal();
  std::filesystem::path below = full.relative_path();
  if (!below.empty() && below.filename().empty()) below = below.parent_path();  // a trailing separator
  if (below.empty()) return fail_text(creation_failure);
  if (auto created = pf::create_directories_below(full.root_path(), below); !created) {
    return fail_text(creation_failure);
  }
  const std::filesystem::path made = full.root_path() / below;
  if (made == std::filesystem::absolute(pf::default_data_directory()).lexically_normal()) {
    if (auto outer = protect_path(made.parent_path()); !outer) return outer;
  }
  return protect_path(made);
}

}  // namespace ostrel::provision
