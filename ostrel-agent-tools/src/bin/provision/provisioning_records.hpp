// The provisioning tool's JSON records: the plain setup record and its
// settings records, the (signed) provisioning configuration, the setup
// handoff, and the enrollment-preparation records that later commands send,
// receive and keep in "installer-claim.json".
//
// Every record has one key-table reader that serves both reading forms:
// - text form: parse_*_text, from the bytes of a JSON text (127 nesting
//   levels, no byte-order mark, only white space after the record); a key
//   repeated in a record's own object fails;
// - document form: read_*, from a value in document form (json::
//   parse_document or json::make_document), where a repeated key has already
//   been resolved to its last occurrence.
// Common rules: exact keys after escapes, no other key at any level, exact
// types (no 2.0, no "2", null only for optional keys), nested records as an
// object or their array form (values positional, only trailing defaulted or
// optional keys may be left off), free values (payload, descriptors) kept in
// document form. A failure is the reader's json::Error, which no caller shows:
// each reports its own sentence.
//
// The writers emit every key in table order; what they write reads back as
// the same record. Plain values; stateless functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::provision {

namespace json = core::json;

struct Server {
  std::string address;
  friend bool operator==(const Server&, const Server&) = default;
};

struct Device {
  std::string id;
  std::optional<std::string> agent_id;  // absent and null read the same
  friend bool operator==(const Device&, const Device&) = default;
};

