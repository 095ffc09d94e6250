#include "provisioning_config.hpp"

#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "identity/identity.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/ascii.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/enrollment_token.hpp"
#include "trust/secure_protocol.hpp"

#ifndef OSTREL_PROVISIONING_ADMIN_SIGNING_KEY
#error "OSTREL_PROVISIONING_ADMIN_SIGNING_KEY must name the build-pinned Admin signing key"
#endif

namespace ostrel::provision {
namespace {

namespace ai = core::admin_identity;

constexpr ai::DescriptorCheckTexts kSignedDescriptorTexts{
    "pinned Admin signing key is invalid",
    "signed Admin HPKE descriptor is invalid",
    "Admin HPKE descriptor signature is invalid",
    "Admin HPKE descriptor does not match the pinned keys",
};

bool signed_device_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The signed file's own rules; a present agent label is replaced by its
// normalised form.
bool passes_signed_rules(ProvisioningConfig& config) {
  constexpr std::string_view kScheme = "https://";
  const std::string_view address = config.server.address;
  if (address.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view rest = address.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return false;
  if (config.provisioning_version != 1) return false;
  if (authority.find('@') != std::string_view::npos) return false;
  if (address.find_first_of("#?") != std::string_view::npos) return false;
  const std::string& id = config.device.id;
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (!signed_device_id_character(c)) return false;
  }
  const Defaults& d = config.defaults;
  if (d.heartbeat_interval_seconds < 5 || d.heartbeat_interval_seconds > 300) return false;
  if (d.capture_backend != "gdi" && d.capture_backend != "auto" && d.capture_backend != "dxgi") return false;
  if (d.media_transport != "webrtc_only" || d.frame_relay_enabled) return false;
  if (config.security.minimum_protocol_version != kMinimumProtocolVersion) return false;
  if (!core::valid_enrollment_token(config.enrollment.token)) return false;
  if (config.device.agent_id) {
    auto normalised = core::identity::validate_agent_id(*config.device.agent_id);
    if (!normalised) return false;
    config.device.agent_id = std::move(normalised).value();
  }
  return true;
}

bool is_upper_hex_fingerprint(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), platform::is_upper_hex_digit);
}

Result<ProvisioningConfig, std::string> resolve_signed(std::string_view document, const ResolveContext& context) {
  auto wrapper = parse_signed_provisioning_config_text(document);
  if (!wrapper) return fail_text("signed provisioning JSON is invalid or has unsupported fields");

  const auto pinned = core::encoding::base64url_decode(context.pinned_admin_signing_key);
  if (!pinned || pinned->size() != 32) return fail_text("embedded Admin signing key is invalid");
  if (core::admin_signing_key_id(context.pinned_admin_signing_key) != wrapper->signature.key_id) {
    return fail_text("provisioning config signer does not match the MSI-pinned Admin key");
  }
  const auto signature = core::encoding::base64url_decode(wrapper->signature.signature_b64);
  if (!signature) return fail_text("provisioning config signature is invalid");
  auto canonical = canonical_payload(wrapper->payload);
  if (!canonical) return fail_text("provisioning config could not be canonicalized");
  std::string message(kProvisioningSignaturePrefix);
  message += *canonical;
  if (!core::verify_ed25519_signature(*pinned, message, *signature)) {
    return fail_text("provisioning config signature is invalid");
  }

  auto read = read_provisioning_config(wrapper->payload);
  if (!read) return fail_text("provisioning JSON is invalid or has unsupported fields");
  ProvisioningConfig config = std::move(read).value();
  auto fingerprint = ai::signing_fingerprint(config.security.admin_signing_public_key);
  if (!fingerprint) return fail(std::move(fingerprint).error());
  config.expected_admin_fingerprint = std::move(fingerprint).value();

  if (!passes_signed_rules(config)) return fail_text(kSettingsInvalidText);
  // The rest of the system holds a signed configuration to the same rules as
  // a plain one (device id alphabet, an origin without a path).
  if (auto common = validate_common_settings(config.server.address, config.device, config.enrollment.token,
                                             config.defaults, config.provisioning_version, config.claim_nonce);
      !common) {
    return fail(std::move(common).error());
  }

  const Security& s = config.security;
  const ai::PinnedAdminKeys keys{s.admin_signing_key_id, s.admin_signing_public_key, s.admin_hpke_key_id,
                                 s.admin_hpke_public_key, s.admin_hpke_descriptor};
  const std::uint64_t now_ms = core::unix_ms_saturating(context.clock->now());
  if (auto checked = ai::check_key_descriptor(keys, config.device.id, now_ms, kSignedDescriptorTexts); !checked) {
    return fail(std::move(checked).error());
  }
  return config;
}

