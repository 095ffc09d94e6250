#include "trust/credentials.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core {

namespace pf = platform;

struct AgentCredentials::Shared {
  Shared(std::filesystem::path dir, AgentE2eKey k, const Clocks& c)
      : data_directory(std::move(dir)), key(std::move(k)), clocks(c) {}

  const std::filesystem::path data_directory;
  const AgentE2eKey key;
  const Clocks clocks;

  // Agent token, enrollment token and load time.
  std::shared_mutex state_mutex;
  std::optional<std::string> agent_token;
  std::optional<std::string> enrollment_token;
  std::chrono::steady_clock::time_point token_loaded_at;

  std::shared_mutex hpke_mutex;
  std::optional<AdminHpkeIdentity> admin_hpke;

  std::shared_mutex verifier_mutex;
  std::shared_ptr<const AdminMessageVerifier> admin_verifier;
};

namespace {

constexpr std::string_view kHpkeNotConfigured = "pinned admin HPKE key is not configured";
constexpr std::string_view kTokenNotAvailable = "agent credential is not available yet";
constexpr std::string_view kInvalidEndpoint = "invalid secure endpoint";
constexpr std::string_view kInvalidEncryptedResponse = "invalid encrypted HTTP response";
constexpr std::string_view kResponseMetadataMismatch = "encrypted HTTP response metadata mismatch";
constexpr std::string_view kInvalidSignedResponse = "invalid signed HTTP response";
constexpr std::string_view kSigningKeyNotConfigured = "pinned admin signing key is not configured";
constexpr std::string_view kResponseBodyMissing = "signed HTTP response body is missing";
constexpr std::string_view kRouteBindingMismatch = "signed HTTP response route binding mismatch";
constexpr std::string_view kStatusMissing = "signed HTTP response status is missing";
constexpr std::string_view kPayloadMissing = "signed HTTP response payload is missing";
constexpr std::string_view kResponseBodyInvalid = "encrypted HTTP response body is invalid";
constexpr std::string_view kRouteMetadataMismatch = "invalid authenticated envelope metadata";
constexpr std::string_view kGrantMetadataMismatch = "invalid session grant envelope metadata";


std::filesystem::path temporary_credential_path(const std::filesystem::path& dir) {
  return dir / ("." + std::string(kCredentialFileName) + "." + std::to_string(pf::current_process_id()) + ".tmp");
}

// What the refresh rule makes of the file: a current record's valid token,
// or nothing for every other outcome.
std::optional<std::string> reload_token(const std::filesystem::path& dir) {
  auto text = read_bounded_regular_file(dir / kCredentialFileName, kSecretFileMaxBytes);
  if (!text) return std::nullopt;
  auto record = parse_persisted_credential(*text);
  if (!record || record->version != kCredentialVersion || !valid_bearer_token(record->token)) return std::nullopt;
  return std::move(record->token);
}

// The version-1 record's bytes, kept once and never overwritten.
Status<CredentialError> back_up_legacy_record(const std::filesystem::path& dir, std::string_view bytes) {
  const auto backup = dir / kCredentialBackupFileName;
  if (auto entry = pf::query_entry(backup); entry && entry->exists()) return {};
  auto file = pf::create_new_file(backup);
  if (!file) {
    if (file.error().kind == pf::IoErrorKind::kAlreadyExists) return {};
    return fail(CredentialError::storage(std::move(file).error()));
  }
  if (auto st = file->write_all(bytes); !st) return fail(CredentialError::storage(std::move(st).error()));
  if (auto st = file->flush_to_disk(); !st) return fail(CredentialError::storage(std::move(st).error()));
  if (auto st = file->close(); !st) return fail(CredentialError::storage(std::move(st).error()));
  return {};
}

Result<std::optional<std::string>, CredentialError> load_agent_token(const std::filesystem::path& dir) {
  auto text = read_bounded_regular_file(dir / kCredentialFileName, kSecretFileMaxBytes);
  if (!text) {
    if (text.error().kind == pf::IoErrorKind::kNotFound) return std::optional<std::string>{};
    return fail(CredentialError::storage(std::move(text).error()));
  }
  auto record = parse_persisted_credential(*text);
  if (!record) {
    CredentialError e = CredentialError::of(CredentialErrorKind::kDecode);
    e.json_error = record.error();
    return fail(std::move(e));
  }
  if (!valid_bearer_token(record->token)) return fail(CredentialError::of(CredentialErrorKind::kInvalidStored));
  if (record->version == kCredentialVersion) return std::optional<std::string>{std::move(record->token)};
  if (record->version == kLegacyCredentialVersion) {
    if (auto st = back_up_legacy_record(dir, *text); !st) return fail(std::move(st).error());
    return std::optional<std::string>{};
  }
  return fail(CredentialError::of(CredentialErrorKind::kInvalidStored));
}

Result<std::optional<std::string>, CredentialError> load_enrollment_token(const std::filesystem::path& dir) {
  auto text = read_bounded_regular_file(dir / kEnrollmentTokenFileName, kSecretFileMaxBytes);
  if (!text) {
    if (text.error().kind == pf::IoErrorKind::kNotFound) return std::optional<std::string>{};
    return fail(CredentialError::storage(std::move(text).error()));
  }
  if (!pf::is_valid_utf8(*text)) {
    return fail(CredentialError::storage(
        pf::IoError::make(pf::IoErrorKind::kInvalidData, "stream did not contain valid UTF-8")));
  }
  const std::string_view trimmed = pf::trim_unicode_white_space(*text);
  if (trimmed.empty()) return std::optional<std::string>{};
  if (!valid_enrollment_token(trimmed)) return fail(CredentialError::of(CredentialErrorKind::kInvalidStored));
  return std::optional<std::string>{std::string(trimmed)};
}

// The payload's "body" member checks of an opened response, in order.
Result<OpenedHttpResponse, std::string> read_response_body(const AdminPayload& payload, std::string_view method,
                                                           std::string_view path) {
  const json::Value* body = payload.find_extra("body");
  if (body == nullptr) return fail(std::string(kResponseBodyMissing));
  const json::Value* signed_method = body->find("method");
  const json::Value* signed_path = body->find("path");
  if (payload.kind != kHttpResponseKind || signed_method == nullptr || !signed_method->is_string() ||
      signed_method->as_string() != encoding::ascii_uppercase(method) || signed_path == nullptr || !signed_path->is_string() ||
      signed_path->as_string() != path) {
    return fail(std::string(kRouteBindingMismatch));
  }
  const json::Value* status = body->find("status");
  std::optional<std::uint64_t> status_value;
  if (status != nullptr && status->is_number() && status->as_number().integer_text()) {
    status_value = status->as_number().as_u64();
  }
  // A value beyond 16 bits is no HTTP status; it must not wrap into one.
  if (!status_value || *status_value > UINT16_MAX) return fail(std::string(kStatusMissing));
  const json::Value* body_b64 = body->find("body_b64");
  if (body_b64 == nullptr || !body_b64->is_string()) return fail(std::string(kPayloadMissing));
  auto bytes = encoding::base64url_decode(body_b64->as_string());
  if (!bytes) return fail(std::string(kResponseBodyInvalid));
  return OpenedHttpResponse{static_cast<std::uint16_t>(*status_value), std::move(*bytes)};
}

}  // namespace

