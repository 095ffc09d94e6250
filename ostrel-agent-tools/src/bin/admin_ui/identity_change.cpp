#include "admin_ui/identity_change.hpp"

#include <array>
#include <utility>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/service_changes.hpp"
#include "admin_ui/service_environment.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/window.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/admin_identity.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::admin_ui {

namespace json = core::json;
namespace ai = core::admin_identity;

namespace {

constexpr std::string_view kConfigFileName = "ostrel-agent.json";
constexpr std::string_view kIdentityRecordFileName = "device-identity.json";
// Far above any configuration the installation writes.
constexpr std::uint64_t kMaxConfigBytes = 1u << 20;

bool is_scheme_char(char c) {
  return platform::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// The URL rules' forbidden host code points, and controls.
bool forbidden_in_host(char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F || kForbidden.find(c) != std::string_view::npos;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Whether the URL rules can read the text at all (tabs and line breaks are
// dropped first, as they do).
bool parses_as_url(std::string_view typed) {
  std::string text;
  for (char c : typed) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  if (text.empty() || !platform::is_ascii_letter(text[0])) return false;
  std::size_t colon = 1;
  while (colon < text.size() && is_scheme_char(text[colon])) ++colon;
  if (colon >= text.size() || text[colon] != ':') return false;
  const std::string scheme = platform::ascii_lowercase(std::string_view(text).substr(0, colon));
  if (!special_scheme(scheme)) return true;  // a non-special URL takes almost anything

  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!platform::is_hex_digit(c) && c != ':' && c != '.') return false;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    port = after.empty() ? after : after.substr(1);
    host = host.substr(0, close + 1);
  } else {
    const std::size_t at = host.find(':');
    if (at != std::string_view::npos) {
      port = host.substr(at + 1);
      host = host.substr(0, at);
    }
    if (host.empty()) return false;
    for (char c : host) {
      if (forbidden_in_host(c)) return false;
    }
  }
  if (!port.empty()) {
    std::uint64_t value = 0;
    for (char c : port) {
      if (!platform::is_ascii_digit(c)) return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return false;
    }
  }
  return true;
}

// The configuration with the new Gateway and Admin keys: every other member
// kept, every object's members in ascending key order.
Result<std::string, std::string> rewritten_config(std::string_view bytes, const std::string& url,
                                                  const ai::AdminIdentity& bundle) {
  auto parsed = json::parse_document(bytes);
  if (!parsed || !parsed->is_object()) return fail_text("Active configuration is invalid.");
  json::Value document = std::move(parsed).value();
  json::Object& top = document.as_object();
  for (std::string_view section : {"server", "security"}) {
    const json::Value* existing = document.find(section);
    if (existing == nullptr) {
      json::set_member(top, section, json::Value(json::Object{}));
    } else if (!existing->is_object()) {
      return fail_text("Active configuration is invalid.");
    }
  }
  json::set_member(document.find("server")->as_object(), "address", json::Value(url));
  json::Object& security = document.find("security")->as_object();
  json::set_member(security, "admin_signing_key_id", json::Value(bundle.admin_signing_key_id));
  json::set_member(security, "admin_signing_public_key", json::Value(bundle.admin_signing_public_key));
  json::set_member(security, "admin_hpke_key_id", json::Value(bundle.admin_hpke_key_id));
  json::set_member(security, "admin_hpke_public_key", json::Value(bundle.admin_hpke_public_key));
  json::set_member(security, "admin_hpke_descriptor", bundle.admin_hpke_descriptor);
  json::make_document(document);
  auto text = json::write_pretty(document);
  if (!text) return fail_text("Could not serialize configuration.");
  return std::move(text).value();
}

// A version-2 service accepts its configuration only while the identity
// record names the same origin and Admin keys.
Status<std::string> check_bound_identity(const std::filesystem::path& directory, const std::string& url,
                                         const ai::AdminIdentity& bundle, std::string_view offered_fingerprint) {
  auto record = core::identity::read_identity_record(directory / kIdentityRecordFileName);
  if (!record) return fail_text(kIdentityRecordUnreadable);
  if (record->server_origin != url || record->admin_signing_key_id != bundle.admin_signing_key_id ||
      record->admin_signing_fingerprint != offered_fingerprint ||
      record->admin_hpke_key_id != bundle.admin_hpke_key_id) {
    return fail_text(kBoundInstallation);
  }
  return {};
}

std::string confirmation_text(const std::string& url, const ai::AdminIdentity& bundle, const std::string& offered,
                              bool changed) {
  return "Accept the Admin identity and connect the device to " + url + "?\n\nAdmin key ID: " +
         bundle.admin_signing_key_id + "\nSHA-256 fingerprint: " + offered + "\nHPKE key ID: " +
         bundle.admin_hpke_key_id +
         (changed ? "\n\nWARNING: This is a different signing key. Compare its fingerprint with an independent "
                    "trusted source before continuing."
                  : "") +
         "\n\nIf this is a different Admin deployment, it may not recognize the current device credential. The GUI "
         "will wait for a successful heartbeat and restore the old configuration if the new server does not accept "
         "this device.";
}

}  // namespace

Result<std::string, std::string_view> parse_gateway_url(std::string_view typed) {
  const std::string text = std::string(core::encoding::without_trailing_slashes(platform::trim_unicode_white_space(typed)));
  if (!parses_as_url(text)) return fail(kUrlUnparsable);
  if (!core::gateway_policy::valid_public_origin(text)) return fail(kUrlNotOrigin);
  return text;
}

std::string signing_key_id(std::span<const std::uint8_t> key) {
  return core::admin_signing_key_id(core::encoding::base64url_encode(key)).value_or(std::string());
}

std::string normalize_fingerprint(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (platform::is_hex_digit(c)) out.push_back(platform::ascii_upper(c));
  }
  return out;
}

