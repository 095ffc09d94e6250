#include "identity/heartbeat_retirement.hpp"


#include <chrono>
#include <memory>
#include <span>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "identity/retirement.hpp"
#include "ostrel/platform/file_system.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core {
namespace {

namespace pf = platform;

constexpr std::string_view kActionStatus = "status";
constexpr std::string_view kActionRetire = "retire";
constexpr std::string_view kHttpsScheme = "https://";
constexpr std::size_t kMinOriginBytes = 8;

// request_retirement texts.
constexpr std::string_view kSigningKeyInvalid = "pinned Admin signing key is invalid";
constexpr std::string_view kTrustKeysMismatch = "retirement trust keys do not match protected installation identity";
constexpr std::string_view kUnexpectedStatus = "retirement response used unexpected HTTP status";
constexpr std::string_view kResponseInvalid = "signed retirement response is invalid";
constexpr std::string_view kNonceMismatch = "signed retirement response nonce does not match the request";
constexpr std::string_view kActiveMismatch = "signed active status does not match the protected identity";
constexpr std::string_view kDispositionMismatch = "signed retirement disposition does not match the protected identity";
constexpr std::string_view kOperationIdInvalid = "retirement operation ID is invalid";
constexpr std::string_view kCapabilityInvalid = "retirement ACK capability is invalid";
constexpr std::string_view kExpiryMissing = "retirement ACK expiry is missing";
constexpr std::string_view kExpiryOutsideWindow = "retirement ACK capability expiry is outside the allowed window";
constexpr std::string_view kClockInvalid = "system clock is invalid";

// acknowledge_retirement texts.
constexpr std::string_view kReceiptInspectFailed = "could not inspect retirement ACK receipt";
constexpr std::string_view kReceiptUnsafe = "retirement ACK receipt is not a safe regular file";
constexpr std::string_view kCleanupUnverified = "could not verify completed local retirement cleanup";
constexpr std::string_view kCleanupIncomplete = "local retirement cleanup is incomplete; acknowledgement was not sent";
constexpr std::string_view kReceiptReadFailed = "could not read retirement ACK receipt";
constexpr std::string_view kReceiptInvalid = "retirement ACK receipt is invalid";
constexpr std::string_view kReceiptValidation = "retirement ACK receipt failed validation";
constexpr std::string_view kReceiptExpired = "retirement ACK receipt expired; server-side status is required";
constexpr std::string_view kAckSerialize = "could not serialize retirement ACK";
constexpr std::string_view kAckRequestFailed = "retirement ACK request failed";
constexpr std::string_view kAckUnexpectedStatus = "retirement ACK used unexpected HTTP status";
constexpr std::string_view kAckResponseInvalid = "retirement ACK response is invalid";
constexpr std::string_view kAckNotConfirmed = "retirement ACK response did not confirm this operation";
constexpr std::string_view kReceiptRemoveFailed = "could not remove completed retirement ACK receipt";

constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusRetired = "retired";
constexpr std::string_view kAcknowledged = "acknowledged";


Result<RetirementAckReceipt, json::Error> read_receipt(const json::Value& value) {
  RetirementAckReceipt r;
  json::RecordReader reader(value, json::Unknown::kRefuse);
  reader.required("operation_id", r.operation_id)
      .required("ack_capability", r.ack_capability)
      .required("ack_expires_at_ms", r.ack_expires_at_ms)
      .required("server_origin", r.server_origin);
  if (auto s = reader.finish(); !s) {
    json::Error e = s.error();
    if (e.field.empty()) e.field = kRetirementAckReceiptItem;
    return fail(e);
  }
  return r;
}

bool opaque_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool opaque_text(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text) {
    if (!opaque_character(c)) return false;
  }
  return true;
}

bool https_origin_shape(std::string_view origin) {
  return origin.size() >= kMinOriginBytes && origin.starts_with(kHttpsScheme);
}



HeartbeatError transport_failure(std::string_view text) { return HeartbeatError::transport(std::string(text)); }

}  // namespace

Result<RetirementResponse, json::Error> read_retirement_response(const json::Value& value) {
  RetirementResponse r;
  json::RecordReader reader(value, json::Unknown::kRefuse);
  reader.required("status", r.status)
      .required("request_id", r.request_id)
      .optional("entity_id", r.entity_id)
      .optional("agent_id", r.agent_id)
      .optional("wire_device_id", r.wire_device_id)
      .optional("operation_id", r.operation_id)
      .optional("ack_capability", r.ack_capability)
      .optional("ack_expires_at_ms", r.ack_expires_at_ms);
  if (auto s = reader.finish(); !s) {
    json::Error e = s.error();
    if (e.field.empty()) e.field = kRetirementResponseItem;
    return fail(e);
  }
  return r;
}

Result<RetirementResponse, json::Error> parse_retirement_response(std::string_view text) {
  return json::read_text(text, read_retirement_response);
}

bool valid_opaque_identifier(std::string_view text) { return opaque_text(text, 1, 128); }

bool valid_opaque_capability(std::string_view text) { return opaque_text(text, 32, 512); }

