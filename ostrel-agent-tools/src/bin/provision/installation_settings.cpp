#include "installation_settings.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/utf16.hpp"
#include "policy/gateway_policy.hpp"
#include "protected_files.hpp"
#include "protected_paths.hpp"
#include "trust/enrollment_token.hpp"

namespace ostrel::provision {
namespace {

namespace reg = platform::registry;
using core::identity::AgentIdentityRecord;
using core::identity::IdentityReadFault;

constexpr std::uint32_t kMinConsentBytes = 4;
constexpr std::uint32_t kMaxConsentBytes = 1'048'576;

using platform::is_ascii_alnum;

bool valid_legacy_device_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

bool valid_settings_address(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (address.substr(0, kScheme.size()) != kScheme) return false;
  const std::string_view rest = address.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view host = rest.substr(0, slash);
  if (host.empty() || host.find('@') != std::string_view::npos) return false;
  if (rest.find_first_of(" #?") != std::string_view::npos) return false;
  if (slash != std::string_view::npos && slash + 1 != rest.size()) return false;
  return core::gateway_policy::valid_public_origin(core::encoding::without_trailing_slashes(address));
}

using core::encoding::without_trailing_slashes;

Result<AgentIdentityRecord, std::string> read_installed_identity(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return fail(std::move(plain).error());
  auto record = core::identity::read_identity_record(path);
  if (!record) {
    switch (record.error().fault) {
      case IdentityReadFault::kInvalid: return fail(std::string("protected device identity record is invalid"));
      case IdentityReadFault::kValidationFailed:
        return fail(std::string("protected device identity record failed validation"));
      default: return fail(std::string("protected device identity record is missing"));
    }
  }
  return std::move(record).value();
}

bool ascii_case_equal(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char16_t x = a[i];
    const char y = platform::ascii_upper(b[i]);
    const char16_t upper_x = x < 0x80 ? static_cast<char16_t>(platform::ascii_upper(static_cast<char>(x))) : x;
    if (upper_x != static_cast<char16_t>(static_cast<unsigned char>(y))) return false;
  }
  return true;
}

}  // namespace

bool valid_claim_nonce(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), platform::is_lower_hex_digit);
}

Status<std::string> validate_common_settings(std::string_view address, const Device& device, std::string_view token,
                                             const Defaults& defaults, std::uint8_t provisioning_version,
                                             const std::optional<std::string>& claim_nonce) {
  if (!valid_settings_address(address)) return fail_text(kSettingsInvalidText);
  switch (provisioning_version) {
    case 1:
      if (!valid_legacy_device_id(device.id)) return fail_text(kSettingsInvalidText);
      break;
    case 2:
      if (!claim_nonce || !device.id.empty() || !valid_claim_nonce(*claim_nonce) || !device.agent_id) {
        return fail_text(kSettingsInvalidText);
      }
      break;
    default:
      return fail_text(kSettingsInvalidText);
  }
  if (defaults.heartbeat_interval_seconds < 5 || defaults.heartbeat_interval_seconds > 300) {
    return fail_text(kSettingsInvalidText);
  }
  if (defaults.capture_backend != "gdi" && defaults.capture_backend != "auto" && defaults.capture_backend != "dxgi") {
    return fail_text(kSettingsInvalidText);
  }
  if (defaults.media_transport != "webrtc_only" || defaults.frame_relay_enabled) return fail_text(kSettingsInvalidText);
  if (!core::valid_enrollment_token(token)) return fail_text(kSettingsInvalidText);
  if (device.agent_id && !core::identity::validate_agent_id(*device.agent_id)) return fail_text(kAgentIdInvalidText);
  return {};
}

