// The publisher's operations on the protected identity record: the identity
// sync of heartbeat replies, the activation after enrollment and the server
// retirement check.
#include <string>
#include <utility>

#include "base/json_reader.hpp"
#include "identity/heartbeat.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core {

namespace {

namespace pf = ostrel::platform;
using identity::AgentIdentityRecord;
using identity::IdentityState;


bool same_trust(const AgentIdentityRecord& record, const IdentitySyncContext& context) {
  return record.server_origin == context.server_origin &&
         record.admin_signing_key_id == context.admin_signing_key_id &&
         record.admin_signing_fingerprint == context.admin_signing_fingerprint &&
         record.admin_hpke_key_id == context.admin_hpke_key_id;
}

// What a look at the record path found, for identity sync and reconciliation.
enum class Look { kMissing, kRegular, kInspectFailed, kNotRegular };

Look look_at(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return Look::kInspectFailed;
  switch (info->kind) {
    case pf::EntryKind::kMissing:
      return Look::kMissing;
    case pf::EntryKind::kRegularFile:
      return Look::kRegular;
    case pf::EntryKind::kDirectory:
    case pf::EntryKind::kReparsePoint:
    case pf::EntryKind::kOther:
      return Look::kNotRegular;
  }
  return Look::kNotRegular;
}

// Never through a link, never a FIFO, never more than a record can hold.
Result<std::string, pf::IoError> read_record(const std::filesystem::path& path) {
  return pf::read_file_bounded(path, identity::kMaxIdentityRecordBytes);
}

HeartbeatError sync_error(std::string text) { return HeartbeatError::transport(std::move(text)); }
HeartbeatError reconcile_error(std::string text) { return HeartbeatError::credential_persistence(std::move(text)); }

}  // namespace

Result<IdentitySync, json::Error> read_identity_sync(const json::Value& value) {
  IdentitySync sync;
  json::RecordReader r(value, json::Unknown::kRefuse);
  r.required("entity_id", sync.entity_id).required("agent_id", sync.agent_id);
  if (auto s = r.finish(); !s) {
    json::Error e = s.error();
    if (e.field.empty()) e.field = kIdentitySyncItem;
    return fail(e);
  }
  return sync;
}

Status<HeartbeatError> HeartbeatPublisher::persist_identity_sync(ByteView plaintext) const {
  if (plaintext.empty()) return {};
  const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  auto document = json::parse(text);
  if (!document) return fail(HeartbeatError::payload(document.error().message()));
  const json::Value* member = document->find("identity_sync");
  if (member == nullptr) return {};

  auto sync = read_identity_sync(*member);
  if (!sync) return fail(HeartbeatError::payload(sync.error().message()));
  if (!identity::is_canonical_uuid_v4(sync->entity_id)) {
    return fail(sync_error("signed identity sync returned an invalid entity UUID"));
  }
  auto agent_id = identity::validate_agent_id(sync->agent_id);
  if (!agent_id) return fail(HeartbeatError::payload(std::string(identity::message(agent_id.error()))));
  if (identity::is_canonical_uuid_v4(device_id_) && device_id_ != sync->entity_id) {
    return fail(sync_error("signed identity sync does not match the active entity UUID"));
  }
  if (!identity_sync_context_) return fail(sync_error("identity sync trust context is not configured"));
  const IdentitySyncContext& context = *identity_sync_context_;

  const std::filesystem::path path = identity_record_path();
  AgentIdentityRecord record;
  switch (look_at(path)) {
    case Look::kInspectFailed:
      return fail(sync_error("could not inspect protected identity record"));
    case Look::kNotRegular:
      return fail(sync_error("protected identity record is not a regular file"));
    case Look::kMissing:
      record.entity_id = sync->entity_id;
      record.server_origin = context.server_origin;
      record.admin_signing_key_id = context.admin_signing_key_id;
      record.admin_signing_fingerprint = context.admin_signing_fingerprint;
      record.admin_hpke_key_id = context.admin_hpke_key_id;
      record.device_key_reference = std::string(identity::kDeviceKeyReference);
      if (!identity::is_canonical_uuid_v4(device_id_)) record.legacy_device_id = device_id_;
      break;
    case Look::kRegular: {
      auto bytes = read_record(path);
      if (!bytes) return fail(sync_error("could not read identity record"));
      auto existing = identity::parse_identity_record(*bytes);
      if (!existing) return fail(sync_error("protected identity record is invalid"));
      if (auto s = existing->validate(); !s) {
        return fail(sync_error("protected identity record failed validation: " +
                               std::string(identity::message(s.error()))));
      }
      const bool legacy_matches = !existing->legacy_device_id || *existing->legacy_device_id == device_id_;
      if (existing->entity_id != sync->entity_id || !same_trust(*existing, context) || !legacy_matches) {
        return fail(sync_error("identity sync conflicts with protected installation identity"));
      }
      // A retirement the server has accepted is not undone by a later sync.
      if (existing->state == IdentityState::kRetirementPending) {
        return fail(sync_error("identity sync refused: protected installation identity is pending retirement"));
      }
      record = std::move(existing).value();
      break;
    }
  }

  record.agent_id = std::move(agent_id).value();
  record.state = IdentityState::kActive;
  if (auto s = identity::persist_identity_record(path, record); !s) {
    return fail(sync_error(std::string(identity::message(s.error()))));
  }
  return {};
}

