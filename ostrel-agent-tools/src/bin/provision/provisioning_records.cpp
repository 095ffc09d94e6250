#include "provisioning_records.hpp"

#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace ostrel::provision {
namespace {

using json::Form;
using json::RecordReader;
using json::Unknown;

// A free value as the record keeps it.
Result<json::Value, json::Error> document_value(const json::Value& value) {
  json::Value copy = value;
  json::make_document(copy);
  return copy;
}

template <typename T, typename Read>
Result<T, json::Error> parse_text(std::string_view text, Read read) {
  auto parsed = json::parse_record_text(text);
  if (!parsed) return fail(std::move(parsed).error());
  return read(parsed.value());
}

template <typename T>
Result<T, json::Error> finished(RecordReader& reader, T&& record) {
  if (auto status = reader.finish(); !status) return fail(status.error());
  return std::forward<T>(record);
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

// ---- Readers ----

Result<Server, json::Error> read_server(const json::Value& value) {
  Server s;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("address", s.address);
  return finished(r, std::move(s));
}

Result<Device, json::Error> read_device(const json::Value& value) {
  Device d;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("id", d.id).optional("agent_id", d.agent_id);
  return finished(r, std::move(d));
}

Result<Enrollment, json::Error> read_enrollment(const json::Value& value) {
  Enrollment e;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.defaulted("token", e.token);
  return finished(r, std::move(e));
}

Result<Defaults, json::Error> read_defaults(const json::Value& value) {
  Defaults d;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("heartbeat_interval_seconds", d.heartbeat_interval_seconds)
      .required("capture_backend", d.capture_backend)
      .required("media_transport", d.media_transport)
      .required("frame_relay_enabled", d.frame_relay_enabled);
  return finished(r, std::move(d));
}

Result<Security, json::Error> read_security(const json::Value& value) {
  Security s;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("admin_signing_key_id", s.admin_signing_key_id)
      .required("admin_signing_public_key", s.admin_signing_public_key)
      .required("admin_hpke_key_id", s.admin_hpke_key_id)
      .required("admin_hpke_public_key", s.admin_hpke_public_key)
      .required("admin_hpke_descriptor", s.admin_hpke_descriptor, document_value)
      .required("minimum_protocol_version", s.minimum_protocol_version);
  return finished(r, std::move(s));
}

// The plain record and the configuration share their first six members.
template <typename Config>
RecordReader& read_settings_members(RecordReader& r, Config& c) {
  return r.defaulted("provisioning_version", c.provisioning_version)
      .optional("claim_nonce", c.claim_nonce)
      .required("server", c.server, read_server)
      .required("device", c.device, read_device)
      .required("enrollment", c.enrollment, read_enrollment)
      .required("defaults", c.defaults, read_defaults);
}

Result<BootstrapConfig, json::Error> read_bootstrap_config(const json::Value& value) {
  BootstrapConfig c;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  read_settings_members(r, c).required("expected_admin_fingerprint", c.expected_admin_fingerprint);
  return finished(r, std::move(c));
}

Result<ProvisioningConfig, json::Error> read_provisioning_config(const json::Value& value) {
  ProvisioningConfig c;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  read_settings_members(r, c)
      .defaulted("expected_admin_fingerprint", c.expected_admin_fingerprint)
      .required("security", c.security, read_security);
  return finished(r, std::move(c));
}

Result<ConfigSignature, json::Error> read_config_signature(const json::Value& value) {
  ConfigSignature s;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("key_id", s.key_id).required("signature_b64", s.signature_b64);
  return finished(r, std::move(s));
}

Result<SignedProvisioningConfig, json::Error> read_signed_provisioning_config(const json::Value& value) {
  SignedProvisioningConfig c;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("payload", c.payload, document_value).required("signature", c.signature, read_config_signature);
  return finished(r, std::move(c));
}

Result<ManualHandoff, json::Error> read_manual_handoff(const json::Value& value) {
  ManualHandoff h;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("setup", h.setup, read_bootstrap_config)
      .required("msi_sha256", h.msi_sha256)
      .required("created_at_unix_seconds", h.created_at_unix_seconds)
      .required("allow_secure_desktop_input", h.allow_secure_desktop_input)
      .optional("tray_enabled", h.tray_enabled)
      .optional("defender_exclusions", h.defender_exclusions);
  return finished(r, std::move(h));
}

Result<EnrollmentPreparedResult, json::Error> read_enrollment_prepared_result(const json::Value& value) {
  EnrollmentPreparedResult p;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("entity_id", p.entity_id)
      .required("agent_id", p.agent_id)
      .required("enrollment_ticket", p.enrollment_ticket)
      .required("entity_descriptor", p.entity_descriptor, document_value)
      .required("claim_nonce", p.claim_nonce);
  return finished(r, std::move(p));
}

Result<EnrollmentPrepareAttempt, json::Error> read_enrollment_prepare_attempt(const json::Value& value) {
  EnrollmentPrepareAttempt a;
  RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("schema_version", a.schema_version)
      .required("claim_nonce", a.claim_nonce)
      .required("agent_id", a.agent_id)
      .required("server_origin", a.server_origin)
      .required("admin_signing_fingerprint", a.admin_signing_fingerprint)
      .required("device_key_id", a.device_key_id)
      .required("token_sha256", a.token_sha256)
      .optional("result", a.result, read_enrollment_prepared_result)
      .optional("signed_response", a.signed_response, core::SignedEnvelope::from_json_value);
  return finished(r, std::move(a));
}

Result<BootstrapConfig, json::Error> parse_bootstrap_config_text(std::string_view text) {
  return parse_text<BootstrapConfig>(text, read_bootstrap_config);
}

Result<ProvisioningConfig, json::Error> parse_provisioning_config_text(std::string_view text) {
  return parse_text<ProvisioningConfig>(text, read_provisioning_config);
}

Result<SignedProvisioningConfig, json::Error> parse_signed_provisioning_config_text(std::string_view text) {
  return parse_text<SignedProvisioningConfig>(text, read_signed_provisioning_config);
}

Result<ManualHandoff, json::Error> parse_manual_handoff_text(std::string_view text) {
  return parse_text<ManualHandoff>(text, read_manual_handoff);
}

Result<EnrollmentPreparedResult, json::Error> parse_enrollment_prepared_result_text(std::string_view text) {
  return parse_text<EnrollmentPreparedResult>(text, read_enrollment_prepared_result);
}

Result<EnrollmentPrepareAttempt, json::Error> parse_enrollment_prepare_attempt_text(std::string_view text) {
  return parse_text<EnrollmentPrepareAttempt>(text, read_enrollment_prepare_attempt);
}

// ---- Writers ----

json::Value to_value(const Server& server) { return json::Object{{"address", server.address}}; }

json::Value to_value(const Device& device) {
  json::Object o{{"id", device.id}};
  if (device.agent_id) o.push_back({"agent_id", *device.agent_id});
  return o;
}

json::Value to_value(const Enrollment& enrollment) { return json::Object{{"token", enrollment.token}}; }

json::Value to_value(const Defaults& defaults) {
  return json::Object{
      {"heartbeat_interval_seconds", defaults.heartbeat_interval_seconds},
      {"capture_backend", defaults.capture_backend},
      {"media_transport", defaults.media_transport},
      {"frame_relay_enabled", defaults.frame_relay_enabled},
  };
}

json::Value to_value(const Security& security) {
  return json::Object{
      {"admin_signing_key_id", security.admin_signing_key_id},
      {"admin_signing_public_key", security.admin_signing_public_key},
      {"admin_hpke_key_id", security.admin_hpke_key_id},
      {"admin_hpke_public_key", security.admin_hpke_public_key},
      {"admin_hpke_descriptor", security.admin_hpke_descriptor},
      {"minimum_protocol_version", security.minimum_protocol_version},
  };
}

namespace {
// The seven members the plain record and the configuration share.
template <typename Config>
json::Object settings_members(const Config& config) {
  return json::Object{
      {"provisioning_version", config.provisioning_version},
      {"claim_nonce", optional_text(config.claim_nonce)},
      {"server", to_value(config.server)},
      {"device", to_value(config.device)},
      {"enrollment", to_value(config.enrollment)},
      {"defaults", to_value(config.defaults)},
      {"expected_admin_fingerprint", config.expected_admin_fingerprint},
  };
}
}  // namespace

json::Value to_value(const BootstrapConfig& config) { return settings_members(config); }

json::Value to_value(const ProvisioningConfig& config) {
  json::Object o = settings_members(config);
  o.push_back({"security", to_value(config.security)});
  return o;
}

json::Value to_value(const EnrollmentPreparedResult& result) {
  return json::Object{
      {"entity_id", result.entity_id},
      {"agent_id", result.agent_id},
      {"enrollment_ticket", result.enrollment_ticket},
      {"entity_descriptor", result.entity_descriptor},
      {"claim_nonce", result.claim_nonce},
  };
}

Result<std::string, json::Error> write_record(const json::Value& value, json::Layout layout) {
  return json::write(value, layout, json::KeyOrder::kDocument);
}

Result<std::string, json::Error> write_bootstrap_config(const BootstrapConfig& config) {
  return write_record(to_value(config), json::Layout::kCompact);
}

Result<std::string, json::Error> write_provisioning_config(const ProvisioningConfig& config) {
  return write_record(to_value(config), json::Layout::kPretty);
}

Result<std::string, json::Error> write_enrollment_prepare_request(const EnrollmentPrepareRequest& request) {
  return write_record(json::Object{{"version", kEnrollmentPrepareRequestVersion},
                                   {"claim_nonce", request.claim_nonce},
                                   {"agent_id", request.agent_id},
                                   {"enrollment_token", request.enrollment_token},
                                   {"device_public_key_b64", request.device_public_key_b64}},
                      json::Layout::kCompact);
}

Result<std::string, json::Error> write_enrollment_prepare_attempt(const EnrollmentPrepareAttempt& attempt) {
  json::Object o{
      {"schema_version", attempt.schema_version},
      {"claim_nonce", attempt.claim_nonce},
      {"agent_id", attempt.agent_id},
      {"server_origin", attempt.server_origin},
      {"admin_signing_fingerprint", attempt.admin_signing_fingerprint},
      {"device_key_id", attempt.device_key_id},
      {"token_sha256", attempt.token_sha256},
  };
  if (attempt.result) o.push_back({"result", to_value(*attempt.result)});
  if (attempt.signed_response) o.push_back({"signed_response", attempt.signed_response->to_json_value()});
  return write_record(o, json::Layout::kCompact);
}

}  // namespace ostrel::provision