Result<ProvisioningConfig, std::string> resolve_plain(std::string_view document, const ResolveContext& context) {
  auto read = parse_bootstrap_config_text(document);
  if (!read) return fail_text("setup JSON is invalid or has unsupported fields");
  BootstrapConfig& plain = read.value();
  if (auto common = validate_common_settings(plain.server.address, plain.device, plain.enrollment.token,
                                             plain.defaults, plain.provisioning_version, plain.claim_nonce);
      !common) {
    return fail(std::move(common).error());
  }
  if (!is_upper_hex_fingerprint(plain.expected_admin_fingerprint)) {
    return fail_text("expected Admin fingerprint must be 64 uppercase hexadecimal characters");
  }
  const std::string label = plain.claim_nonce ? "claim-" + *plain.claim_nonce : plain.device.id;
  auto identity = context.fetch_admin_identity(plain.server.address, label, plain.expected_admin_fingerprint);
  if (!identity) return fail(std::move(identity).error());

  ProvisioningConfig config;
  config.provisioning_version = plain.provisioning_version;
  config.claim_nonce = std::move(plain.claim_nonce);
  config.server = std::move(plain.server);
  config.device = std::move(plain.device);
  config.enrollment = std::move(plain.enrollment);
  config.defaults = std::move(plain.defaults);
  config.expected_admin_fingerprint = std::move(plain.expected_admin_fingerprint);
  config.security = security_from_identity(std::move(identity).value());
  return config;
}

}  // namespace

Security security_from_identity(core::admin_identity::AdminIdentity identity) {
  return Security{std::move(identity.admin_signing_key_id), std::move(identity.admin_signing_public_key),
                  std::move(identity.admin_hpke_key_id),    std::move(identity.admin_hpke_public_key),
                  std::move(identity.admin_hpke_descriptor), kMinimumProtocolVersion};
}

std::string_view build_pinned_admin_signing_key() { return OSTREL_PROVISIONING_ADMIN_SIGNING_KEY; }

Result<std::string, json::Error> canonical_payload(const json::Value& payload) {
  json::Value document = payload;
  json::make_document(document);
  return json::write(document, json::Layout::kCompact, json::KeyOrder::kSorted, json::NumberText::kEcmaScript);
}

ResolveContext default_resolve_context() {
  ResolveContext context;
  context.pinned_admin_signing_key = std::string(build_pinned_admin_signing_key());
  context.fetch_admin_identity = [](std::string_view origin, std::string_view label, std::string_view fingerprint) {
    return ai::fetch_and_validate_admin_identity(origin, label, fingerprint);
  };
  context.clock = core::system_clocks().wall;
  return context;
}

Result<ProvisioningConfig, std::string> resolve_config(std::string_view document) {
  return resolve_config(document, default_resolve_context());
}

Result<ProvisioningConfig, std::string> resolve_config(std::string_view document, const ResolveContext& context) {
  auto parsed = json::parse_document(document);
  if (!parsed) return fail_text("provisioning JSON is invalid");
  const json::Value& top = parsed.value();
  const bool is_signed = top.is_object() && (top.find("payload") != nullptr || top.find("signature") != nullptr);
  return is_signed ? resolve_signed(document, context) : resolve_plain(document, context);
}

}  // namespace ostrel::provision