std::string CredentialError::message() const {
  switch (kind) {
    case CredentialErrorKind::kStorage:
      return "could not access protected agent credential storage: " + io.text();
    case CredentialErrorKind::kInvalidStored:
      return "stored agent credential is invalid";
    case CredentialErrorKind::kInvalidIssued:
      return "Control returned an invalid agent credential";
    case CredentialErrorKind::kDecode:
      return "could not decode stored agent credential";
    case CredentialErrorKind::kEncryptionKey:
      return "could not open persisted agent encryption key: " + detail;
  }
  return "stored agent credential is invalid";
}

Result<PersistedCredential, json::Error> parse_persisted_credential(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;  // the record reader refuses repeats of its fields
  auto value = json::parse(text, options);
  if (!value) return fail(std::move(value).error());
  PersistedCredential record;
  json::RecordReader r(*value, json::Unknown::kSkip, json::Form::kObjectOrArray);
  r.required("version", record.version).required("token", record.token);
  if (auto s = r.finish(); !s) {
    json::Error e = s.error();
    if (e.field.empty()) e.field = value->is_array() ? kPersistedCredentialArrayItem : kPersistedCredentialItem;
    return fail(e);
  }
  return record;
}

Result<std::string, json::Error> write_persisted_credential(const PersistedCredential& record) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object().field("version", record.version).field("token", record.token).end_object();
  return std::move(w).finish();
}