Result<std::string, json::Error> serialize_retirement_receipt(const RetirementAckReceipt& receipt) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object()
      .field("operation_id", receipt.operation_id)
      .field("ack_capability", receipt.ack_capability)
      .field("ack_expires_at_ms", receipt.ack_expires_at_ms)
      .field("server_origin", receipt.server_origin)
      .end_object();
  return std::move(w).finish();
}

Result<RetirementAckReceipt, json::Error> parse_retirement_receipt(std::string_view text) {
  return json::read_text(text, read_receipt);
}

Status<HeartbeatError> persist_retirement_receipt(const std::filesystem::path& data_directory,
                                                  const RetirementAckReceipt& receipt) {
  auto text = serialize_retirement_receipt(receipt);
  if (!text) return fail(HeartbeatError::payload(text.error().message()));
  if (auto s = identity::persist_json_record(data_directory / identity::kRetirementReceiptFileName, *text); !s) {
    return fail(HeartbeatError::credential_persistence(std::string(identity::message(s.error()))));
  }
  return {};
}

Result<std::optional<RetirementAckReceipt>, HeartbeatError> request_retirement(
    const AgentCredentials& credentials, std::string_view server_origin, const identity::AgentIdentityRecord& record,
    std::string_view admin_signing_key_id, std::string_view admin_signing_public_key,
    std::string_view admin_hpke_key_id, std::string_view admin_hpke_public_key, std::string_view action,
    HeartbeatTransport& transport) {
  return request_retirement(credentials, server_origin, record, admin_signing_key_id, admin_signing_public_key,
                            admin_hpke_key_id, admin_hpke_public_key, action, transport, *system_clocks().wall);
}

Result<std::optional<RetirementAckReceipt>, HeartbeatError> request_retirement(
    const AgentCredentials& credentials, std::string_view server_origin, const identity::AgentIdentityRecord& record,
    std::string_view admin_signing_key_id, std::string_view admin_signing_public_key,
    std::string_view admin_hpke_key_id, std::string_view admin_hpke_public_key, std::string_view action,
    HeartbeatTransport& http, const WallClock& clock, const RetirementWriteObserver& after_write) {
  using Answer = std::optional<RetirementAckReceipt>;
  if (auto s = record.validate(); !s) return fail(transport_failure(identity::message(s.error())));
  if ((action != kActionStatus && action != kActionRetire) || server_origin != record.server_origin ||
      !https_origin_shape(server_origin) || admin_signing_key_id != record.admin_signing_key_id ||
      admin_hpke_key_id != record.admin_hpke_key_id) {
    return fail(HeartbeatError::invalid_endpoint());
  }

  const auto fingerprint = admin_signing_fingerprint(admin_signing_public_key);
  if (!fingerprint) return fail(transport_failure(kSigningKeyInvalid));
  if (*fingerprint != record.admin_signing_fingerprint)
    return fail(transport_failure(kTrustKeysMismatch));
  auto pinned_hpke = credentials.admin_hpke_identity();
  if (!pinned_hpke) return fail(transport_failure(pinned_hpke.error()));
  if (pinned_hpke->key_id != admin_hpke_key_id || pinned_hpke->public_key != admin_hpke_public_key) {
    return fail(transport_failure(kTrustKeysMismatch));
  }

  const std::string& wire_device_id = record.wire_device_id();
  // Used for this exchange only: installed into the shared credentials, a
  // verifier without ledger would drop the durable replay check of every
  // later reply in the process.
  auto verifier =
      AdminMessageVerifier::create(std::string(admin_signing_key_id), admin_signing_public_key, wire_device_id);
  if (!verifier) return fail(transport_failure(kSigningKeyInvalid));
  const AdminHpkeIdentity admin{std::string(admin_hpke_key_id), std::string(admin_hpke_public_key)};

  const std::string url = std::string(server_origin) + "/api/v2/agents/" + record.entity_id + "/retirement";
  auto sealed = credentials.seal_http_request_with_id(admin, "POST", url, wire_device_id,
                                                      json::Object{{"action", std::string(action)}});
  if (!sealed) return fail(transport_failure(sealed.error()));
  auto reply = http.post_json(url, sealed->body, "");
  if (!reply) return fail(transport_failure(reply.error()));
  auto opened = credentials.open_http_response(admin, **verifier, "POST", url, reply->body);
  if (!opened) return fail(transport_failure(opened.error()));
  if (reply->status != 200 || opened->status != 200) return fail(transport_failure(kUnexpectedStatus));

  const std::string_view plaintext(reinterpret_cast<const char*>(opened->body.data()), opened->body.size());
  auto response = parse_retirement_response(plaintext);
  if (!response) return fail(transport_failure(kResponseInvalid));
  if (response->request_id != sealed->request_id) return fail(transport_failure(kNonceMismatch));

  if (response->status == kStatusActive) {
    if (response->entity_id != record.entity_id || response->agent_id != record.agent_id) {
      return fail(transport_failure(kActiveMismatch));
    }
    return Answer{};
  }
  if (response->status != kStatusRetired || response->entity_id != record.entity_id ||
      response->wire_device_id != wire_device_id) {
    return fail(transport_failure(kDispositionMismatch));
  }
  if (!response->operation_id || !valid_opaque_identifier(*response->operation_id)) {
    return fail(transport_failure(kOperationIdInvalid));
  }
  if (!response->ack_capability || !valid_opaque_capability(*response->ack_capability)) {
    return fail(transport_failure(kCapabilityInvalid));
  }
  if (!response->ack_expires_at_ms) return fail(transport_failure(kExpiryMissing));
  const auto now = unix_now_ms_since_epoch(clock);
  if (!now) return fail(transport_failure(kClockInvalid));
  const std::uint64_t latest = saturating_add(*now, kMaxRetirementAckWindowMs);
  if (*response->ack_expires_at_ms <= *now || *response->ack_expires_at_ms > latest) {
    return fail(transport_failure(kExpiryOutsideWindow));
  }

  RetirementAckReceipt receipt{std::move(*response->operation_id), std::move(*response->ack_capability),
                               *response->ack_expires_at_ms, std::string(server_origin)};
  const std::filesystem::path& data = credentials.data_directory();
  const auto written = [&after_write](RetirementWrite write) {
    if (after_write) after_write(write);
  };
  if (auto s = persist_retirement_receipt(data, receipt); !s) return fail(std::move(s).error());
  written(RetirementWrite::kReceipt);
  identity::AgentIdentityRecord pending = record;
  pending.state = identity::IdentityState::kRetirementPending;
  if (auto s = identity::persist_identity_record(data / identity::kIdentityRecordFileName, pending); !s) {
    return fail(HeartbeatError::credential_persistence(std::string(identity::message(s.error()))));
  }
  written(RetirementWrite::kPendingRecord);
  if (auto s = identity::persist_retirement_tombstone(data); !s) {
    return fail(HeartbeatError::credential_persistence(std::string(identity::message(s.error()))));
  }
  written(RetirementWrite::kTombstone);
  return Answer{std::move(receipt)};
}

