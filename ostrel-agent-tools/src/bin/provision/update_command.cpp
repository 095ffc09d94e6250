#include "update_command.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/state_file.hpp"
#include "installed_product.hpp"
#include "installer_result.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_lock.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace json = core::json;

bool identifier_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  for (char c : text) {
    if (!identifier_character(c)) return false;
  }
  return true;
}

// Dot-separated parts, each one or more decimal digits.
bool dotted_digits(std::string_view text) {
  if (text.empty()) return false;
  bool part_has_digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!part_has_digit) return false;
      part_has_digit = false;
    } else if (c >= '0' && c <= '9') {
      part_has_digit = true;
    } else {
      return false;
    }
  }
  return part_has_digit;
}

// J2 and J5: every prefix of the folder's path, from its root on, readable
// without following links and no reparse point; the folder a directory.
bool plain_folder_path(const std::filesystem::path& folder) {
  const std::filesystem::path full = std::filesystem::absolute(folder).lexically_normal();
  std::filesystem::path prefix;
  pf::EntryInfo last;
  for (const auto& part : full) {
    if (part.empty()) continue;
    prefix /= part;
    auto info = pf::query_entry(prefix);
    if (!info || !info->exists() || info->has_reparse_attribute()) return false;
    last = *info;
  }
  return last.kind == pf::EntryKind::kDirectory;
}

json::Value final_record(const UpdateArguments& arguments, const Result<MsiUpdateOutcome, std::string>& outcome) {
  const MsiUpdateRequest& r = arguments.request;
  const bool reboot = outcome && outcome->reboot_required;
  const char* status = !outcome ? "failed" : reboot ? "reboot_pending" : "succeeded";
  json::Object o = {
      {"job_id", r.job_id},
      {"version", r.version},
      {"status", status},
      {"error", outcome ? std::string() : outcome.error()},
      {"reboot_required", reboot},
      {"artifact_sha256", r.artifact_sha256},
      {"signer_thumbprint", r.signer_thumbprint},
      {"release_id", r.release_id},
      {"platform", r.platform},
      {"channel", r.channel},
      {"force_downgrade", r.force_downgrade},
  };
  if (!outcome) return json::Value(std::move(o));
  o.push_back({"msi_contract", outcome->msi_contract});
  if (reboot) {
    const auto text_or_null = [](const std::optional<std::string>& text) {
      return text ? json::Value(*text) : json::Value(nullptr);
    };
    o.push_back({"pre_install_boot_id", text_or_null(outcome->pre_install_boot_id)});
    o.push_back({"recovery_msi_name", text_or_null(outcome->recovery_msi_name)});
    o.push_back({"recovery_msi_sha256", text_or_null(outcome->recovery_msi_sha256)});
    o.push_back({"recovery_msi_signer", text_or_null(outcome->recovery_msi_signer)});
    o.push_back({"identity_record_sha256", text_or_null(outcome->identity_record_sha256)});
    o.push_back({"post_install_health_error", text_or_null(outcome->post_install_health_error)});
    o.push_back({"previous_version", r.previous_version});
    o.push_back({"msiexec_spawn_attempted", true});
    o.push_back({"pending_report_queued", false});
    o.push_back({"post_reboot_verified", false});
  }
  return json::Value(std::move(o));
}

}  // namespace

