#include "reboot_confirmation.hpp"

#include <array>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "installed_product.hpp"
#include "installer_result.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_info.hpp"
#include "protected_paths.hpp"
#include "trust/digest.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace json = core::json;
using core::encoding::equals_ignoring_ascii_case;

constexpr std::string_view kMismatchText = "pending MSI result does not match the requested job";
constexpr std::string_view kPreviousVerifiedError =
    "this job never attempted to launch Windows Installer; previous Agent identity, recovery MSI, installer "
    "quiescence and fresh service health were verified";

// "recovery-" + the copy's digest as recorded (same case) + "-" + 32 hex
// digits + ".msi": 110 characters.
bool recovery_name_matches(std::string_view name, std::string_view digest) {
  constexpr std::string_view kPrefix = "recovery-";
  constexpr std::string_view kSuffix = ".msi";
  if (name.size() != 110 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (name.substr(kPrefix.size(), 64) != digest || name[kPrefix.size() + 64] != '-') return false;
  if (!core::encoding::is_hex_text(name.substr(kPrefix.size() + 65, 32), 32)) return false;
  return name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool regular_within(const pf::EntryInfo& info, std::uint64_t max_bytes) {
  return info.kind == pf::EntryKind::kRegularFile && !info.is_name_surrogate() && info.size <= max_bytes;
}

// The pinned-file digest: reparse check, open, 64 KiB blocks.
Result<std::string, std::string> pinned_digest(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return fail(std::move(plain).error());
  auto file = pf::open_for_read(path);
  if (!file) return fail_text("could not open pinned MSI");
  auto digest = core::sha256_open_file_hex(*file);
  if (!digest) return fail_text("could not hash pinned MSI");
  return std::move(digest).value();
}

// Texts for one bounded read of a file the command decides on.
struct ReadTexts {
  std::string_view unavailable;
  std::string_view not_bounded;
  std::string_view read_failed;
  std::string_view invalid;
};

// Reparse check (its text unchanged), metadata, bound, read, JSON.
Result<std::pair<std::string, json::Value>, std::string> read_decision_file(const std::filesystem::path& path,
                                                                           const ReadTexts& texts) {
  using R = std::pair<std::string, json::Value>;
  if (auto plain = ensure_no_reparse_path(path); !plain) return fail(std::move(plain).error());
  auto info = pf::query_entry(path);
  if (!info || !info->exists()) return fail_text(texts.unavailable);
  if (!regular_within(*info, kUpdateDecisionFileMaxBytes)) return fail_text(texts.not_bounded);
  auto bytes = pf::read_file_bounded(path, kUpdateDecisionFileMaxBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case pf::IoErrorKind::kNotFound: return fail_text(texts.unavailable);
      case pf::IoErrorKind::kTooLarge:
      case pf::IoErrorKind::kIsDirectory:
      case pf::IoErrorKind::kNotRegularFile:
      case pf::IoErrorKind::kReparsePoint: return fail_text(texts.not_bounded);
      default: return fail_text(texts.read_failed);
    }
  }
  auto value = json::parse(*bytes);
  if (!value) return fail_text(texts.invalid);
  return R(std::move(bytes).value(), std::move(value).value());
}

using json::string_member;

InstalledSnapshot snapshot_of(const InstalledAgentProduct& product, std::string cached_package_sha256) {
  return InstalledSnapshot{product.product_code, product.version, product.cached_package,
                           std::move(cached_package_sha256)};
}

class Confirmation {
 public:
  Confirmation(std::string_view job_id, const RebootConfirmationContext& context)
      : job_id_(job_id), c_(context), msi_(context.msi) {}

  Result<RebootConfirmation, std::string> run();

 private:
  std::filesystem::path updates() const { return updates_directory(c_.data_directory); }
  std::filesystem::path result_path() const { return installer_result_path(c_.data_directory); }
  std::filesystem::path marker_path() const { return updates() / kReadinessMarkerName; }
  std::filesystem::path identity_path() const { return c_.data_directory / kIdentityRecordName; }

  bool same_upgrade_code(std::string_view code) const {
    return code.size() == 38 && equals_ignoring_ascii_case(code, msi_.agent_upgrade_code);
  }
  bool names_expected_product(std::string_view version, std::string_view product_code) const {
    const auto expected = msi_.expected_agent_msi_product_code(version);
    return expected && msi_.same_msi_product_code(*expected, product_code);
  }
  bool identity_digest_unchanged() const {
    auto digest = pinned_digest(identity_path());
    return digest && equals_ignoring_ascii_case(*digest, pending_.identity_record_sha256);
  }
  // The readiness marker read again under the guard, and the service's health.
  Status<std::string> locked_health(std::string_view version, const std::string& boot_id, const ReadTexts& texts,
                                    std::string_view mismatch) const;
  Result<RebootConfirmation, std::string> verify_target();
  Result<RebootConfirmation, std::string> confirm_previous();

  std::string job_id_;
  const RebootConfirmationContext& c_;
  const MsiFacilities& msi_;
  std::string result_bytes_;
  json::Value result_;
  PendingResult pending_;
  std::string boot_id_;
  InstalledAgentProduct snapshot_;
};

Result<RebootConfirmation, std::string> Confirmation::run() {
  // The pending result, read and checked.
  auto read = read_decision_file(result_path(), {"pending MSI result is unavailable",
                                                 "pending MSI result is not a bounded regular file",
                                                 "could not read pending MSI result", "pending MSI result is invalid"});
  if (!read) return fail(std::move(read).error());
  result_bytes_ = std::move(read->first);
  result_ = std::move(read->second);
  auto pending = read_pending_result(result_bytes_, job_id_);
  if (!pending) return fail(std::move(pending).error());
  pending_ = std::move(pending).value();

  // Whether Windows has booted since the launch decides what can be confirmed.
  auto boot = windows_boot_identifier();
  if (!boot) return fail(std::move(boot).error());
  boot_id_ = std::move(boot).value();
  const bool changed = boot_identifier_changed(pending_.pre_install_boot_id, boot_id_);
  switch (msi_reconcile_action(pending_.status, changed)) {
    case ReconcileAction::kUnsupported: return fail_text(kMismatchText);
    case ReconcileAction::kWait:
      if (pending_.status != "installing" || pending_.msiexec_spawn_attempted) return RebootConfirmation::kPending;
      break;
    case ReconcileAction::kReconcile: break;
  }

  // The identity record is the one pinned before the install.
  if (auto plain = ensure_no_reparse_path(identity_path()); !plain) return fail(std::move(plain).error());
  auto identity = pf::query_entry(identity_path());
  if (!identity || !identity->exists()) return fail_text("post-reboot Agent identity record is unavailable");
  if (!regular_within(*identity, kIdentityRecordMaxBytes) || !identity_digest_unchanged()) {
    return fail_text("post-reboot Agent identity record differs from pre-update identity");
  }

  // What Windows Installer has registered now.
  auto product = msi_.installed_agent_product();
  if (!product) return fail(std::move(product).error());
  snapshot_ = std::move(product).value();

  // The pinned recovery copy: digest and signer.
  const std::filesystem::path copy = updates() / pending_.recovery_msi_name;
  {
    auto digest = pinned_digest(copy);
    bool intact = digest && equals_ignoring_ascii_case(*digest, pending_.recovery_msi_sha256);
    if (intact) {
      auto signer = msi_.verify_recovery_authenticode(copy, pending_.recovery_msi_signer, pending_.recovery_msi_sha256,
                                                      pending_.signer_thumbprint);
      intact = signer && signer->size() == 40 && equals_ignoring_ascii_case(*signer, pending_.recovery_msi_signer);
    }
    if (!intact) return fail_text("pinned recovery MSI is missing or changed");
  }

  // The recovery copy is the previous Agent's package.
  auto recovery = msi_.inspect_agent_msi(copy);
  if (!recovery) return fail(std::move(recovery).error());
  if (recovery->product_version != pending_.previous_version ||
      !names_expected_product(pending_.previous_version, recovery->product_code) ||
      !same_upgrade_code(recovery->upgrade_code) ||
      (pending_.force_downgrade && (pending_.msi_contract != 2 || recovery->contract_version != 2))) {
    return fail_text("pinned recovery MSI identity does not match previous Agent");
  }

  // The readiness marker is there and readable.
  if (auto marker = read_decision_file(marker_path(), {"post-reboot Agent readiness marker is unavailable",
                                                       "post-reboot Agent readiness marker is not a bounded regular file",
                                                       "post-reboot Agent readiness marker is unavailable",
                                                       "post-reboot Agent readiness marker is invalid"});
      !marker) {
    return fail(std::move(marker).error());
  }

  // The target is registered: verify it; else the previous version was kept.
  if (snapshot_.version == pending_.version && names_expected_product(pending_.version, snapshot_.product_code)) {
    return verify_target();
  }
  return confirm_previous();
}

Status<std::string> Confirmation::locked_health(std::string_view version, const std::string& boot_id,
                                                const ReadTexts& texts, std::string_view mismatch) const {
  auto read = read_decision_file(marker_path(), texts);
  if (!read) return fail(std::move(read).error());
  const auto marker = parse_readiness_marker(read->first);
  if (!marker || marker->version != version || marker->boot_id != boot_id || !msi_.agent_service_is_running() ||
      !current_agent_health_matches(marker_path(), version, msi_, *c_.clock)) {
    return fail(std::string(mismatch));
  }
  return {};
}

// The pinned target is installed.
Result<RebootConfirmation, std::string> Confirmation::verify_target() {
  // A registered target counts only for a job that launched the installer.
  if (pending_.status == "installing" && !pending_.msiexec_spawn_attempted) {
    return fail_text(
        "target Agent is registered but this job has no MSI launch receipt; refusing to attribute another installer "
        "to this job");
  }
  // The installer guard is held until this function returns, on every path.
  auto guard = msi_.acquire_installer_guard();
  if (!guard) return fail(std::move(guard).error());
  if (auto quiet = msi_.ensure_no_windows_installer_execution(); !quiet) return fail(std::move(quiet).error());

  // Under the guard: the registration, its cached package and digest unchanged.
  auto locked = msi_.installed_agent_product();
  std::optional<std::filesystem::path> cache_file;
  std::optional<std::string> cache_digest;
  if (locked) cache_file = cached_package_file(locked->cached_package);
  if (cache_file) {
    if (auto digest = pinned_digest(*cache_file)) cache_digest = std::move(digest).value();
  }
  const auto expected_code = msi_.expected_agent_msi_product_code(pending_.version);
  if (!locked || !cache_digest || !expected_code ||
      !installed_msi_snapshot_matches_under_installer_guard(*expected_code, pending_.version,
                                                            snapshot_.cached_package, pending_.artifact_sha256,
                                                            snapshot_of(*locked, *cache_digest))) {
    return fail_text(
        "locked post-quiescence target registration, LocalPackage path or digest changed; keeping MSI result pending");
  }
  const std::filesystem::path cache = *cache_file;

  // The cached package's signer is the pinned one.
  auto signer = msi_.verify_target_authenticode(cache, pending_.artifact_sha256, pending_.signer_thumbprint);
  if (!signer || signer->size() != 40 || !equals_ignoring_ascii_case(*signer, pending_.signer_thumbprint)) {
    return fail_text("locked target MSI cache signer differs from the pinned artifact");
  }
  // The cached package's identity is the target's.
  auto identity = msi_.inspect_agent_msi(cache);
  if (!identity) return fail(std::move(identity).error());
  if (!msi_.same_msi_product_code(identity->product_code, locked->product_code) ||
      identity->product_version != pending_.version || !same_upgrade_code(identity->upgrade_code) ||
      identity->contract_version != pending_.msi_contract) {
    return fail_text("locked target MSI cache identity failed validation");
  }
  if (!identity_digest_unchanged()) return fail_text("locked Agent identity record changed during target verification");
  // Still the same boot.
  auto boot = windows_boot_identifier();
  if (!boot || !equals_ignoring_ascii_case(*boot, boot_id_)) {
    return fail_text("Windows boot identity changed during target verification");
  }
  // The target service is healthy and its marker names this boot.
  if (auto healthy = locked_health(pending_.version, *boot,
                                   {"locked target Agent readiness marker is unavailable",
                                    "locked target readiness marker is not a bounded regular file",
                                    "could not read locked target readiness marker",
                                    "locked target readiness marker is invalid"},
                                   "locked target Agent health or boot identity changed before VERIFIED");
      !healthy) {
    return fail(std::move(healthy).error());
  }
  // No other installer started meanwhile.
  if (auto quiet = msi_.ensure_no_windows_installer_execution(); !quiet) return fail(std::move(quiet).error());
  return RebootConfirmation::kVerified;
}

// The previous version was kept and the job never launched Windows
// Installer.
Result<RebootConfirmation, std::string> Confirmation::confirm_previous() {
  // Only a job that never launched the installer can fall back to the previous version.
  if (pending_.status != "installing" || pending_.msiexec_spawn_attempted) {
    return fail_text("installed Agent is neither the pinned target nor a provably unlaunched previous version");
  }
  // The installer guard is held until this function returns, on every path.
  auto guard = msi_.acquire_installer_guard();
  if (!guard) return fail(std::move(guard).error());
  if (auto quiet = msi_.ensure_no_windows_installer_execution(); !quiet) return fail(std::move(quiet).error());
  const auto expected_code = msi_.expected_agent_msi_product_code(pending_.previous_version);
  if (!expected_code) return fail_text("previous Agent product code is unsupported");
  // Under the guard: the registration, its cached package and digest unchanged.
  auto locked = msi_.installed_agent_product();
  std::optional<std::filesystem::path> cache_file;
  std::optional<std::string> cache_digest;
  if (locked) cache_file = cached_package_file(locked->cached_package);
  if (cache_file) {
    if (auto digest = pinned_digest(*cache_file)) cache_digest = std::move(digest).value();
  }
  if (!locked || !cache_digest ||
      !installed_msi_snapshot_matches_under_installer_guard(*expected_code, pending_.previous_version,
                                                            snapshot_.cached_package, pending_.recovery_msi_sha256,
                                                            snapshot_of(*locked, *cache_digest))) {
    return fail_text(
        "locked post-quiescence Agent registration, LocalPackage path or digest changed; retaining MSI recovery gate");
  }
  const std::filesystem::path cache = *cache_file;
  // The cached package's signer is the pinned recovery signer.
  auto signer = msi_.verify_recovery_authenticode(cache, pending_.recovery_msi_signer, pending_.recovery_msi_sha256,
                                                  pending_.signer_thumbprint);
  if (!signer || signer->size() != 40 || !equals_ignoring_ascii_case(*signer, pending_.recovery_msi_signer)) {
    return fail_text("locked previous MSI cache signer differs from the pinned recovery package");
  }
  // The cached package's identity is the previous Agent's.
  auto identity = msi_.inspect_agent_msi(cache);
  if (!identity) return fail(std::move(identity).error());
  if (!msi_.same_msi_product_code(identity->product_code, locked->product_code) ||
      identity->product_version != pending_.previous_version || !same_upgrade_code(identity->upgrade_code)) {
    return fail_text("locked registered previous MSI package identity failed validation");
  }
  if (!identity_digest_unchanged()) return fail_text("locked Agent identity record changed during MSI recovery");
  // Still the same boot.
  auto boot = windows_boot_identifier();
  if (!boot || !equals_ignoring_ascii_case(*boot, boot_id_)) {
    return fail_text("Windows boot identity changed during previous-version reconciliation");
  }
  // The previous service is healthy and its marker names this boot.
  if (auto healthy = locked_health(pending_.previous_version, *boot,
                                   {"locked Agent readiness marker is unavailable",
                                    "locked Agent readiness marker is not a bounded regular file",
                                    "could not read locked Agent readiness marker",
                                    "locked Agent readiness marker is invalid"},
                                   "locked previous Agent service health or boot identity changed before failure commit");
      !healthy) {
    return fail(std::move(healthy).error());
  }
  // No other installer started meanwhile.
  if (auto quiet = msi_.ensure_no_windows_installer_execution(); !quiet) return fail(std::move(quiet).error());

  // The record is read again under the guard: a launch receipt (or any
  // other write) since the first read means the job may have launched after
  // all, so nothing is committed over it.
  auto again = pf::read_file_bounded(result_path(), kUpdateDecisionFileMaxBytes);
  if (!again || *again != result_bytes_) {
    return fail_text("pending MSI result changed during previous-version reconciliation; leaving it unchanged");
  }
  json::Object& record = result_.as_object();
  json::set_member(record, "status", "failed");
  json::set_member(record, "reboot_required", false);
  json::set_member(record, "error", kPreviousVerifiedError);
  json::set_member(record, "recovery_outcome", "previous_version_verified_no_msi_launch");
  json::set_member(record, "recovery_boot_id", *boot);
  json::set_member(record, "installer_quiescence_verified", true);
  auto text = lifecycle_record_text(result_);
  if (!text) return fail_text("could not serialize verified previous-version result");
  if (auto stored = atomic_write_lifecycle_result(result_path(), *text); !stored) return fail(std::move(stored).error());
  return RebootConfirmation::kFailedPrevious;
}

}  // namespace