Result<bool, std::string> acknowledge_retirement(const std::filesystem::path& data_directory) {
  HttpHeartbeatTransport http;
  return acknowledge_retirement(
      data_directory,
      [&http](std::string_view url, std::string_view body) { return http.request_with_timeout(url, body); },
      *system_clocks().wall);
}

Result<bool, std::string> acknowledge_retirement(const std::filesystem::path& data_directory,
                                                 const RetirementAckPost& post, const WallClock& clock) {
  const std::filesystem::path path = data_directory / identity::kRetirementReceiptFileName;
  auto first = pf::query_entry(path);
  if (!first) return fail(std::string(kReceiptInspectFailed));
  if (first->kind == pf::EntryKind::kMissing) return false;
  if (first->kind != pf::EntryKind::kRegularFile) return fail(std::string(kReceiptUnsafe));

  auto complete = identity::retirement_cleanup_complete(data_directory);
  if (!complete) return fail(std::string(kCleanupUnverified));
  if (!*complete) return fail(std::string(kCleanupIncomplete));

  auto again = pf::query_entry(path);
  if (!again || again->kind == pf::EntryKind::kMissing) return fail(std::string(kReceiptInspectFailed));
  if (again->kind != pf::EntryKind::kRegularFile || again->size > identity::kMaxJsonRecordBytes) {
    return fail(std::string(kReceiptUnsafe));
  }
  auto text = pf::read_file_bounded(path, identity::kMaxJsonRecordBytes);
  if (!text) return fail(std::string(kReceiptReadFailed));
  auto receipt = parse_retirement_receipt(*text);
  if (!receipt) return fail(std::string(kReceiptInvalid));
  if (!valid_opaque_identifier(receipt->operation_id) || !valid_opaque_capability(receipt->ack_capability) ||
      !https_origin_shape(receipt->server_origin)) {
    return fail(std::string(kReceiptValidation));
  }
  const auto now = unix_now_ms_since_epoch(clock);
  if (!now) return fail(std::string(kClockInvalid));
  if (*now >= receipt->ack_expires_at_ms) return fail(std::string(kReceiptExpired));

  json::Writer w(json::Layout::kCompact);
  w.begin_object()
      .field("ack_capability", receipt->ack_capability)
      .field("operation_id", receipt->operation_id)
      .end_object();
  auto body = std::move(w).finish();
  if (!body) return fail(std::string(kAckSerialize));
  auto reply = post(receipt->server_origin + std::string(kRetirementAckPath), *body);
  if (!reply) return fail(std::string(kAckRequestFailed));
  if (reply->status != 200) return fail(std::string(kAckUnexpectedStatus));
  auto answer = json::parse(reply->body);
  if (!answer) return fail(std::string(kAckResponseInvalid));
  const json::Value* operation = answer->find("operation_id");
  const json::Value* status = answer->find("status");
  if (operation == nullptr || !operation->is_string() || operation->as_string() != receipt->operation_id ||
      status == nullptr || !status->is_string() || status->as_string() != kAcknowledged) {
    return fail(std::string(kAckNotConfirmed));
  }
  if (auto s = pf::remove_file(path); !s) return fail(std::string(kReceiptRemoveFailed));
  return true;
}

}  // namespace ostrel::core
