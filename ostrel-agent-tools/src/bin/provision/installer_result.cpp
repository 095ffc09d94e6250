#include "installer_result.hpp"

#include <chrono>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "protected_paths.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace json = core::json;

enum class Commit { kReplace, kPublishNew };

Status<std::string> write_lifecycle_result(const std::filesystem::path& target, std::string_view bytes,
                                           Commit commit) {
  if (auto plain = ensure_no_reparse_path(target); !plain) return plain;
  if (auto info = pf::query_entry(target); info && info->exists()) {
    if (commit == Commit::kPublishNew) return fail_text(kPriorResultPresentText);
    if (info->kind != pf::EntryKind::kRegularFile || info->is_name_surrogate() ||
        info->size > kUpdateDecisionFileMaxBytes) {
      return fail_text("existing MSI lifecycle result is not a bounded regular file");
    }
  }
  const auto since_epoch = core::system_clocks().wall->now().time_since_epoch();
  if (since_epoch.count() < 0) return fail_text("system clock could not name an MSI lifecycle temporary");
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::filesystem::path temporary =
      target.parent_path() / (target.stem().string() + "." + std::to_string(pf::current_process_id()) + "." +
                              std::to_string(nanoseconds) + ".tmp");

  const core::StateFileLock lock(temporary);
  core::TemporaryStage stage = core::TemporaryStage::kCreate;
  if (auto written = core::write_temporary_file(temporary, bytes, core::TemporaryCreation::kCreateNew, &stage);
      !written) {
    if (stage == core::TemporaryStage::kCreate) return fail_text("could not create MSI lifecycle result temporary");
    (void)pf::remove_file(temporary);
    return fail("could not persist MSI lifecycle result: " + written.error().text());
  }
  auto moved = commit == Commit::kReplace ? pf::replace_file(temporary, target)
                                          : pf::publish_no_replace(temporary, target);
  if (!moved) {
    (void)pf::remove_file(temporary);
    if (commit == Commit::kPublishNew && moved.error().kind == pf::IoErrorKind::kAlreadyExists) {
      return fail_text(kPriorResultPresentText);
    }
    return fail_text("could not atomically replace MSI lifecycle result");
  }
  return {};
}

}  // namespace

std::filesystem::path updates_directory(const std::filesystem::path& data_directory) {
  return data_directory / kUpdatesFolderName;
}

std::filesystem::path installer_result_path(const std::filesystem::path& data_directory) {
  return updates_directory(data_directory) / kInstallerResultFileName;
}

Status<std::string> atomic_write_lifecycle_result(const std::filesystem::path& target, std::string_view bytes) {
  return write_lifecycle_result(target, bytes, Commit::kReplace);
}

Status<std::string> publish_lifecycle_intent(const std::filesystem::path& target, std::string_view bytes) {
  return write_lifecycle_result(target, bytes, Commit::kPublishNew);
}

Status<std::string> mark_msi_spawn_attempted(const std::filesystem::path& data_directory, std::string_view job_id) {
  const std::filesystem::path path = installer_result_path(data_directory);
  if (auto plain = ensure_no_reparse_path(path); !plain) return plain;
  auto info = pf::query_entry(path);
  if (!info || !info->exists()) return fail_text("durable MSI intent disappeared before process launch");
  if (info->kind != pf::EntryKind::kRegularFile || info->is_name_surrogate() ||
      info->size > kUpdateDecisionFileMaxBytes) {
    return fail_text("durable MSI intent is not a bounded regular file");
  }
  auto bytes = pf::read_file_bounded(path, kUpdateDecisionFileMaxBytes);
  if (!bytes) {
    if (bytes.error().kind == pf::IoErrorKind::kNotFound) {
      return fail_text("durable MSI intent disappeared before process launch");
    }
    if (bytes.error().kind == pf::IoErrorKind::kTooLarge || bytes.error().kind == pf::IoErrorKind::kIsDirectory ||
        bytes.error().kind == pf::IoErrorKind::kNotRegularFile ||
        bytes.error().kind == pf::IoErrorKind::kReparsePoint) {
      return fail_text("durable MSI intent is not a bounded regular file");
    }
    return fail_text("could not read durable MSI intent before launch");
  }
  auto record = json::parse(*bytes);
  if (!record) return fail_text("durable MSI intent is invalid before launch");
  const json::Value* job = record->find("job_id");
  const json::Value* status = record->find("status");
  json::Value* attempted = record->find("msiexec_spawn_attempted");
  if (job == nullptr || !job->is_string() || job->as_string() != job_id || status == nullptr ||
      !status->is_string() || status->as_string() != "installing" || attempted == nullptr ||
      !attempted->is_bool() || attempted->as_bool()) {
    return fail_text("durable MSI intent no longer authorizes this one process launch");
  }
  *attempted = true;
  auto text = json::write_compact(*record);
  if (!text) return fail_text("could not serialize MSI spawn marker");
  return atomic_write_lifecycle_result(path, *text);
}

Result<std::string, std::string> lifecycle_record_text(const json::Value& record) {
  auto text = json::write_canonical(record);
  if (!text) return fail(std::string("the record holds text that is not valid UTF-8"));
  return std::move(text).value();
}

}  // namespace ostrel::provision
