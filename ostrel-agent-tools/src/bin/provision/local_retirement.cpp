#include "local_retirement.hpp"

#include <optional>
#include <ostream>
#include <utility>

#include "base/encoding.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "identity/retirement.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/file_system.hpp"
#include "protected_paths.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace identity = core::identity;

using core::encoding::without_trailing_slashes;

// One configuration mirror: nothing when it is not there.
Result<std::optional<ProvisioningConfig>, std::string> read_mirror(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path.parent_path()); !plain) return fail(std::move(plain).error());
  auto info = pf::query_entry(path);
  if (!info) return fail(std::string("could not inspect protected agent config"));
  if (!info->exists()) return std::optional<ProvisioningConfig>();
  if (info->is_name_surrogate() || info->kind != pf::EntryKind::kRegularFile || info->size > kMaxConfigMirrorBytes) {
    return fail(std::string("protected agent config is not a safe regular file"));
  }
  auto text = pf::read_file_bounded(path, kMaxConfigMirrorBytes);
  if (!text) return fail(std::string("could not read protected agent config"));
  auto config = parse_provisioning_config_text(*text);
  if (!config) return fail(std::string("protected agent config is invalid"));
  return std::optional<ProvisioningConfig>(std::move(config).value());
}

bool mirrors_agree(const ProvisioningConfig& a, const ProvisioningConfig& b) {
  return without_trailing_slashes(a.server.address) == without_trailing_slashes(b.server.address) &&
         a.device.id == b.device.id && a.expected_admin_fingerprint == b.expected_admin_fingerprint &&
         a.security.admin_signing_key_id == b.security.admin_signing_key_id &&
         a.security.admin_signing_public_key == b.security.admin_signing_public_key &&
         a.security.admin_hpke_key_id == b.security.admin_hpke_key_id &&
         a.security.admin_hpke_public_key == b.security.admin_hpke_public_key;
}

bool matches_record(const ProvisioningConfig& c, const identity::AgentIdentityRecord& r) {
  return c.device.id == r.wire_device_id() && without_trailing_slashes(c.server.address) == r.server_origin &&
         c.security.admin_signing_key_id == r.admin_signing_key_id &&
         c.expected_admin_fingerprint == r.admin_signing_fingerprint &&
         c.security.admin_hpke_key_id == r.admin_hpke_key_id;
}

}  // namespace

Status<std::string> retire_local_identity(const std::filesystem::path& data_directory, std::ostream& out) {
  core::HttpHeartbeatTransport transport;
  return retire_local_identity(data_directory, out, transport, *core::system_clocks().wall);
}

Status<std::string> retire_local_identity(const std::filesystem::path& data_directory, std::ostream& out,
                                          core::HeartbeatTransport& transport, const core::WallClock& clock) {
  const std::filesystem::path record_path = data_directory / identity::kIdentityRecordFileName;
  if (auto plain = ensure_no_reparse_path(record_path); !plain) return plain;
  auto read = identity::read_identity_record(record_path);
  if (!read) {
    switch (read.error().fault) {
      case identity::IdentityReadFault::kInvalid: return fail_text("protected agent identity is invalid");
      case identity::IdentityReadFault::kValidationFailed:
        return fail_text("protected agent identity failed validation");
      default: return fail_text("could not read protected agent identity");
    }
  }
  const identity::AgentIdentityRecord record = std::move(read).value();

  auto primary = read_mirror(data_directory / "ostrel-agent.json");
  if (!primary) return fail(std::move(primary).error());
  auto secondary = read_mirror(data_directory / "agent.json");
  if (!secondary) return fail(std::move(secondary).error());
  if (!*primary && !*secondary) return fail_text("could not find protected agent config");
  if (*primary && *secondary && !mirrors_agree(**primary, **secondary)) {
    return fail_text("protected agent config mirrors disagree on identity or trust");
  }
  const ProvisioningConfig& config = *primary ? **primary : **secondary;
  if (!matches_record(config, record)) return fail_text("protected config does not match the active installation identity");

  auto credentials = core::AgentCredentials::open(data_directory);
  if (!credentials) return fail_text("could not open protected agent credentials");
  if (!credentials->has_agent_token()) {
    return fail_text("agent credential is unavailable; authenticated retirement cannot be requested");
  }
  const Security& s = config.security;
  credentials->configure_admin_hpke(s.admin_hpke_key_id, s.admin_hpke_public_key);
  auto verifier =
      core::AdminMessageVerifier::create(s.admin_signing_key_id, s.admin_signing_public_key, record.wire_device_id());
  if (!verifier) return fail_text("pinned Admin signing key is invalid");
  credentials->configure_admin_verifier(std::move(verifier).value());

  auto requested = core::request_retirement(*credentials, record.server_origin, record, s.admin_signing_key_id,
                                            s.admin_signing_public_key, s.admin_hpke_key_id,
                                            s.admin_hpke_public_key, "retire", transport, clock);
  if (!requested) return fail("authenticated retirement request failed: " + requested.error().message());
  if (!requested->has_value()) {
    return fail_text("Control reports this identity is still active; no retirement acknowledgement was issued");
  }
  out << kRetirementRequestedLine << "\n";
  return {};
}

Result<bool, std::string> acknowledge_local_retirement(const std::filesystem::path& data_directory) {
  if (auto plain = ensure_no_reparse_path(data_directory); !plain) return fail(std::move(plain).error());
  return core::acknowledge_retirement(data_directory);
}

Result<bool, std::string> acknowledge_local_retirement(const std::filesystem::path& data_directory,
                                                       const core::RetirementAckPost& post,
                                                       const core::WallClock& clock) {
  if (auto plain = ensure_no_reparse_path(data_directory); !plain) return fail(std::move(plain).error());
  return core::acknowledge_retirement(data_directory, post, clock);
}

Status<std::string> clear_retired_tombstone_after_fresh_uuid_claim(const ProvisioningConfig& config,
                                                                   const std::filesystem::path& data_directory) {
  if (config.provisioning_version != 2 || !identity::is_canonical_uuid_v4(config.device.id)) {
    return fail_text("only an activated UUID identity can replace a retired installation");
  }
  if (auto installed = validate_installed_identity(config, data_directory); !installed) return installed;
  const std::filesystem::path path = data_directory / identity::kTombstoneFileName;
  if (auto plain = ensure_no_reparse_path(data_directory); !plain) return plain;
  auto info = pf::query_entry(path);
  if (!info) return fail_text("could not inspect prior retirement tombstone");
  if (!info->exists()) return {};
  if (info->is_directory_or_link() || info->is_name_surrogate()) return fail_text("prior retirement tombstone is unsafe");
  if (!pf::remove_file(path)) return fail_text("could not clear prior retirement tombstone");
  return {};
}

}  // namespace ostrel::provision