Result<std::string, std::string> config_without_enrollment(const ProvisioningConfig& config) {
  json::Value document = to_value(config);
  json::Value* enrollment = document.find("enrollment");
  if (enrollment == nullptr || !enrollment->is_object()) return fail(std::string("enrollment section is missing"));
  std::erase_if(enrollment->as_object(), [](const json::Member& m) { return m.key == "token"; });
  auto text = json::write(document, json::Layout::kPretty, json::KeyOrder::kSorted);
  if (!text) return fail(std::string("config serialization failed"));
  return std::move(text).value();
}

Status<std::string> validate_installed_identity(const ProvisioningConfig& config,
                                                const std::filesystem::path& data_directory) {
  auto record = read_installed_identity(data_directory / core::identity::kIdentityRecordFileName);
  if (!record) return fail(std::move(record).error());
  const bool matches = record->entity_id == config.device.id && config.device.agent_id &&
                       *config.device.agent_id == record->agent_id &&
                       without_trailing_slashes(config.server.address) == record->server_origin &&
                       config.security.admin_signing_key_id == record->admin_signing_key_id &&
                       config.expected_admin_fingerprint == record->admin_signing_fingerprint &&
                       config.security.admin_hpke_key_id == record->admin_hpke_key_id &&
                       record->device_key_reference == core::identity::kDeviceKeyReference;
  if (!matches) return fail_text("protected device identity does not match the selected config; refusing to replace it");
  return {};
}

Status<std::string> set_installed_identity_state(const std::filesystem::path& data_directory) {
  const std::filesystem::path path = data_directory / core::identity::kIdentityRecordFileName;
  auto record = read_installed_identity(path);
  if (!record) return fail(std::move(record).error());
  record->state = core::identity::IdentityState::kActive;
  auto text = core::identity::serialize_identity_record(*record);
  if (!text) return fail_text("could not serialize protected device identity");
  if (auto written = atomic_write(path, *text); !written) return written;
  return protect_path(path);
}

SecureDesktopConsent installed_secure_desktop_consent() {
  auto key = reg::open_key(reg::local_machine(), platform::utf16::from_utf8_lossy(kServiceKeyPath), 0,
                           reg::kKeyQueryValue);
  if (!key) return SecureDesktopConsent::kNotSet;
  reg::ValueReport first;
  if (!reg::query_value(*key, u"Environment", std::nullopt, &first)) return SecureDesktopConsent::kNotSet;
  if (first.type != reg::kRegMultiSz || first.data_size < kMinConsentBytes || first.data_size > kMaxConsentBytes ||
      first.data_size % 2 != 0) {
    return SecureDesktopConsent::kNotSet;
  }
  std::vector<std::uint8_t> bytes(first.data_size);
  reg::ValueReport second;
  if (!reg::query_value(*key, u"Environment", std::span<std::uint8_t>(bytes), &second) ||
      second.type != reg::kRegMultiSz || second.data_size > first.data_size || second.data_size < kMinConsentBytes ||
      second.data_size % 2 != 0) {
    return SecureDesktopConsent::kNotSet;
  }
  bytes.resize(second.data_size);
  const std::u16string units = platform::utf16::units_from_le_bytes(bytes);
  if (units.size() < 2 || units[units.size() - 1] != 0 || units[units.size() - 2] != 0) {
    return SecureDesktopConsent::kNotSet;
  }
  if (!platform::utf16::to_utf8(units)) return SecureDesktopConsent::kNotSet;

  std::optional<SecureDesktopConsent> result;
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    const std::u16string_view entry(units.data() + start, end - start);
    start = end + 1;
    const std::size_t equals = entry.find(u'=');
    if (equals == std::u16string_view::npos || !ascii_case_equal(entry.substr(0, equals), kSecureDesktopInputName)) {
      continue;
    }
    const std::u16string_view value = entry.substr(equals + 1);
    if (result || (value != u"0" && value != u"1")) return SecureDesktopConsent::kNotSet;
    result = value == u"1" ? SecureDesktopConsent::kAllowed : SecureDesktopConsent::kNotAllowed;
  }
  return result.value_or(SecureDesktopConsent::kNotSet);
}

}  // namespace ostrel::provision