Result<std::string, std::string> endpoint_path(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return fail(std::string(kInvalidEndpoint));
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string("/");
  std::string_view path = rest.substr(slash);
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  return std::string(path);
}

// --- Store ------------------------------------------------------------------------

Result<AgentCredentials, CredentialError> AgentCredentials::open(const std::filesystem::path& data_directory) {
  return open(data_directory, system_clocks());
}

Result<AgentCredentials, CredentialError> AgentCredentials::open(const std::filesystem::path& data_directory,
                                                                 const Clocks& clocks) {
  if (auto st = create_data_directory(data_directory); !st) {
    return fail(CredentialError::storage(std::move(st).error()));
  }
  auto key = AgentE2eKey::open(data_directory);
  if (!key) {
    CredentialError e = CredentialError::of(CredentialErrorKind::kEncryptionKey);
    e.detail = key.error().message();
    return fail(std::move(e));
  }
  auto agent_token = load_agent_token(data_directory);
  if (!agent_token) return fail(std::move(agent_token).error());
  auto enrollment_token = load_enrollment_token(data_directory);
  if (!enrollment_token) return fail(std::move(enrollment_token).error());

  auto shared = std::make_shared<Shared>(data_directory, std::move(key).value(), clocks);
  shared->agent_token = std::move(agent_token).value();
  shared->enrollment_token = std::move(enrollment_token).value();
  shared->token_loaded_at = clocks.monotonic->now();
  return AgentCredentials(std::move(shared));
}

std::optional<std::string> AgentCredentials::agent_token() const {
  Shared& s = *shared_;
  std::unique_lock lock(s.state_mutex);
  const auto now = s.clocks.monotonic->now();
  if (now - s.token_loaded_at >= kAgentTokenRefreshInterval) {
    s.agent_token = reload_token(s.data_directory);
    s.token_loaded_at = now;
  }
  return s.agent_token;
}

std::optional<std::string> AgentCredentials::enrollment_token() const {
  std::shared_lock lock(shared_->state_mutex);
  return shared_->enrollment_token;
}

Status<CredentialError> AgentCredentials::store_agent_token(std::string_view token) const {
  if (!valid_bearer_token(token)) return fail(CredentialError::of(CredentialErrorKind::kInvalidIssued));
  auto text = write_persisted_credential({kCredentialVersion, std::string(token)});
  if (!text) return fail(CredentialError::of(CredentialErrorKind::kInvalidIssued));
  Shared& s = *shared_;
  StateFileWrite write;
  write.target = s.data_directory / kCredentialFileName;
  write.temporary = temporary_credential_path(s.data_directory);
  write.creation = TemporaryCreation::kCreateNewRemovingStale;
  write.remove_temporary_on_failure = true;
  if (auto st = replace_atomically(write, *text); !st) return fail(CredentialError::storage(std::move(st).error()));
  std::unique_lock lock(s.state_mutex);
  s.agent_token = std::string(token);
  s.token_loaded_at = s.clocks.monotonic->now();
  return {};
}