bool identity_confirmation_satisfied(bool key_changed, std::string_view offered_fingerprint, std::string_view typed) {
  const std::string normalized = normalize_fingerprint(typed);
  if (!key_changed && normalized.empty()) return true;
  return normalized == offered_fingerprint;
}

Status<std::string> apply_url(std::string_view url_text, std::string_view typed_fingerprint) {
  return apply_url(url_text, typed_fingerprint,
                   [](std::string_view text) { return confirm(text) == platform::window::kIdYes; },
                   core::system_clocks());
}

Status<std::string> apply_url(std::string_view url_text, std::string_view typed_fingerprint, const ConfirmQuestion& ask,
                              const core::Clocks& clocks) {
  auto parsed = parse_gateway_url(url_text);
  if (!parsed) return fail_text(parsed.error());
  const std::string url = std::move(parsed).value();

  const auto ui = stored_ui_state();
  if (!ui) return fail_text("configuration is unavailable");
  const std::string control_endpoint = url + ui->api_route + "/agents/heartbeat";

  if (!gateway_is_reachable(url)) {
    return fail_text("The URL must point to a reachable Ostrel Agent Gateway, not the Admin web interface.");
  }

  auto previous = read_environment();
  if (!previous) return fail(std::move(previous).error());
  const auto device_id = env_value(*previous, "OSTREL_DEVICE_ID");
  if (!device_id) return fail_text("device identity is missing");
  if (*device_id != ui->device_id) {
    return fail_text("Device identity changed while the window was open; reopen administration.");
  }

  // The id is percent-encoded as the provisioning tool sends it: the
  // registry's text never shapes the query.
  auto reply = ai::default_admin_identity_get()(ai::admin_identity_url(url, ui->device_id));
  if (!reply || reply->status < 200 || reply->status > 299) {
    return fail_text("Could not securely reach the Admin identity bundle endpoint.");
  }
  auto bundle = ai::parse_admin_identity(reply->body);
  if (!bundle) return fail_text("Admin identity bundle response was invalid.");

  const auto signing_key = core::encoding::base64url_decode(bundle->admin_signing_public_key);
  if (!signing_key) return fail_text("Admin public key encoding was invalid.");
  if (signing_key->size() != 32) return fail_text("Admin public key must be a 32-byte Ed25519 key.");
  const std::string offered = fingerprint(*signing_key);
  if (bundle->admin_signing_key_id != signing_key_id(*signing_key)) {
    return fail_text("The offered signing key ID does not match its public key.");
  }
  const auto hpke_key = core::encoding::base64url_decode(bundle->admin_hpke_public_key);
  if (!hpke_key) return fail_text("Admin HPKE public key encoding was invalid.");
  if (hpke_key->size() != 32) return fail_text("Admin HPKE public key must be 32 bytes.");

  static constexpr ai::DescriptorCheckTexts kTexts{
      "The offered Admin signing key is invalid.",
      "The offered Admin HPKE descriptor is invalid.",
      "The signed HPKE descriptor is invalid for this device or signing key.",
      "The signed HPKE descriptor does not match the offered Admin encryption key.",
  };
  const ai::PinnedAdminKeys keys{bundle->admin_signing_key_id, bundle->admin_signing_public_key,
                                 bundle->admin_hpke_key_id, bundle->admin_hpke_public_key,
                                 bundle->admin_hpke_descriptor};
  if (auto checked = ai::check_key_descriptor(keys, ui->device_id, core::unix_now_ms(*clocks.wall), kTexts);
      !checked) {
    return checked;
  }

  const bool changed = offered != ui->admin_key_fingerprint;
  if (!identity_confirmation_satisfied(changed, offered, typed_fingerprint)) {
    return fail_text("Fingerprint confirmation did not match. Offered Admin signing key SHA-256 fingerprint: " + offered);
  }

  const auto directory = data_directory(*previous);
  if (ui->api_route == core::gateway_policy::kApiRouteV2) {
    if (!directory) return fail_text("protected data directory is missing");
    if (auto bound = check_bound_identity(*directory, url, *bundle, offered); !bound) return bound;
  }

  if (!ask(confirmation_text(url, *bundle, offered, changed))) return fail_text(kTrustChangeCancelled);

  if (!directory) return fail_text("protected data directory is missing");
  const std::filesystem::path config_path = *directory / kConfigFileName;
  auto saved = platform::read_file_bounded(config_path, kMaxConfigBytes);
  if (!saved) return fail_text("Could not read the protected active configuration.");
  const std::string saved_bytes = std::move(saved).value();
  auto config = rewritten_config(saved_bytes, url, *bundle);
  if (!config) return fail(std::move(config).error());

  auto descriptor_text = json::write_compact(bundle->admin_hpke_descriptor);
  if (!descriptor_text) return fail_text("Could not encode the signed HPKE descriptor.");
  EnvironmentList next = *previous;
  set_env(next, "OSTREL_CONTROL_ENDPOINT", control_endpoint);
  // With the route, as the installation writes it: the Agent policy thread
  // polls below it before any Gateway is selected.
  set_env(next, "OSTREL_FRAME_CONTROL_ENDPOINT", url + ui->api_route);
  set_env(next, "OSTREL_DEVICE_ID", *device_id);
  set_env(next, "OSTREL_ADMIN_SIGNING_KEY_ID", bundle->admin_signing_key_id);
  set_env(next, "OSTREL_ADMIN_SIGNING_PUBLIC_KEY", bundle->admin_signing_public_key);
  set_env(next, "OSTREL_ADMIN_HPKE_KEY_ID", bundle->admin_hpke_key_id);
  set_env(next, "OSTREL_ADMIN_HPKE_PUBLIC_KEY", bundle->admin_hpke_public_key);
  set_env(next, "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64", core::encoding::base64_encode(*descriptor_text));

  if (auto committed = commit_with_rollback(next, *previous); !committed) return committed;
  if (auto replaced = atomic_replace(config_path, *config); !replaced) {
    if (write_environment(*previous)) return replaced;
    return fail_text(
        "The active configuration write failed and service settings could not be rolled back. Do not restart the "
        "service; restore its previous environment values from backup.");
  }

  if (restart_and_wait_for_heartbeat(*previous, *directory, clocks)) return {};

  const bool environment_back = write_environment(*previous).ok();
  const bool file_back = atomic_replace(config_path, saved_bytes).ok();
  if (environment_back && file_back && restart_service(clocks)) {
    return fail_text("The new Admin configuration did not start the service. Previous configuration was restored.");
  }
  return fail_text(
      "The new Admin configuration failed, and automatic rollback could not be verified. Keep the service stopped and "
      "restore the prior Admin configuration before restarting.");
}

}  // namespace ostrel::admin_ui
