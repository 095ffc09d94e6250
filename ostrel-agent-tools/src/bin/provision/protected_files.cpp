#include "protected_files.hpp"

#include "ostrel/platform/file_system.hpp"
#include "outside_program.hpp"
#include "protected_paths.hpp"
#include "state_file.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;

Status<std::string> failure(std::string_view text) { return fail(std::string(text)); }

Status<std::string> run_icacls(const std::vector<std::string>& arguments) {
  auto run = run_system_program(pf::SystemProgram::kIcacls, arguments);
  if (!run) return failure("could not run ACL protection command");
  if (run->exit_code != 0) return failure("could not apply SYSTEM/Administrators ACL to provisioning data");
  return {};
}

}  // namespace

Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  if (auto plain = ensure_no_reparse_path(target); !plain) return plain;
  const std::filesystem::path temporary = core::pid_temporary_path(target);
  const core::StateFileLock lock(temporary);
  core::TemporaryStage stage = core::TemporaryStage::kCreate;
  if (auto written = core::write_temporary_file(temporary, bytes, core::TemporaryCreation::kCreateNewRemovingStale,
                                                &stage);
      !written) {
    return failure(stage == core::TemporaryStage::kCreate ? "could not create protected temporary file"
                                                          : "could not persist provisioning data");
  }
  if (auto moved = pf::replace_file(temporary, target); !moved) return failure("could not activate provisioning data");
  return {};
}

Status<std::string> protect_path(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return plain;
  auto info = pf::query_entry(path);
  if (!info || !info->exists() || info->is_name_surrogate()) {
    return failure("could not inspect provisioning data path");
  }
  const bool directory = info->kind == pf::EntryKind::kDirectory;
  const std::string grant = directory ? "(OI)(CI)F" : "F";
  if (auto owned = run_icacls({path.string(), "/setowner", "*S-1-5-32-544"}); !owned) return owned;
  return run_icacls({path.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:" + grant, "*S-1-5-32-544:" + grant});
}

}  // namespace ostrel::provision