Status<CredentialError> AgentCredentials::clear_enrollment_token() const {
  Shared& s = *shared_;
  if (auto st = pf::remove_file(s.data_directory / kEnrollmentTokenFileName);
      !st && st.error().kind != pf::IoErrorKind::kNotFound) {
    return fail(CredentialError::storage(std::move(st).error()));
  }
  std::unique_lock lock(s.state_mutex);
  s.enrollment_token.reset();
  return {};
}

void AgentCredentials::configure_admin_verifier(std::shared_ptr<const AdminMessageVerifier> verifier) const {
  std::unique_lock lock(shared_->verifier_mutex);
  shared_->admin_verifier = std::move(verifier);
}

void AgentCredentials::configure_admin_hpke(std::string key_id, std::string public_key) const {
  std::unique_lock lock(shared_->hpke_mutex);
  shared_->admin_hpke = AdminHpkeIdentity{std::move(key_id), std::move(public_key)};
}

Result<AdminHpkeIdentity, std::string> AgentCredentials::admin_hpke_identity() const {
  std::shared_lock lock(shared_->hpke_mutex);
  if (!shared_->admin_hpke) return fail(std::string(kHpkeNotConfigured));
  return *shared_->admin_hpke;
}

const std::filesystem::path& AgentCredentials::data_directory() const { return shared_->data_directory; }

std::string AgentCredentials::e2e_key_id() const { return shared_->key.key_id(); }

std::string AgentCredentials::e2e_public_key() const { return shared_->key.public_key_b64(); }

// --- Sealing and opening --------------------------------------------------------------

Result<std::string, std::string> AgentCredentials::seal_http_request(std::string_view method, std::string_view url,
                                                                     std::string_view device_id,
                                                                     json::Value payload) const {
  auto sealed = seal_http_request_with_id(method, url, device_id, std::move(payload));
  if (!sealed) return fail(std::move(sealed).error());
  return std::move(sealed->body);
}

Result<SealedRequestWithId, std::string> AgentCredentials::seal_http_request_with_id(std::string_view method,
                                                                                     std::string_view url,
                                                                                     std::string_view device_id,
                                                                                     json::Value payload) const {
  auto admin = admin_hpke_identity();
  if (!admin) return fail(std::move(admin).error());
  return seal_http_request_with_id(*admin, method, url, device_id, std::move(payload));
}

Result<SealedRequestWithId, std::string> AgentCredentials::seal_http_request_with_id(const AdminHpkeIdentity& admin,
                                                                                     std::string_view method,
                                                                                     std::string_view url,
                                                                                     std::string_view device_id,
                                                                                     json::Value payload) const {
  auto path = endpoint_path(url);
  if (!path) return fail(std::move(path).error());
  auto token = agent_token();
  if (!token) return fail(std::string(kTokenNotAvailable));
  auto sealed = core::seal_http_request_with_id(shared_->key, admin.key_id, admin.public_key, device_id, *token,
                                                method, *path, std::move(payload), *shared_->clocks.wall);
  if (!sealed) return fail(sealed.error().message());
  auto text = write_hpke_envelope(sealed->envelope);
  if (!text) return fail(text.error().message());
  return SealedRequestWithId{std::move(text).value(), std::move(sealed->request_id)};
}

Result<OpenedHttpResponse, std::string> AgentCredentials::open_http_response(std::string_view method,
                                                                             std::string_view url,
                                                                             std::string_view body) const {
  auto admin = admin_hpke_identity();
  if (!admin) return fail(std::move(admin).error());
  return open_http_response_as(*admin, nullptr, method, url, body);
}

Result<OpenedHttpResponse, std::string> AgentCredentials::open_http_response(const AdminHpkeIdentity& admin,
                                                                             const AdminMessageVerifier& verifier,
                                                                             std::string_view method,
                                                                             std::string_view url,
                                                                             std::string_view body) const {
  return open_http_response_as(admin, &verifier, method, url, body);
}

