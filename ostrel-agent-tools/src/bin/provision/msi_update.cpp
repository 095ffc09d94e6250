#include "msi_update.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "installer_result.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "protected_files.hpp"
#include "protected_paths.hpp"
#include "reboot_confirmation.hpp"
#include "trust/digest.hpp"
#include "update_phase_log.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace json = core::json;
using core::encoding::equals_ignoring_ascii_case;

// perform_msi_update::hash
Result<std::string, std::string> hash(const std::filesystem::path& path) {
  auto file = pf::open_for_read(path);
  if (!file) return fail_text("could not read MSI");
  auto digest = core::sha256_open_file_hex(*file);
  if (!digest) return fail_text("could not hash MSI");
  return std::move(digest).value();
}

Result<std::uint64_t, std::string> unix_epoch_millis(const core::WallClock& clock) {
  auto now = core::unix_now_ms_since_epoch(clock);
  if (!now) return fail_text("system clock is before the Unix epoch; update health cannot be verified");
  return *now;
}

class Run {
 public:
  Run(const MsiUpdateRequest& r, UpdatePhaseLog* journal, const MsiFacilities& msi, const core::Clocks& clocks,
      bool* intent_published)
      : r_(r), journal_(journal), msi_(msi), clocks_(clocks), intent_published_(intent_published) {}

  Result<MsiUpdateOutcome, std::string> run();

 private:
  void record(std::string_view phase) const {
    if (journal_ != nullptr) journal_->record(phase);
  }
  std::filesystem::path updates() const { return updates_directory(r_.data_directory); }
  std::filesystem::path ready() const { return updates() / kReadinessMarkerName; }

  // The package checks, repeated before the intent and before the launch.
  Status<std::string> check_package(std::string_view changed_text, std::string_view signer_text) const;
  Status<std::string> verified_signature() const;
  Result<MsiUpdateOutcome, std::string> stop_service_and_return(std::string error) const {
    msi_.stop_agent_service();
    return fail(std::move(error));
  }

  const MsiUpdateRequest& r_;
  UpdatePhaseLog* journal_;
  const MsiFacilities& msi_;
  const core::Clocks& clocks_;
  bool* intent_published_;
};

Status<std::string> Run::verified_signature() const {
  auto signer = msi_.verify_target_authenticode(r_.msi, r_.artifact_sha256, r_.signer_thumbprint);
  if (!signer) return fail(std::move(signer).error());
  if (signer->size() != 40 || !equals_ignoring_ascii_case(*signer, r_.signer_thumbprint)) {
    return fail(std::string("MSI signature was invalid or its signer thumbprint did not match the signed manifest"));
  }
  return {};
}

Status<std::string> Run::check_package(std::string_view changed_text, std::string_view signer_text) const {
  if (auto plain = ensure_no_reparse_path(r_.msi); !plain) return plain;
  if (auto protect = protect_path(r_.msi); !protect) return protect;
  auto digest = hash(r_.msi);
  if (!digest || !equals_ignoring_ascii_case(*digest, r_.artifact_sha256)) return fail(std::string(changed_text));
  if (!verified_signature()) return fail(std::string(signer_text));
  return {};
}

