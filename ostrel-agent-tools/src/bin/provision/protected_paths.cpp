#include "protected_paths.hpp"

#include <ostream>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "ostrel/platform/file_system.hpp"
#include "outside_program.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;

using StepHook = std::function<void(const std::filesystem::path&, testing::ProtectionStep)>;

StepHook& step_hook() {
  static auto* hook = new StepHook();
  return *hook;
}

void at_step(const std::filesystem::path& path, testing::ProtectionStep step) {
  if (step_hook()) step_hook()(path, step);
}

bool is_setup_attempt_directory_name(const std::string& name) {
  return core::encoding::is_hex_text(name, 32);
}

}  // namespace

Status<std::string> ensure_no_reparse_path(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& component : path) {
    prefix /= component;
    auto info = pf::query_entry(prefix);
    if (!info) continue;
    if (info->is_name_surrogate()) return fail_text(kReparsePathText);
  }
  return {};
}

Status<std::string> restrict_to_system_and_administrators(const std::filesystem::path& path, bool directory,
                                                         const RestrictTexts& texts) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return plain;
  at_step(path, testing::ProtectionStep::kLinksChecked);
  auto pinned = pf::pin_path_chain(path);
  if (!pinned) {
    return fail_text(pinned.error().kind == pf::IoErrorKind::kReparsePoint ? kReparsePathText : texts.failed);
  }
  const std::string grant = directory ? "(OI)(CI)F" : "F";
  using Step = testing::ProtectionStep;
  const std::vector<std::pair<Step, std::vector<std::string>>> runs = {
      {Step::kBeforeOwner, {path.string(), "/setowner", "*S-1-5-32-544"}},
      {Step::kBeforeReset, {path.string(), "/reset"}},
      {Step::kBeforeGrant,
       {path.string(), "/inheritance:r", "/grant:r", "*S-1-5-18:" + grant, "*S-1-5-32-544:" + grant}},
  };
  for (const auto& [step, arguments] : runs) {
    at_step(path, step);
    auto run = run_system_program(pf::SystemProgram::kIcacls, arguments);
    if (!run) return fail_text(texts.not_started);
    if (run->exit_code != 0) return fail_text(texts.failed);
  }
  return {};
}

Status<std::string> protect_system_admin(const std::filesystem::path& path, bool directory) {
  return restrict_to_system_and_administrators(
      path, directory,
      {"could not secure setup handoff ACL", "could not restrict setup handoff to SYSTEM and Administrators"});
}

Status<std::string> remove_one_time_source(const std::filesystem::path& path) {
  if (auto removed = pf::remove_file(path); !removed) {
    if (removed.error().kind == pf::IoErrorKind::kNotFound) return {};
    return fail_text("could not remove the one-time source provisioning file");
  }
  const std::filesystem::path parent = path.parent_path();
  if (path.filename() != "setup.json" || !is_setup_attempt_directory_name(parent.filename().string())) return {};
  if (auto removed = pf::remove_empty_directory(parent); !removed) {
    return fail_text("could not remove the protected setup attempt directory");
  }
  return {};
}

namespace testing {
void at_each_protection_step(std::function<void(const std::filesystem::path&, ProtectionStep)> hook) {
  step_hook() = std::move(hook);
}
}  // namespace testing

void remove_source_best_effort(const std::filesystem::path& path, std::ostream& err) {
  if (remove_one_time_source(path)) return;
  err << "Warning: setup succeeded, but the source provisioning JSON could not be removed. Delete it manually; "
         "it contains the enrollment token.\n";
}

}  // namespace ostrel::provision