struct Enrollment {
  std::string token;  // a secret; absent reads as ""
  friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

struct Defaults {
  std::uint64_t heartbeat_interval_seconds = 0;
  std::string capture_backend;
  std::string media_transport;
  bool frame_relay_enabled = false;
  friend bool operator==(const Defaults&, const Defaults&) = default;
};

struct Security {
  std::string admin_signing_key_id;
  std::string admin_signing_public_key;
  std::string admin_hpke_key_id;
  std::string admin_hpke_public_key;
  json::Value admin_hpke_descriptor;  // any value, required; null counts as present
  std::uint32_t minimum_protocol_version = 0;
  friend bool operator==(const Security&, const Security&) = default;
};

// The plain setup record ("install --config" without a signature, templates,
// the "setup" member of a handoff): no "security".
struct BootstrapConfig {
  std::uint8_t provisioning_version = 1;
  std::optional<std::string> claim_nonce;
  Server server;
  Device device;
  Enrollment enrollment;
  Defaults defaults;
  std::string expected_admin_fingerprint;  // required here
  friend bool operator==(const BootstrapConfig&, const BootstrapConfig&) = default;
};

struct ProvisioningConfig {
  std::uint8_t provisioning_version = 1;
  std::optional<std::string> claim_nonce;
  Server server;
  Device device;
  Enrollment enrollment;
  Defaults defaults;
  std::string expected_admin_fingerprint;  // absent reads as ""
  Security security;
  friend bool operator==(const ProvisioningConfig&, const ProvisioningConfig&) = default;
};

struct ConfigSignature {
  std::string key_id;
  std::string signature_b64;
  friend bool operator==(const ConfigSignature&, const ConfigSignature&) = default;
};

struct SignedProvisioningConfig {
  json::Value payload;  // document form: what the signature covers
  ConfigSignature signature;
  friend bool operator==(const SignedProvisioningConfig&, const SignedProvisioningConfig&) = default;
};

// "setup.json", left by the interactive MSI setup.
struct ManualHandoff {
  BootstrapConfig setup;
  std::string msi_sha256;
  std::uint64_t created_at_unix_seconds = 0;
  bool allow_secure_desktop_input = false;
  std::optional<bool> tray_enabled;
  std::optional<bool> defender_exclusions;
  friend bool operator==(const ManualHandoff&, const ManualHandoff&) = default;
};

// Sealed to the Admin by enrollment preparation; written only.
struct EnrollmentPrepareRequest {
  std::string claim_nonce;
  std::string agent_id;
  std::string enrollment_token;
  std::string device_public_key_b64;
};
inline constexpr std::uint32_t kEnrollmentPrepareRequestVersion = 1;

struct EnrollmentPreparedResult {
  std::string entity_id;
  std::string agent_id;
  std::string enrollment_ticket;
  json::Value entity_descriptor;  // any value
  std::string claim_nonce;
  friend bool operator==(const EnrollmentPreparedResult&, const EnrollmentPreparedResult&) = default;
};

// "installer-claim.json": one claim attempt and, once answered, its result.
struct EnrollmentPrepareAttempt {
  std::uint32_t schema_version = 1;
  std::string claim_nonce;
  std::string agent_id;
  std::string server_origin;
  std::string admin_signing_fingerprint;
  std::string device_key_id;
  std::string token_sha256;
  std::optional<EnrollmentPreparedResult> result;
  std::optional<core::SignedEnvelope> signed_response;
  friend bool operator==(const EnrollmentPrepareAttempt&, const EnrollmentPrepareAttempt&) = default;
};

// ---- Readers: document form (and the text form's second step) ----

[[nodiscard]] Result<Server, json::Error> read_server(const json::Value& value);
[[nodiscard]] Result<Device, json::Error> read_device(const json::Value& value);
[[nodiscard]] Result<Enrollment, json::Error> read_enrollment(const json::Value& value);
[[nodiscard]] Result<Defaults, json::Error> read_defaults(const json::Value& value);
[[nodiscard]] Result<Security, json::Error> read_security(const json::Value& value);
[[nodiscard]] Result<BootstrapConfig, json::Error> read_bootstrap_config(const json::Value& value);
[[nodiscard]] Result<ProvisioningConfig, json::Error> read_provisioning_config(const json::Value& value);
[[nodiscard]] Result<ConfigSignature, json::Error> read_config_signature(const json::Value& value);
[[nodiscard]] Result<SignedProvisioningConfig, json::Error> read_signed_provisioning_config(const json::Value& value);
[[nodiscard]] Result<ManualHandoff, json::Error> read_manual_handoff(const json::Value& value);
[[nodiscard]] Result<EnrollmentPreparedResult, json::Error> read_enrollment_prepared_result(const json::Value& value);
[[nodiscard]] Result<EnrollmentPrepareAttempt, json::Error> read_enrollment_prepare_attempt(const json::Value& value);

// ---- Readers: text form ----

[[nodiscard]] Result<BootstrapConfig, json::Error> parse_bootstrap_config_text(std::string_view text);
[[nodiscard]] Result<ProvisioningConfig, json::Error> parse_provisioning_config_text(std::string_view text);
[[nodiscard]] Result<SignedProvisioningConfig, json::Error> parse_signed_provisioning_config_text(std::string_view text);
[[nodiscard]] Result<ManualHandoff, json::Error> parse_manual_handoff_text(std::string_view text);
[[nodiscard]] Result<EnrollmentPreparedResult, json::Error> parse_enrollment_prepared_result_text(std::string_view text);
[[nodiscard]] Result<EnrollmentPrepareAttempt, json::Error> parse_enrollment_prepare_attempt_text(std::string_view text);

// ---- Writers ----

// Records as JSON values, keys in table order: "claim_nonce" null when
// absent, "agent_id" left out when absent, "token" always written, the
// server as {"address": ...}.
json::Value to_value(const Server& server);
json::Value to_value(const Device& device);
json::Value to_value(const Enrollment& enrollment);
json::Value to_value(const Defaults& defaults);
json::Value to_value(const Security& security);
json::Value to_value(const BootstrapConfig& config);
json::Value to_value(const ProvisioningConfig& config);
json::Value to_value(const EnrollmentPreparedResult& result);

// Text of any of the values above, compact or indented by two blanks, keys
// in table order. Fails only for text that is not valid UTF-8.
[[nodiscard]] Result<std::string, json::Error> write_record(const json::Value& value, json::Layout layout);

// The adjusted template handed to resolve_config: compact.
[[nodiscard]] Result<std::string, json::Error> write_bootstrap_config(const BootstrapConfig& config);
// The resolved configuration file of enrollment preparation: pretty.
[[nodiscard]] Result<std::string, json::Error> write_provisioning_config(const ProvisioningConfig& config);
// Compact, in table order: "version" (1), "claim_nonce", "agent_id",
// "enrollment_token", "device_public_key_b64".
[[nodiscard]] Result<std::string, json::Error> write_enrollment_prepare_request(const EnrollmentPrepareRequest& request);
// Compact, in table order; "result" and "signed_response" left out when absent.
[[nodiscard]] Result<std::string, json::Error> write_enrollment_prepare_attempt(const EnrollmentPrepareAttempt& attempt);

}  // namespace ostrel::provision