Result<MsiUpdateOutcome, std::string> Run::run() {
  record("validate_target");
  if (auto plain = ensure_no_reparse_path(r_.msi); !plain) return fail(std::move(plain).error());
  if (auto protect = protect_path(r_.msi); !protect) return fail(std::move(protect).error());
  record("verify_target_hash");
  auto digest = hash(r_.msi);
  if (!digest) return fail(std::move(digest).error());
  if (digest->size() != 64 || !equals_ignoring_ascii_case(*digest, r_.artifact_sha256)) {
    return fail_text("downloaded MSI SHA-256 does not match the signed update manifest");
  }
  record("verify_target_signature");
  if (auto signed_ok = verified_signature(); !signed_ok) return fail(std::move(signed_ok).error());
  record("inspect_target");
  auto target = msi_.inspect_agent_msi(r_.msi);
  if (!target) return fail(std::move(target).error());
  record("inspect_installed");
  auto product = msi_.installed_agent_product();
  if (!product) return fail(std::move(product).error());
  if (product->version != r_.previous_version || !msi_.agent_service_is_running()) {
    return fail_text("running Agent version does not match the requested MSI update base");
  }
  const auto cache_file = cached_package_file(product->cached_package);
  if (!cache_file) return fail_text("installed MSI cache does not match the registered Agent identity");
  const std::filesystem::path cache = *cache_file;
  if (auto plain = ensure_no_reparse_path(cache); !plain) return fail(std::move(plain).error());
  auto installed = msi_.inspect_agent_msi(cache);
  if (!installed) return fail(std::move(installed).error());
  if (!msi_.same_msi_product_code(installed->product_code, product->product_code) ||
      installed->product_version != product->version) {
    return fail_text("installed MSI cache does not match the registered Agent identity");
  }
  record("validate_pair");
  if (auto pair = msi_.validate_msi_update_pair(*target, *installed, r_.version, r_.previous_version,
                                                r_.force_downgrade);
      !pair) {
    return fail(std::move(pair).error());
  }
  if (!current_agent_health_matches(ready(), r_.previous_version, msi_, *clocks_.wall)) {
    return fail_text("running Agent health marker does not match the installed MSI version");
  }
  record("preserve_recovery");
  const std::filesystem::path identity_path = r_.data_directory / kIdentityRecordName;
  auto identity = pf::query_entry(identity_path);
  if (!identity) return fail_text("could not inspect Agent identity record");
  if (!identity->exists()) return fail_text("Agent identity record is required for a safe MSI update");
  if (identity->is_directory_or_link() || identity->is_name_surrogate() || identity->size > kIdentityRecordMaxBytes) {
    return fail_text("Agent identity record is not a bounded regular file");
  }
  auto identity_digest = hash(identity_path);
  if (!identity_digest) return fail(std::move(identity_digest).error());
  auto boot = windows_boot_identifier();
  if (!boot) return fail(std::move(boot).error());
  auto cache_digest = hash(cache);
  if (!cache_digest) return fail(std::move(cache_digest).error());
  auto cache_signer = msi_.verify_authenticode(cache);
  if (!cache_signer) cache_signer = msi_.verify_untrusted_root_target_authenticode(cache, *cache_digest, r_.signer_thumbprint);
  if (!cache_signer) return fail_text("cached MSI signature is invalid; refusing update");
  auto attempt = random_recovery_attempt_id();
  if (!attempt) return fail(std::move(attempt).error());
  auto copy = msi_.prepare_recovery_msi(cache, updates(), *cache_digest, *attempt, *cache_signer, r_.signer_thumbprint,
                                        *installed);
  if (!copy) return fail(std::move(copy).error());
  const std::string copy_name = copy->path.filename().string();
  if (!pf::is_valid_utf8(copy_name)) return fail_text("preserved recovery MSI name is invalid");
  if (auto cleared = clear_stale_update_health_marker(ready()); !cleared) return fail(std::move(cleared).error());
  if (auto again = check_package("signed target MSI changed before durable install intent",
                                 "signed target MSI signer changed before durable install intent");
      !again) {
    return fail(std::move(again).error());
  }
  auto created_at = unix_epoch_millis(*clocks_.wall);
  if (!created_at) return fail(std::move(created_at).error());
  InstallIntent intent{&r_,         target->contract_version, *boot, copy_name, *cache_digest, *cache_signer,
                       *identity_digest, *created_at};
  auto intent_text = install_intent_text(intent);
  if (!intent_text) return fail(std::move(intent_text).error());
  if (auto published = publish_lifecycle_intent(installer_result_path(r_.data_directory), *intent_text); !published) {
    return fail(std::move(published).error());
  }
  if (intent_published_ != nullptr) *intent_published_ = true;
  record("invoke_msi");
  if (auto again = check_package("signed target MSI changed before Windows Installer launch",
                                 "signed target MSI signer changed before Windows Installer launch");
      !again) {
    return fail(std::move(again).error());
  }
  {
    // The reboot confirmation settles an intent without a receipt under
    // this guard; the installer takes it itself, so it is released first.
    auto guard = msi_.acquire_installer_guard();
    if (!guard) return fail(std::move(guard).error());
    if (auto marked = mark_msi_spawn_attempted(r_.data_directory, r_.job_id); !marked) {
      return fail(std::move(marked).error());
    }
  }
  auto exit_code = msi_.run_msiexec(r_.msi, r_.force_downgrade, [this](std::string_view phase) { record(phase); });
  if (!exit_code) return fail(std::move(exit_code).error());
  const std::uint32_t c = *exit_code;
  const bool reboot = c == 3010;
  // Health written before this moment is not the new service's.
  auto not_before = unix_epoch_millis(*clocks_.wall);
  if (!not_before && !reboot) return stop_service_and_return(std::move(not_before).error());
  record("verify_service");
  if (c != 0 && !reboot) {
    (void)msi_.configure_delayed_start();
    const std::string code = "Windows Installer returned exit code " + std::to_string(static_cast<std::int32_t>(c));
    if (msi_.start_service_and_wait_for_health(ready(), r_.previous_version, *not_before)) return fail(code);
    return stop_service_and_return(code +
                                   "; automatic MSI rollback was withheld because service health could not be "
                                   "proven, and the enrolled identity was preserved");
  }
  record("restore_service");
  std::optional<std::string> health_error;
  if (!not_before) {
    msi_.stop_agent_service();
    health_error = std::move(not_before).error();
  } else if (auto configured = msi_.configure_delayed_start(); !configured) {
    health_error = "could not configure updated service startup: " + configured.error();
    if (!reboot) return stop_service_and_return(*health_error + "; enrolled identity was preserved");
    msi_.stop_agent_service();
  } else if (!msi_.start_service_and_wait_for_health(ready(), r_.version, *not_before)) {
    health_error = "updated service did not report fresh health";
    if (!reboot) {
      return stop_service_and_return(*health_error +
                                     "; automatic MSI rollback was withheld and the enrolled identity was preserved");
    }
    msi_.stop_agent_service();
  }
  cleanup_recovery_msi_after_success(copy->path, c, copy->created);
  MsiUpdateOutcome outcome;
  outcome.msi_contract = target->contract_version;
  outcome.reboot_required = reboot;
  if (reboot) {
    outcome.pre_install_boot_id = intent.pre_install_boot_id;
    outcome.recovery_msi_name = intent.recovery_msi_name;
    outcome.recovery_msi_sha256 = intent.recovery_msi_sha256;
    outcome.recovery_msi_signer = intent.recovery_msi_signer;
    outcome.identity_record_sha256 = intent.identity_record_sha256;
    outcome.post_install_health_error = std::move(health_error);
  }
  return outcome;
}

}  // namespace