Result<OpenedHttpResponse, std::string> AgentCredentials::open_http_response_as(const AdminHpkeIdentity& admin,
                                                                                const AdminMessageVerifier* given,
                                                                                std::string_view method,
                                                                                std::string_view url,
                                                                                std::string_view body) const {
  auto path = endpoint_path(url);
  if (!path) return fail(std::move(path).error());
  auto envelope = parse_hpke_envelope(body);
  if (!envelope) return fail(std::string(kInvalidEncryptedResponse));
  if (envelope->kind != kHttpResponseKind || envelope->key_id != shared_->key.key_id()) {
    return fail(std::string(kResponseMetadataMismatch));
  }
  auto plaintext = core::open_http_response(shared_->key, admin.public_key, *envelope, method, *path);
  if (!plaintext) return fail(plaintext.error().message());
  auto signed_envelope = SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return fail(std::string(kInvalidSignedResponse));
  std::shared_ptr<const AdminMessageVerifier> configured;
  const AdminMessageVerifier* verifier = given;
  if (verifier == nullptr) {
    std::shared_lock lock(shared_->verifier_mutex);
    configured = shared_->admin_verifier;
    verifier = configured.get();
  }
  if (verifier == nullptr) return fail(std::string(kSigningKeyNotConfigured));
  auto payload = verifier->verify(*signed_envelope, unix_ms_saturating(shared_->clocks.wall->now()));
  if (!payload) return fail(std::string(message(payload.error())));
  return read_response_body(*payload, method, *path);
}

Result<Bytes, E2eError> AgentCredentials::open_e2e_message(const HpkeEnvelope& envelope) const {
  return shared_->key.open_message(envelope);
}

Result<std::string, std::string> AgentCredentials::seal_authenticated_route(std::string_view device_id,
                                                                            std::string_view kind,
                                                                            std::string_view method,
                                                                            std::string_view path,
                                                                            ByteView plaintext) const {
  auto admin = admin_hpke_identity();
  if (!admin) return fail(std::move(admin).error());
  const Bytes associated = http_aad(device_id, method, path, kind);
  auto envelope = shared_->key.seal_authenticated_to_admin_with_aad(admin->public_key, admin->key_id, device_id,
                                                                    kind, associated, plaintext);
  if (!envelope) return fail(envelope.error().message());
  auto text = write_hpke_envelope(*envelope);
  if (!text) return fail(text.error().message());
  return std::move(text).value();
}

Result<Bytes, std::string> AgentCredentials::open_authenticated_route(std::string_view device_id,
                                                                      std::string_view kind,
                                                                      std::string_view method,
                                                                      std::string_view path,
                                                                      const HpkeEnvelope& envelope) const {
  if (envelope.kind != kind || envelope.device_id != device_id || envelope.key_id != shared_->key.key_id()) {
    return fail(std::string(kRouteMetadataMismatch));
  }
  auto admin = admin_hpke_identity();
  if (!admin) return fail(std::move(admin).error());
  auto opened = shared_->key.open_authenticated_from_admin(envelope, admin->public_key,
                                                           http_aad(device_id, method, path, kind));
  if (!opened) return fail(opened.error().message());
  return std::move(opened).value();
}

Result<std::string, std::string> AgentCredentials::seal_ws_signal_at_path(std::string_view device_id,
                                                                          std::string_view path,
                                                                          ByteView plaintext) const {
  return seal_authenticated_route(device_id, kSessionSignalKind, kWebSocketMethod, path, plaintext);
}

Result<Bytes, std::string> AgentCredentials::open_ws_grant_at_path(std::string_view device_id,
                                                                   std::string_view path,
                                                                   const HpkeEnvelope& envelope) const {
  if (envelope.kind != kSessionGrantKind || envelope.device_id != device_id ||
      envelope.key_id != shared_->key.key_id()) {
    return fail(std::string(kGrantMetadataMismatch));
  }
  return open_authenticated_route(device_id, kSessionGrantKind, kWebSocketMethod, path, envelope);
}

}  // namespace ostrel::core