Result<PendingResult, std::string> read_pending_result(std::string_view bytes, std::string_view job_id) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return fail_text("pending MSI result is invalid");
  const json::Value& r = *parsed;
  PendingResult p;

  // The status and whether a reboot is required agree.
  const std::string* status = string_member(r, "status");
  if (status == nullptr) return fail_text("pending MSI result omitted status");
  p.status = *status;
  const json::Value* reboot = r.find("reboot_required");
  const bool installing = p.status == "installing" && (reboot == nullptr || !reboot->is_bool());
  const bool reboot_pending =
      p.status == "reboot_pending" && reboot != nullptr && reboot->is_bool() && reboot->as_bool();
  if (!installing && !reboot_pending) return fail_text(kMismatchText);

  // This job's result, and whether msiexec was started.
  const std::string* job = string_member(r, "job_id");
  const json::Value* spawned = r.find("msiexec_spawn_attempted");
  if (job == nullptr || *job != job_id || spawned == nullptr || !spawned->is_bool() ||
      (reboot_pending && !spawned->as_bool())) {
    return fail_text(kMismatchText);
  }
  p.msiexec_spawn_attempted = spawned->as_bool();

  // The target version, the contract and the pins.
  const auto text = [&](std::string_view key, std::string& out) {
    const std::string* v = string_member(r, key);
    if (v == nullptr) return false;
    out = *v;
    return true;
  };
  if (!text("version", p.version)) return fail_text("pending MSI result omitted target version");
  if (auto contract = json::unsigned_member(r, "msi_contract")) p.msi_contract = *contract;
  struct Pin {
    std::string_view key;
    std::string_view missing;
    std::string* out;
  };
  const std::array<Pin, 8> pins = {{
      {"artifact_sha256", "pending MSI result omitted target digest", &p.artifact_sha256},
      {"signer_thumbprint", "pending MSI result omitted target signer", &p.signer_thumbprint},
      {"previous_version", "pending MSI result omitted previous version", &p.previous_version},
      {"pre_install_boot_id", "pending MSI result omitted prior boot id", &p.pre_install_boot_id},
      {"recovery_msi_name", "pending MSI result omitted recovery MSI", &p.recovery_msi_name},
      {"recovery_msi_sha256", "pending MSI result omitted recovery digest", &p.recovery_msi_sha256},
      {"recovery_msi_signer", "pending MSI result omitted recovery signer", &p.recovery_msi_signer},
      {"identity_record_sha256", "pending MSI result omitted identity digest", &p.identity_record_sha256},
  }};
  for (const Pin& pin : pins) {
    if (!text(pin.key, *pin.out)) return fail_text(pin.missing);
  }
  if (const json::Value* force = r.find("force_downgrade"); force != nullptr && force->is_bool()) {
    p.force_downgrade = force->as_bool();
  }

  // The pins' forms.
  if (!core::encoding::is_hex_text(p.artifact_sha256, 64) || !core::encoding::is_hex_text(p.recovery_msi_sha256, 64) ||
      !core::encoding::is_hex_text(p.identity_record_sha256, 64) || !core::encoding::is_hex_text(p.signer_thumbprint, 40) ||
      !core::encoding::is_hex_text(p.recovery_msi_signer, 40) || p.pre_install_boot_id.empty() ||
      !recovery_name_matches(p.recovery_msi_name, p.recovery_msi_sha256)) {
    return fail_text("pending MSI result pins are malformed");
  }
  return p;
}