Result<UpdateArguments, std::string> read_update_arguments(std::span<const std::string> words,
                                                           const EnvironmentLookup& environment) {
  // Name/value pairs strictly by position.
  std::map<std::string, std::string, std::less<>> options;
  std::size_t i = 0;
  for (; i + 1 < words.size(); i += 2) {
    const std::string& name = words[i];
    if (!pf::is_valid_utf8(name)) return fail_text("update argument is not valid UTF-8");
    if (name.size() < 2 || name.compare(0, 2, "--") != 0) return fail_text("update arguments are invalid");
    if (!options.emplace(name, words[i + 1]).second) return fail_text("update arguments are invalid");
  }
  if (i < words.size()) return fail_text("update arguments are incomplete");

  // The required options in order, then their values' Unicode.
  struct Required {
    std::string_view name;
    std::string_view non_unicode_text;  // empty: any bytes (the path)
    std::string* out;
  };
  UpdateArguments a;
  MsiUpdateRequest& r = a.request;
  std::string msi;
  const std::array<Required, 6> required = {{
      {"--msi", {}, &msi},
      {"--job-id", "update job id is invalid", &r.job_id},
      {"--version", "update version is invalid", &r.version},
      {"--sha256", "update digest is invalid", &r.artifact_sha256},
      {"--signer-thumbprint", "signer thumbprint is invalid", &r.signer_thumbprint},
      {"--previous-version", "previous version is invalid", &r.previous_version},
  }};
  for (const Required& option : required) {
    const auto found = options.find(option.name);
    if (found == options.end()) return fail("missing required " + std::string(option.name));
    if (!option.non_unicode_text.empty() && !pf::is_valid_utf8(found->second)) {
      return fail_text(option.non_unicode_text);
    }
    *option.out = found->second;
  }
  // The service names the package as Windows writes it, by its drive; a
  // text that names no drive path names no package here.
  r.msi = pf::drives::host_path_of(msi).value_or(std::filesystem::path());

  // The optional direction flag.
  std::string_view flag = "0";
  if (const auto found = options.find("--force-downgrade"); found != options.end()) {
    if (found->second != "0" && found->second != "1") return fail_text("force-downgrade flag is invalid");
    flag = found->second;
  }
  r.force_downgrade = flag == "1";

  // Nothing else.
  if (options.size() != required.size() + (options.count("--force-downgrade") ? 1 : 0)) {
    return fail_text("update arguments are invalid");
  }

  // The launch identity the service passed.
  struct Variable {
    std::string_view name;
    std::string_view missing_text;
    std::string* out;
  };
  std::string environment_flag;
  const std::array<Variable, 4> variables = {{
      {"OSTREL_UPDATE_RELEASE_ID", "update release identity is missing from the trusted service launch",
       &r.release_id},
      {"OSTREL_UPDATE_PLATFORM", "update platform identity is missing from the trusted service launch",
       &r.platform},
      {"OSTREL_UPDATE_CHANNEL", "update channel identity is missing from the trusted service launch", &r.channel},
      {"OSTREL_UPDATE_FORCE_DOWNGRADE", "update direction identity is missing from the trusted service launch",
       &environment_flag},
  }};
  for (const Variable& variable : variables) {
    auto value = environment(variable.name);
    if (!value || !pf::is_valid_utf8(*value)) return fail_text(variable.missing_text);
    *variable.out = std::move(*value);
  }
  if (auto nonce = environment("OSTREL_UPDATE_DIAGNOSTIC_NONCE")) a.diagnostic_nonce = std::move(*nonce);

  // Field forms, and the two direction flags agree.
  if (!identifier(r.job_id, std::string::npos) || !dotted_digits(r.version) ||
      !core::encoding::is_hex_text(r.artifact_sha256, 64) || !core::encoding::is_hex_text(r.signer_thumbprint, 40) ||
      !dotted_digits(r.previous_version) || !identifier(r.release_id, 128) || !identifier(r.platform, 64) ||
      !identifier(r.channel, 64) || (environment_flag != "0" && environment_flag != "1") ||
      environment_flag != flag) {
    return fail_text("update identity fields are invalid");
  }

  // The direction the manifest authorised.
  const auto order = compare_numeric_versions(r.version, r.previous_version);
  if (!order || *order != (r.force_downgrade ? VersionOrder::kLess : VersionOrder::kGreater)) {
    return fail_text("MSI update version does not match its authorized direction");
  }
  return a;
}

