#include "agent_loop/service_config.hpp"


#include <utility>

#include "base/encoding.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/secure_protocol.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {
namespace {

namespace pf = ostrel::platform;
namespace enc = ostrel::core::encoding;
namespace identity = ostrel::core::identity;
namespace gp = ostrel::core::gateway_policy;

constexpr std::string_view kControlEndpoint = "OSTREL_CONTROL_ENDPOINT";
constexpr std::string_view kDeviceId = "OSTREL_DEVICE_ID";
constexpr std::string_view kAgentId = "OSTREL_AGENT_ID";
constexpr std::string_view kDataDirectory = "OSTREL_DATA_DIRECTORY";
constexpr std::string_view kSigningKeyId = "OSTREL_ADMIN_SIGNING_KEY_ID";
constexpr std::string_view kSigningPublicKey = "OSTREL_ADMIN_SIGNING_PUBLIC_KEY";
constexpr std::string_view kHpkeKeyId = "OSTREL_ADMIN_HPKE_KEY_ID";
constexpr std::string_view kHpkePublicKey = "OSTREL_ADMIN_HPKE_PUBLIC_KEY";
constexpr std::string_view kDescriptorB64 = "OSTREL_ADMIN_HPKE_DESCRIPTOR_B64";
constexpr std::string_view kHeartbeatInterval = "OSTREL_HEARTBEAT_INTERVAL_SECONDS";
constexpr std::string_view kFrameControlEndpoint = "OSTREL_FRAME_CONTROL_ENDPOINT";

constexpr std::string_view kDescriptorEncodingInvalid = "admin HPKE key descriptor encoding is invalid";
constexpr std::string_view kDescriptorInvalid = "admin HPKE key descriptor is invalid";
constexpr std::string_view kDescriptorMismatch = "admin HPKE key descriptor does not match configured encryption key";
constexpr std::string_view kAgentIdInvalid = "OSTREL_AGENT_ID is invalid";
constexpr std::string_view kIntervalNotInteger = "OSTREL_HEARTBEAT_INTERVAL_SECONDS must be an integer";
constexpr std::string_view kDataDirectoryNotOnADrive =
    "machine environment variable OSTREL_DATA_DIRECTORY is not a path on a drive of this machine";

constexpr std::string_view kRecordMissing = "v2 agent identity record is missing";
constexpr std::string_view kV2RecordUnsafe = "v2 agent identity record is not a safe regular file";
constexpr std::string_view kRecordUnreadable = "v2 agent identity record could not be read";
constexpr std::string_view kV2RecordInvalid = "v2 agent identity record is invalid";
constexpr std::string_view kRecordFailedValidation = "v2 agent identity record failed validation";
constexpr std::string_view kConfiguredSigningKeyInvalid = "configured Admin signing key is invalid";
constexpr std::string_view kDeviceKeyMissing = "v2 agent device key is missing";
constexpr std::string_view kRecordMismatch = "v2 agent identity record does not match service configuration";

Err<std::string> reject(std::string_view text) { return fail(std::string(text)); }

// The value when set and valid UTF-8; "not Unicode" counts as unset.
std::optional<std::string> unicode_env(std::string_view name) {
  auto value = pf::get_env(name);
  if (!value || !pf::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool blank(std::string_view text) { return pf::trim_unicode_white_space(text).empty(); }

Result<std::chrono::seconds, std::string> read_heartbeat_interval() {
  const auto text = unicode_env(kHeartbeatInterval);
  if (!text) return std::chrono::seconds(kDefaultHeartbeatIntervalSeconds);
  const auto value = enc::parse_unsigned(*text);
  if (!value) return reject(kIntervalNotInteger);
  std::uint64_t seconds = *value;
  if (seconds < kMinHeartbeatIntervalSeconds) seconds = kMinHeartbeatIntervalSeconds;
  if (seconds > kMaxHeartbeatIntervalSeconds) seconds = kMaxHeartbeatIntervalSeconds;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

bool string_member_equals(const core::json::Value& object, std::string_view key, std::string_view expected) {
  const core::json::Value* member = object.find(key);
  return member != nullptr && member->is_string() && member->as_string() == expected;
}

}  // namespace

Result<std::string, std::string> required(std::string_view name) {
  auto value = unicode_env(name);
  if (!value) return fail("missing required machine environment variable " + std::string(name));
  if (blank(*value)) return fail("machine environment variable " + std::string(name) + " must not be empty");
  return std::move(*value);
}

Status<std::string> validate_v2_identity_record(const std::filesystem::path& data_directory,
                                                std::string_view api_origin, std::string_view device_id,
                                                std::string_view admin_signing_key_id,
                                                std::string_view admin_signing_public_key,
                                                std::string_view admin_hpke_key_id) {
  auto read = identity::read_identity_record(data_directory / identity::kIdentityRecordFileName);
  if (!read) {
    switch (read.error().fault) {
      case identity::IdentityReadFault::kMissing:
      case identity::IdentityReadFault::kInspectFailed: return reject(kRecordMissing);
      case identity::IdentityReadFault::kNotRegularFile:
      case identity::IdentityReadFault::kTooLarge: return reject(kV2RecordUnsafe);
      case identity::IdentityReadFault::kReadFailed: return reject(kRecordUnreadable);
      case identity::IdentityReadFault::kInvalid: return reject(kV2RecordInvalid);
      case identity::IdentityReadFault::kValidationFailed: return reject(kRecordFailedValidation);
    }
    return reject(kRecordUnreadable);
  }
  const identity::AgentIdentityRecord& record = read.value();

  if (!enc::base64url_decode(admin_signing_public_key)) return reject(kConfiguredSigningKeyInvalid);
  // A key of another length has no fingerprint the record could hold.
  const auto fingerprint = core::admin_signing_fingerprint(admin_signing_public_key);

  const auto device_key = pf::query_entry(data_directory / record.device_key_reference);
  if (!device_key || !device_key->exists()) return reject(kDeviceKeyMissing);

  const bool matches = !device_key->is_directory_or_link() &&
                       record.state != identity::IdentityState::kRetirementPending &&
                       record.wire_device_id() == device_id && record.server_origin == api_origin &&
                       record.admin_signing_key_id == admin_signing_key_id &&
                       fingerprint && record.admin_signing_fingerprint == *fingerprint &&
                       record.admin_hpke_key_id == admin_hpke_key_id;
  if (!matches) return reject(kRecordMismatch);
  return {};
}

Result<ServiceConfig, std::string> ServiceConfig::from_environment() {
  return from_environment(*core::system_clocks().wall);
}

Result<ServiceConfig, std::string> ServiceConfig::from_environment(const core::WallClock& clock) {
  ServiceConfig config;

  auto endpoint = required(kControlEndpoint);
  if (!endpoint) return fail(std::move(endpoint).error());
  config.control_endpoint = std::move(endpoint.value());
  auto parts = gp::heartbeat_endpoint_parts(config.control_endpoint);
  if (!parts) return reject(gp::message(parts.error()));
  config.api_origin = parts->origin;

  auto device_id = required(kDeviceId);
  if (!device_id) return fail(std::move(device_id).error());
  config.device_id = std::move(device_id.value());

  if (auto agent_id = unicode_env(kAgentId); agent_id && !blank(*agent_id)) {
    auto validated = identity::validate_agent_id(*agent_id);
    if (!validated) return reject(kAgentIdInvalid);
    config.agent_id = std::move(validated.value());
  }

  auto data_directory = required(kDataDirectory);
  if (!data_directory) return fail(std::move(data_directory).error());
  auto data_path = pf::drives::host_path_of(data_directory.value());
  if (!data_path) return reject(kDataDirectoryNotOnADrive);
  config.data_directory = std::move(*data_path);

  for (auto [name, field] : {std::pair{kSigningKeyId, &config.admin_signing_key_id},
                             std::pair{kSigningPublicKey, &config.admin_signing_public_key},
                             std::pair{kHpkeKeyId, &config.admin_hpke_key_id},
                             std::pair{kHpkePublicKey, &config.admin_hpke_public_key}}) {
    auto value = required(name);
    if (!value) return fail(std::move(value).error());
    *field = std::move(value.value());
  }

  auto descriptor_b64 = required(kDescriptorB64);
  if (!descriptor_b64) return fail(std::move(descriptor_b64).error());

  const auto descriptor_bytes = enc::base64_decode(descriptor_b64.value());
  if (!descriptor_bytes) return reject(kDescriptorEncodingInvalid);
  auto envelope = core::SignedEnvelope::from_bytes(*descriptor_bytes);
  if (!envelope) return reject(kDescriptorInvalid);

  auto route = gp::heartbeat_endpoint_parts(config.control_endpoint);
  if (!route) return reject(gp::message(route.error()));
  if (route->api_route == gp::kApiRouteV2) {
    auto checked = validate_v2_identity_record(config.data_directory, config.api_origin, config.device_id,
                                               config.admin_signing_key_id, config.admin_signing_public_key,
                                               config.admin_hpke_key_id);
    if (!checked) return fail(std::move(checked).error());
  }

  auto verifier = core::AdminMessageVerifier::create(config.admin_signing_key_id,
                                                     config.admin_signing_public_key, config.device_id);
  if (!verifier) {
    return fail("invalid pinned administrator signing key: " + std::string(core::message(verifier.error())));
  }
  auto payload = verifier.value()->verify(envelope.value(), unix_time_ms_portable(clock));
  if (!payload) {
    return fail("admin HPKE key descriptor signature rejected: " + std::string(core::message(payload.error())));
  }
  const core::json::Value* body = payload->find_extra("body");
  if (payload->kind != kKeyDescriptorKind || body == nullptr || !body->is_object() ||
      !string_member_equals(*body, "admin_hpke_key_id", config.admin_hpke_key_id) ||
      !string_member_equals(*body, "admin_hpke_public_key", config.admin_hpke_public_key)) {
    return reject(kDescriptorMismatch);
  }

  auto interval = read_heartbeat_interval();
  if (!interval) return fail(std::move(interval).error());
  config.heartbeat_interval = interval.value();

  if (auto frame = unicode_env(kFrameControlEndpoint); frame && !blank(*frame)) {
    config.frame_control_endpoint = std::move(*frame);
  }
  return config;
}

}  // namespace ostrel::service