std::optional<ReadinessMarker> parse_readiness_marker(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ReadinessMarker m;
  if (const std::string* v = string_member(*parsed, "version")) m.version = *v;
  if (const std::string* v = string_member(*parsed, "boot_id")) m.boot_id = *v;
  if (auto at = json::unsigned_member(*parsed, "heartbeat_at_ms")) m.heartbeat_at_ms = *at;
  return m;
}

Result<std::string, std::string> windows_boot_identifier() {
  const auto guid = pf::boot_id();
  bool zero = true;
  if (guid) {
    for (std::uint8_t b : *guid) zero = zero && b == 0;
  }
  if (!guid || zero) return fail_text("could not obtain a valid Windows boot identifier");
  return pf::guid_text(*guid);
}

bool boot_identifier_changed(std::string_view prior, std::string_view current) {
  if (current.empty()) return false;
  if (prior.size() != current.size()) return true;
  return !equals_ignoring_ascii_case(prior, current);
}

ReconcileAction msi_reconcile_action(std::string_view status, bool boot_changed) {
  if (status != "installing" && status != "reboot_pending") return ReconcileAction::kUnsupported;
  return boot_changed ? ReconcileAction::kReconcile : ReconcileAction::kWait;
}

bool current_agent_health_matches(const std::filesystem::path& marker, std::string_view version,
                                  const MsiFacilities& msi, const core::WallClock& clock) {
  if (!ensure_no_reparse_path(marker)) return false;
  auto bytes = pf::read_file_bounded(marker, kUpdateDecisionFileMaxBytes);
  if (!bytes) return false;
  const auto parsed = parse_readiness_marker(*bytes);
  if (!parsed || !parsed->heartbeat_at_ms || parsed->version != version) return false;
  const auto now = core::unix_now_ms_since_epoch(clock);
  if (!now || *now < *parsed->heartbeat_at_ms || *now - *parsed->heartbeat_at_ms > kHealthFreshnessMs) return false;
  return msi.agent_service_is_running();
}

Result<std::string, std::string> random_recovery_attempt_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!pf::try_fill_random(bytes)) return fail_text("could not generate recovery MSI attempt identity");
  return core::encoding::hex_lower(bytes);
}

Status<std::string> clear_stale_update_health_marker(const std::filesystem::path& marker) {
  auto removed = pf::remove_file(marker);
  if (!removed && removed.error().kind != pf::IoErrorKind::kNotFound) {
    return fail(std::string("could not clear stale update health marker"));
  }
  return {};
}

void cleanup_recovery_msi_after_success(const std::filesystem::path& copy, std::uint32_t exit_code, bool created) {
  if (exit_code == 0 && created) (void)pf::remove_file(copy);
}

RebootConfirmationContext default_reboot_confirmation_context() {
  RebootConfirmationContext c;
  c.data_directory = pf::default_data_directory();
  c.msi = host_msi_facilities();
  c.clock = core::system_clocks().wall;
  return c;
}

Result<RebootConfirmation, std::string> confirm_rebooted_msi_update(std::string_view job_id,
                                                                    const RebootConfirmationContext& context) {
  return Confirmation(job_id, context).run();
}

}  // namespace ostrel::provision