Result<std::string, std::string> install_intent_text(const InstallIntent& i) {
  const MsiUpdateRequest& r = *i.request;
  const json::Object record = {
      {"artifact_sha256", r.artifact_sha256},
      {"channel", r.channel},
      {"error", ""},
      {"force_downgrade", r.force_downgrade},
      {"identity_record_sha256", i.identity_record_sha256},
      {"intent_created_at_ms", i.intent_created_at_ms},
      {"job_id", r.job_id},
      {"msi_contract", i.msi_contract},
      {"msiexec_spawn_attempted", false},
      {"pending_report_queued", false},
      {"platform", r.platform},
      {"post_reboot_verified", false},
      {"pre_install_boot_id", i.pre_install_boot_id},
      {"previous_version", r.previous_version},
      {"reboot_required", nullptr},
      {"recovery_msi_name", i.recovery_msi_name},
      {"recovery_msi_sha256", i.recovery_msi_sha256},
      {"recovery_msi_signer", i.recovery_msi_signer},
      {"release_id", r.release_id},
      {"signer_thumbprint", r.signer_thumbprint},
      {"status", "installing"},
      {"version", r.version},
  };
  auto text = lifecycle_record_text(json::Value(record));
  if (!text) return fail_text("could not serialize MSI install intent");
  return std::move(text).value();
}

Result<MsiUpdateOutcome, std::string> perform_msi_update(const MsiUpdateRequest& request, UpdatePhaseLog* journal,
                                                         const MsiFacilities& msi, const core::Clocks& clocks,
                                                         bool* intent_published) {
  return Run(request, journal, msi, clocks, intent_published).run();
}

MsiUpdateRunner host_msi_update_runner() {
  return [](const MsiUpdateRequest& request, UpdatePhaseLog* journal, bool& intent_published) {
    return perform_msi_update(request, journal, host_msi_facilities(), core::system_clocks(), &intent_published);
  };
}

}  // namespace ostrel::provision