Status<HeartbeatError> HeartbeatPublisher::reconcile_identity_state() const {
  const std::filesystem::path path = identity_record_path();
  switch (look_at(path)) {
    case Look::kMissing:
      return {};
    case Look::kInspectFailed:
      return fail(reconcile_error("could not inspect pending identity record"));
    case Look::kNotRegular:
      return fail(reconcile_error("pending identity record is not a regular file"));
    case Look::kRegular:
      break;
  }
  auto bytes = read_record(path);
  if (!bytes) return fail(reconcile_error("could not read pending identity record"));
  auto record = identity::parse_identity_record(*bytes);
  if (!record) return fail(reconcile_error("pending identity record is invalid"));
  if (auto s = record->validate(); !s) return fail(reconcile_error(std::string(identity::message(s.error()))));
  if (record->wire_device_id() != device_id_) {
    return fail(reconcile_error("pending identity does not match the enrolled device"));
  }
  switch (record->state) {
    case IdentityState::kActive:
      return {};
    case IdentityState::kRetirementPending:
      return fail(reconcile_error("device identity is not eligible for enrollment activation"));
    case IdentityState::kPending:
      break;
  }
  record->state = IdentityState::kActive;
  if (auto s = identity::persist_identity_record(path, *record); !s) {
    return fail(reconcile_error(std::string(identity::message(s.error()))));
  }
  return {};
}

Result<bool, HeartbeatError> HeartbeatPublisher::check_server_retirement() const {
  if (!identity_sync_context_) return fail(sync_error("retirement trust context is not configured"));
  const IdentitySyncContext& context = *identity_sync_context_;

  auto record = identity::read_identity_record(identity_record_path());
  if (!record) {
    switch (record.error().fault) {
      case identity::IdentityReadFault::kMissing:
      case identity::IdentityReadFault::kInspectFailed:
      case identity::IdentityReadFault::kReadFailed:
        return fail(sync_error("protected identity record is unavailable"));
      case identity::IdentityReadFault::kNotRegularFile:
      case identity::IdentityReadFault::kTooLarge:
        return fail(sync_error("protected identity record is not a safe regular file"));
      case identity::IdentityReadFault::kInvalid:
        return fail(sync_error("protected identity record is invalid"));
      case identity::IdentityReadFault::kValidationFailed:
        return fail(sync_error(std::string(identity::message(record.error().validation))));
    }
    return fail(sync_error("protected identity record is unavailable"));
  }
  if (!same_trust(*record, context) || record->wire_device_id() != device_id_) {
    return fail(sync_error("protected identity does not match this service configuration"));
  }
  auto receipt = request_retirement(credentials_, context.server_origin, *record, context.admin_signing_key_id,
                                    context.admin_signing_public_key, context.admin_hpke_key_id,
                                    context.admin_hpke_public_key, "status", *transport_);
  if (!receipt) return fail(std::move(receipt).error());
  return receipt->has_value();
}

}  // namespace ostrel::core
