#include "installation.hpp"

#include <iostream>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "identity/heartbeat.hpp"
#include "identity/identity.hpp"
#include "installation_settings.hpp"
#include "local_retirement.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "policy/tray.hpp"
#include "protected_files.hpp"
#include "protected_paths.hpp"
#include "service_command.hpp"
#include "trust/admin_identity.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace reg = platform::registry;
namespace ai = core::admin_identity;

// The stored configuration is a few keys and one signed descriptor.
constexpr std::uint64_t kMaxStoredConfigBytes = 1'048'576;

Result<ProvisioningConfig, std::string> config_failure(std::string_view text) { return fail(std::string(text)); }

using core::encoding::without_trailing_slashes;

std::string api_prefix(const ProvisioningConfig& config) {
  return config.provisioning_version == 2 ? "/api/v2" : "";
}

const json::Value* at_pointer(const json::Value& document, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &document;
  for (std::string_view key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

const std::string* string_at(const json::Value& document, std::initializer_list<std::string_view> keys) {
  const json::Value* at = at_pointer(document, keys);
  return at != nullptr && at->is_string() ? &at->as_string() : nullptr;
}

// An enrolled machine without a fresh claim: the configuration takes the
// stored identity.
Status<std::string> take_over_stored_identity(ProvisioningConfig& config, const json::Value& stored) {
  const std::string* address = string_at(stored, {"server", "address"});
  if (address == nullptr) return fail_text("protected agent configuration has no server identity");
  const std::string* fingerprint = string_at(stored, {"expected_admin_fingerprint"});
  if (fingerprint == nullptr) return fail_text("protected agent configuration has no accepted Admin identity");
  // Both sides without trailing "/": the stored address is the one a run
  // wrote verbatim, so "https://host/" must be able to run again.
  if (without_trailing_slashes(*address) != without_trailing_slashes(config.server.address) ||
      *fingerprint != config.expected_admin_fingerprint) {
    return fail_text(
        "protected agent state belongs to a different server or accepted Admin fingerprint; refusing to overwrite it");
  }
  const std::string* device_id = string_at(stored, {"device", "id"});
  if (device_id == nullptr || device_id->empty()) return fail_text("protected agent configuration has no device identity");
  std::uint8_t version = 1;
  if (const auto n = json::unsigned_member(stored, "provisioning_version")) {
    if (*n != 1 && *n != 2) return fail_text("protected agent configuration uses an unsupported identity version");
    version = static_cast<std::uint8_t>(*n);
  }
  config.provisioning_version = version;
  config.claim_nonce.reset();
  config.device.id = *device_id;
  const std::string* agent_id = string_at(stored, {"device", "agent_id"});
  config.device.agent_id = agent_id != nullptr ? std::optional<std::string>(*agent_id) : std::nullopt;
  return {};
}

Status<std::string> write_service_environment(const std::vector<std::string>& entries) {
  auto key = reg::open_key(reg::local_machine(), pf::utf16::from_utf8_lossy(kServiceKeyPath), 0, reg::kKeySetValue);
  if (!key) return fail("could not open OstrelAgent service configuration (" + std::to_string(reg::code(key.error())) + ")");
  const std::vector<std::uint8_t> bytes = reg::multi_sz_bytes(entries);
  if (auto written = reg::set_value(*key, u"Environment", reg::kRegMultiSz, bytes); !written) {
    return fail("could not write OstrelAgent service configuration (" + std::to_string(reg::code(written.error())) + ")");
  }
  return {};
}

void disable_service() { (void)run_sc({"config", std::string(kAgentServiceName), "start=", "disabled"}); }

// A machine that is not enrolled yet: the files of a first installation, then
// enrollment; a failed enrollment disables the service.
Status<std::string> enroll_first(const ProvisioningConfig& config, const InstallArguments& arguments,
                                 const InstallContext& context) {
  const std::filesystem::path& directory = context.data_directory;
  if (arguments.tray_enabled) {
    if (!core::tray::save_local_enabled(directory, *arguments.tray_enabled)) {
      return fail_text("could not save the protected local tray preference");
    }
  }
  auto stored_text = config_without_enrollment(config);
  if (!stored_text) return fail(std::move(stored_text).error());
  if (auto written = write_protected(directory / kStoredConfigFileName, *stored_text); !written) return written;
  if (arguments.one_time_source) {
    if (auto removed = remove_one_time_source(arguments.source); !removed) return removed;
  }
  auto inventory = context.inventory->collect();
  if (!inventory) return fail_text("could not collect this device's enrollment metadata");
  auto verifier = core::AdminMessageVerifier::create(config.security.admin_signing_key_id,
                                                     config.security.admin_signing_public_key, config.device.id);
  if (!verifier) return fail_text("Admin signing identity is invalid");
  const std::string endpoint = std::string(without_trailing_slashes(config.server.address)) +
                               (config.provisioning_version == 2 ? "/api/v2/agents/heartbeat" : "/agents/heartbeat");
  auto credentials = core::AgentCredentials::open(directory);
  if (!credentials) return fail_text("could not load pending enrollment credentials");
  auto created = context.transport
                     ? core::HeartbeatPublisher::create(endpoint, config.device.id, *credentials, context.transport,
                                                        *context.clock)
                     : core::HeartbeatPublisher::create(endpoint, config.device.id, *credentials);
  if (!created) return fail_text("Agent Gateway endpoint is invalid");
  core::HeartbeatPublisher publisher =
      created->with_e2e_security(config.security.admin_hpke_key_id, config.security.admin_hpke_public_key,
                                 std::move(verifier).value());
  if (config.device.agent_id) {
    auto labelled = publisher.with_agent_id(*config.device.agent_id);
    if (!labelled) return fail_text("Agent ID label is invalid");
    publisher = std::move(labelled).value();
  }
  if (arguments.send_initial_console_policy) {
    publisher = publisher.with_initial_console_policy(
        core::InitialConsolePolicy{1, true, arguments.allow_secure_desktop_input});
  }
  if (auto enrolled = publisher.enroll(*inventory); !enrolled) {
    disable_service();
    return fail("device enrollment failed; the protected pending identity was kept for retry: " +
                enrolled.error().message());
  }
  auto reopened = core::AgentCredentials::open(directory);
  if (!reopened) return fail_text("could not reopen enrolled credentials");
  if (!reopened->clear_enrollment_token()) {
    return fail_text("could not remove the spent enrollment token from protected storage");
  }
  return {};
}

}  // namespace

InstallContext default_install_context() {
  static core::inventory::SystemInventoryCollector collector;
  InstallContext context;
  context.data_directory = pf::default_data_directory();
  context.fetch_admin_identity = default_resolve_context().fetch_admin_identity;
  context.claim = default_claim_context();
  context.clock = core::system_clocks().wall;
  context.inventory = &collector;
  context.warnings = &std::cerr;
  return context;
}

Result<std::vector<std::string>, std::string> service_environment_entries(const ProvisioningConfig& config,
                                                                          bool allow_secure_desktop_input) {
  auto descriptor = json::write(config.security.admin_hpke_descriptor, json::Layout::kCompact, json::KeyOrder::kSorted);
  if (!descriptor) return fail(std::string("could not serialize Admin HPKE descriptor"));
  const std::string origin(without_trailing_slashes(config.server.address));
  const std::string api = api_prefix(config);
  const Security& s = config.security;
  std::vector<std::string> entries = {
      "OSTREL_CONTROL_ENDPOINT=" + origin + api + "/agents/heartbeat",
      "OSTREL_DEVICE_ID=" + config.device.id,
      "OSTREL_ADMIN_SIGNING_KEY_ID=" + s.admin_signing_key_id,
      "OSTREL_ADMIN_SIGNING_PUBLIC_KEY=" + s.admin_signing_public_key,
      "OSTREL_ADMIN_HPKE_KEY_ID=" + s.admin_hpke_key_id,
      "OSTREL_ADMIN_HPKE_PUBLIC_KEY=" + s.admin_hpke_public_key,
      "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64=" + core::encoding::base64_encode(*descriptor),
      "OSTREL_MINIMUM_PROTOCOL_VERSION=2",
      std::string("OSTREL_ALLOW_SECURE_DESKTOP_INPUT=") + (allow_secure_desktop_input ? "1" : "0"),
      "OSTREL_HEARTBEAT_INTERVAL_SECONDS=" + std::to_string(config.defaults.heartbeat_interval_seconds),
      "OSTREL_CAPTURE_BACKEND=" + config.defaults.capture_backend,
      "OSTREL_DATA_DIRECTORY=" + std::string(kInstalledDataDirectoryPath),
      "OSTREL_FRAME_CONTROL_ENDPOINT=" + origin + api,
  };
  if (config.device.agent_id) entries.push_back("OSTREL_AGENT_ID=" + *config.device.agent_id);
  return entries;
}

Result<ProvisioningConfig, std::string> reconcile_enrolled_config(const ProvisioningConfig& config,
                                                                  const json::Value& stored, std::uint64_t now_ms,
                                                                  const AdminIdentityFetch& fetch_admin_identity) {
  if (config.provisioning_version != 2 || !config.device.id.empty() || !config.claim_nonce ||
      !valid_claim_nonce(*config.claim_nonce)) {
    return config_failure("only a fresh blank-ID V2 config can be reconciled to an enrolled identity");
  }
  auto read = read_provisioning_config(stored);
  if (!read) return config_failure("protected agent configuration is invalid");
  const ProvisioningConfig& old = *read;
  if ((old.provisioning_version != 1 && old.provisioning_version != 2) || old.device.id.empty() ||
      old.security.minimum_protocol_version != kMinimumProtocolVersion) {
    return config_failure("protected agent configuration has an unsupported identity");
  }
  if (old.provisioning_version == 2) {
    if (!core::identity::is_canonical_uuid_v4(old.device.id)) {
      return config_failure("protected agent configuration has an invalid UUID identity");
    }
    if (!old.device.agent_id) return config_failure("protected V2 identity has no Agent ID");
    if (!core::identity::validate_agent_id(*old.device.agent_id)) {
      return config_failure("protected V2 identity has an invalid Agent ID");
    }
  } else {
    bool legacy = old.device.id.size() <= 128;
    for (const char c : old.device.id) {
      legacy = legacy && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_');
    }
    if (!legacy) return config_failure("protected agent configuration has an invalid legacy identity");
  }
  if (without_trailing_slashes(old.server.address) != without_trailing_slashes(config.server.address) ||
      old.expected_admin_fingerprint != config.expected_admin_fingerprint) {
    return config_failure("protected agent state belongs to a different server or accepted Admin fingerprint");
  }
  auto stored_fingerprint = ai::signing_fingerprint(old.security.admin_signing_public_key);
  if (!stored_fingerprint) return fail(std::move(stored_fingerprint).error());
  if (auto matched = ai::require_expected_fingerprint(*stored_fingerprint, old.expected_admin_fingerprint); !matched) {
    return fail(std::move(matched).error());
  }
  const Security& fresh = config.security;
  if (fresh.admin_signing_key_id != old.security.admin_signing_key_id ||
      fresh.admin_signing_public_key != old.security.admin_signing_public_key ||
      fresh.minimum_protocol_version != kMinimumProtocolVersion) {
    return config_failure("current Admin signing identity does not match the protected agent trust");
  }
  const ai::PinnedAdminKeys fresh_keys{fresh.admin_signing_key_id, fresh.admin_signing_public_key,
                                       fresh.admin_hpke_key_id, fresh.admin_hpke_public_key,
                                       fresh.admin_hpke_descriptor};
  if (auto checked = ai::validate_admin_security_for_device(fresh_keys, "claim-" + *config.claim_nonce,
                                                            config.expected_admin_fingerprint, now_ms);
      !checked) {
    return fail(std::move(checked).error());
  }
  auto fetched = fetch_admin_identity(without_trailing_slashes(old.server.address), old.device.id,
                                      old.expected_admin_fingerprint);
  if (!fetched) return fail(std::move(fetched).error());
  if (fetched->admin_signing_key_id != old.security.admin_signing_key_id ||
      fetched->admin_signing_public_key != old.security.admin_signing_public_key) {
    return config_failure("refreshed Admin signing identity does not match the protected agent trust");
  }
  if (old.provisioning_version == 2 && fetched->admin_hpke_key_id != old.security.admin_hpke_key_id) {
    return config_failure("refreshed Admin HPKE identity does not match the protected agent trust");
  }
  const ai::PinnedAdminKeys fetched_keys{fetched->admin_signing_key_id, fetched->admin_signing_public_key,
                                         fetched->admin_hpke_key_id, fetched->admin_hpke_public_key,
                                         fetched->admin_hpke_descriptor};
  if (auto checked = ai::validate_admin_security_for_device(fetched_keys, old.device.id,
                                                            old.expected_admin_fingerprint, now_ms);
      !checked) {
    return fail(std::move(checked).error());
  }

  ProvisioningConfig result = config;
  result.server = old.server;
  result.provisioning_version = old.provisioning_version;
  result.claim_nonce.reset();
  result.device = old.device;
  result.expected_admin_fingerprint = old.expected_admin_fingerprint;
  result.security = security_from_identity(std::move(fetched).value());
  return result;
}

Status<std::string> install_config(ProvisioningConfig config, const InstallArguments& arguments,
                                   const InstallContext& context) {
  const std::filesystem::path& directory = context.data_directory;
  // The protected directory and whether this machine is enrolled.
  if (auto created = create_protected_directory(directory, "could not create protected data directory"); !created) {
    return created;
  }
  auto credentials = core::AgentCredentials::open(directory);
  if (!credentials) return fail_text("could not open protected agent credentials");
  const bool enrolled = credentials->has_agent_token();

  // The stored configuration.
  std::optional<json::Value> stored;
  const std::filesystem::path stored_path = directory / kStoredConfigFileName;
  if (auto info = pf::query_entry(stored_path); info && info->exists()) {
    if (auto plain = ensure_no_reparse_path(stored_path); !plain) return plain;
    auto text = pf::read_file_bounded(stored_path, kMaxStoredConfigBytes);
    if (!text) return fail_text("could not read protected agent configuration");
    auto parsed = json::parse_document(*text);
    if (!parsed) return fail_text("protected agent configuration is invalid");
    stored = std::move(parsed).value();
  }
  if (!stored && enrolled) {
    return fail_text("agent credential exists without its protected configuration; refusing to guess its identity");
  }

  if (enrolled) {
    // Keep the installed identity.
    if (config.provisioning_version == 2 && config.device.id.empty()) {
      auto now_ms = core::unix_now_ms_since_epoch(*context.clock);
      if (!now_ms) return fail_text("system clock is invalid");
      auto reconciled = reconcile_enrolled_config(config, *stored, *now_ms, context.fetch_admin_identity);
      if (!reconciled) return fail(std::move(reconciled).error());
      config = std::move(reconciled).value();
    } else if (auto taken = take_over_stored_identity(config, *stored); !taken) {
      return taken;
    }
  } else {
    // The token, and for version 2 the claim.
    if (config.enrollment.token.empty()) return fail_text("a one-time enrollment token is required to finish setup");
    const std::filesystem::path token_file = directory / core::kEnrollmentTokenFileName;
    if (auto written = write_protected(token_file, config.enrollment.token); !written) return written;
    const std::string token = config.enrollment.token;
    if (auto claimed = prepare_enrollment(config, directory, token, context.claim); !claimed) return claimed;
    if (auto written = write_protected(token_file, config.enrollment.token); !written) return written;
  }

  // A stored configuration must name this server, device and Admin.
  if (stored) {
    const std::string* address = string_at(*stored, {"server", "address"});
    const std::string* device_id = string_at(*stored, {"device", "id"});
    const std::string* fingerprint = string_at(*stored, {"expected_admin_fingerprint"});
    if (address == nullptr || device_id == nullptr || fingerprint == nullptr ||
        without_trailing_slashes(*address) != without_trailing_slashes(config.server.address) ||
        *device_id != config.device.id || *fingerprint != config.expected_admin_fingerprint) {
      return fail_text(
          "protected agent state belongs to a different server, device, or accepted Admin fingerprint; refusing to "
          "overwrite it");
    }
  }
  // Version 2: the installed identity record must match the configuration.
  if (config.provisioning_version == 2) {
    if (auto installed = validate_installed_identity(config, directory); !installed) return installed;
  }

  // Enrollment, or the setting the installed service already has.
  bool allow_secure_desktop_input = arguments.allow_secure_desktop_input;
  if (!enrolled) {
    if (auto first = enroll_first(config, arguments, context); !first) return first;
  } else {
    allow_secure_desktop_input = installed_secure_desktop_consent() == SecureDesktopConsent::kAllowed;
    (void)credentials->clear_enrollment_token();
  }

  // Version 2: the identity record becomes active; a fresh claim clears the
  // tombstone of an earlier retirement.
  if (config.provisioning_version == 2) {
    if (auto active = set_installed_identity_state(directory); !active) return active;
    if (!enrolled) {
      if (auto cleared = clear_retired_tombstone_after_fresh_uuid_claim(config, directory); !cleared) return cleared;
    }
  }

  // The service's configuration, then the service.
  auto entries = service_environment_entries(config, allow_secure_desktop_input);
  if (!entries) return fail(std::move(entries).error());
  if (auto written = write_service_environment(*entries); !written) return written;
  if (auto configured = run_sc({"config", std::string(kAgentServiceName), "start=", "delayed-auto"}); !configured) {
    return configured;
  }
  if (auto started = start_agent_service(); !started) {
    disable_service();
    return started;
  }

  // A provisioning file that is not a one-time source is removed now.
  if (!arguments.one_time_source) remove_source_best_effort(arguments.source, *context.warnings);
  return {};
}

}  // namespace ostrel::provision