std::optional<UpdatePhaseLog> reserve_update_phase_log(const std::filesystem::path& updates,
                                                       std::string_view job_id, std::string_view version,
                                                       std::string_view nonce) {
  // The journal's name parts.
  if (!identifier(job_id, 128) || version.size() > 32 || !core::encoding::is_hex_text(nonce, 32)) return std::nullopt;
  for (char c : version) {
    if (c != '.' && (c < '0' || c > '9')) return std::nullopt;
  }
  if (!plain_folder_path(updates)) return std::nullopt;
  // Another run holding the lock means no journal for this one.
  auto lock = pf::FileLock::try_acquire(updates / kPhaseReservationLockName);
  if (!lock || !lock->has_value()) return std::nullopt;
  if (auto links = (*lock)->link_count(); !links || *links != 1) return std::nullopt;
  // A bounded folder with room for one more journal.
  auto names = pf::list_directory(updates);
  if (!names || names->size() > kMaxUpdatesFolderEntries) return std::nullopt;
  std::size_t journals = 0;
  constexpr std::string_view kPrefix = "update-";
  constexpr std::string_view kSuffix = ".phase.jsonl";
  for (const std::string& name : *names) {
    if (!pf::is_valid_utf8(name) || name.size() < kPrefix.size() + kSuffix.size()) continue;
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) continue;
    if (++journals >= kMaxPhaseJournals) return std::nullopt;
  }
  // The folder checked again under the lock, then the journal created new.
  if (!plain_folder_path(updates)) return std::nullopt;
  const std::filesystem::path path = update_phase_path(updates, job_id, nonce);
  auto file = pf::create_new_file(path);
  if (!file) return std::nullopt;
  auto info = file->info();
  if (!info || info->kind != pf::EntryKind::kRegularFile || info->link_count != 1) return std::nullopt;
  if (!file->flush_to_disk()) return std::nullopt;
  // The lock is released as it goes out of scope; its file stays.
  return UpdatePhaseLog(path, std::move(file).value(), std::string(job_id), std::string(version), std::string(nonce));
}

UpdateContext default_update_context() {
  UpdateContext context;
  context.data_directory = pf::default_data_directory();
  context.environment = [](std::string_view name) { return pf::get_env(name); };
  context.perform = host_msi_update_runner();
  return context;
}

Status<std::string> run_update(std::span<const std::string> words, const UpdateContext& context) {
  auto arguments = read_update_arguments(words, context.environment);
  if (!arguments) return fail(std::move(arguments).error());
  arguments->request.data_directory = context.data_directory;
  const MsiUpdateRequest& request = arguments->request;

  // The updates folder.
  const std::filesystem::path updates = updates_directory(context.data_directory);
  if (!core::create_data_directory(updates)) return fail(std::string("could not create update directory"));

  // The phase journal, only when the service asked for one.
  std::optional<UpdatePhaseLog> journal;
  if (arguments->diagnostic_nonce) {
    journal = reserve_update_phase_log(updates, request.job_id, request.version, *arguments->diagnostic_nonce);
    if (journal) journal->record("helper_started");
  }

  // A result already there belongs to another run.
  const std::filesystem::path result_path = installer_result_path(context.data_directory);
  auto prior = pf::query_entry(result_path);
  if (!prior) return fail(std::string("could not inspect prior MSI lifecycle result"));
  if (prior->exists()) return fail(std::string(kPriorResultPresentText));

  bool intent_published = false;
  const auto outcome = context.perform(request, journal ? &*journal : nullptr, intent_published);

  // Once this run's intent is on disk the result is its own to replace;
  // before, a result there is a concurrent run's (its intent or its launch
  // receipt), and this run fails as if it had found that result at the
  // start, writing nothing.
  if (journal) journal->record("persist_result");
  auto text = lifecycle_record_text(final_record(*arguments, outcome));
  if (!text) return fail(std::string("could not serialize update result"));
  auto stored = intent_published ? atomic_write_lifecycle_result(result_path, *text)
                                 : publish_lifecycle_intent(result_path, *text);
  if (!stored) return stored;

  if (journal) std::move(*journal).remove();

  if (!outcome) return fail(std::string(kUpdateFailedText));
  return {};
}

}  // namespace ostrel::provision
