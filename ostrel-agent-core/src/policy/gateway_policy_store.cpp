#include "policy/gateway_policy_store.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"

namespace ostrel::core::gateway_policy {

namespace pf = platform;

std::string StoreError::message() const {
  switch (kind) {
    case Kind::kReadFailed:
      return "could not read protected Gateway policy: " + os_text;
    case Kind::kInvalid:
      return "protected Gateway policy is invalid";
    case Kind::kVersionUnsupported:
      return "protected Gateway policy version is unsupported";
    case Kind::kPolicyInvalid:
      return std::string(gateway_policy::message(policy_error));
    case Kind::kAdminIdentityInvalid:
      return "configured Admin identity is invalid: " + std::string(core::message(verify_error));
    case Kind::kSignatureInvalid:
      return "stored Gateway policy signature is invalid: " + std::string(core::message(verify_error));
    case Kind::kBodyMissing:
      return "stored signed Gateway policy body is missing";
    case Kind::kBodyInvalid:
      return "stored signed Gateway policy body is invalid";
    case Kind::kSignatureMismatch:
      return "stored Gateway policy does not match its Admin signature";
    case Kind::kEncodeFailed:
      return "could not encode protected Gateway policy";
    case Kind::kWriteFailed:
      return os_text;
  }
  return "protected Gateway policy is invalid";
}

std::string UpdateError::message() const {
  switch (kind) {
    case Kind::kPolicyInvalid:
      return std::string(gateway_policy::message(policy_error));
    case Kind::kOlderRevision:
      return "Admin Gateway policy revision is older than the accepted policy";
    case Kind::kDifferentAtRevision:
      return "Admin returned a different Gateway policy at the same revision";
  }
  return "Admin Gateway policy revision is older than the accepted policy";
}

std::uint64_t now_ms() { return unix_now_ms(*system_clocks().wall); }
std::uint64_t now_ms(const WallClock& clock) { return unix_now_ms(clock); }

namespace {

StoreError store_error(StoreError::Kind kind) {
  StoreError e;
  e.kind = kind;
  return e;
}

// The envelope reader skips unknown members; in a file of ours nothing but
// the four members may stand.
Result<SignedEnvelope, json::Error> read_stored_envelope(const json::Value& value) {
  if (value.is_object()) {
    static constexpr std::array<std::string_view, 4> kMembers = {"version", "key_id", "payload_b64",
                                                                 "signature_b64"};
    for (const json::Member& m : value.as_object()) {
      bool known = false;
      for (std::string_view name : kMembers) known = known || m.key == name;
      if (!known) return fail(json::Error{json::ErrorKind::kUnknownField, "signed_envelope"});
    }
  }
  return SignedEnvelope::from_json_value(value);
}

Result<PersistedPolicy, json::Error> read_persisted_policy(const json::Value& value) {
  PersistedPolicy p;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("store_version", p.store_version)
      .required("accepted_at_ms", p.accepted_at_ms)
      .required("policy", p.policy, read_gateway_policy)
      .required("signed_envelope", p.signed_envelope, read_stored_envelope);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return p;
}

Result<GatewaySelection, json::Error> read_selection(const json::Value& value) {
  GatewaySelection s;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("id", s.id)
      .required("public_url", s.public_url)
      .optional("policy_revision", s.policy_revision)
      .required("used_local_override", s.used_local_override)
      .required("selected_at_ms", s.selected_at_ms);
  if (auto st = r.finish(); !st) return fail(std::move(st).error());
  if (s.id.empty()) return fail(json::Error{json::ErrorKind::kInvalidValue, "id"});
  if (!valid_public_origin(s.public_url)) return fail(json::Error{json::ErrorKind::kInvalidValue, "public_url"});
  return s;
}

}  // namespace

Result<GatewaySelection, json::Error> parse_selection(std::string_view text) {
  json::ParseOptions options;
  options.max_bytes = kMaxSelectionFileBytes;
  options.duplicates = json::DuplicateKeys::kRefuse;
  return json::read_text(text, read_selection, options);
}

Result<std::optional<GatewaySelection>, std::string> load_gateway_selection(
    const std::filesystem::path& data_directory) {
  using Out = std::optional<GatewaySelection>;
  auto bytes = pf::read_file_bounded(data_directory / kSelectionFileName, kMaxSelectionFileBytes);
  if (!bytes) {
    if (bytes.error().kind == pf::IoErrorKind::kNotFound) return Out{};
    return fail("could not read Gateway selection status: " + bytes.error().text());
  }
  auto parsed = parse_selection(*bytes);
  if (!parsed) return fail(std::string("stored Gateway selection status is invalid"));
  return Out{std::move(parsed).value()};
}

Result<PersistedPolicy, json::Error> parse_persisted_policy(std::string_view text) {
  return json::read_text(text, read_persisted_policy);
}

Result<std::string, json::Error> write_persisted_policy(const PersistedPolicy& record) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object()
      .field("store_version", record.store_version)
      .field("accepted_at_ms", record.accepted_at_ms)
      .field("policy", to_json(record.policy))
      .key("signed_envelope");
  record.signed_envelope.write_to(w);
  w.end_object();
  return std::move(w).finish();
}

Result<std::string, json::Error> write_selection(const GatewaySelection& selection) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object().field("id", selection.id).field("public_url", selection.public_url).key("policy_revision");
  if (selection.policy_revision) {
    w.number(*selection.policy_revision);
  } else {
    w.null();
  }
  w.field("used_local_override", selection.used_local_override)
      .field("selected_at_ms", selection.selected_at_ms)
      .end_object();
  return std::move(w).finish();
}

Result<std::optional<PersistedPolicy>, StoreError> load_persisted_policy(
    const std::filesystem::path& data_directory, std::string_view device_id,
    std::string_view admin_signing_key_id, std::string_view admin_signing_public_key) {
  using Out = std::optional<PersistedPolicy>;
  using Kind = StoreError::Kind;

  // Never through a link, never a FIFO, never more than any accepted policy.
  auto bytes = pf::read_file_bounded(data_directory / kPolicyFileName, kMaxPolicyFileBytes);
  if (!bytes) {
    if (bytes.error().kind == pf::IoErrorKind::kNotFound) return Out{};
    StoreError e = store_error(Kind::kReadFailed);
    e.os_text = bytes.error().text();
    return fail(std::move(e));
  }

  auto parsed = parse_persisted_policy(*bytes);
  if (!parsed) return fail(store_error(Kind::kInvalid));
  PersistedPolicy stored = std::move(parsed).value();
  if (stored.store_version != kStoreVersion) return fail(store_error(Kind::kVersionUnsupported));
  if (auto valid = stored.policy.validate(); !valid) {
    StoreError e = store_error(Kind::kPolicyInvalid);
    e.policy_error = valid.error();
    return fail(std::move(e));
  }

  // No replay ledger: the stored message id was recorded when it was accepted.
  auto verifier = AdminMessageVerifier::create(std::string(admin_signing_key_id), admin_signing_public_key,
                                               std::string(device_id));
  if (!verifier) {
    StoreError e = store_error(Kind::kAdminIdentityInvalid);
    e.verify_error = verifier.error();
    return fail(std::move(e));
  }
  auto payload = (*verifier)->verify(stored.signed_envelope, stored.accepted_at_ms);
  if (!payload) {
    StoreError e = store_error(Kind::kSignatureInvalid);
    e.verify_error = payload.error();
    return fail(std::move(e));
  }

  const json::Value* body = payload->find_extra("body");
  if (body == nullptr) return fail(store_error(Kind::kBodyMissing));
  auto signed_policy = read_gateway_policy(*body);
  if (!signed_policy) return fail(store_error(Kind::kBodyInvalid));
  if (payload->kind != kGatewayPolicyKind || *signed_policy != stored.policy) {
    return fail(store_error(Kind::kSignatureMismatch));
  }
  return Out{std::move(stored)};
}

Result<GatewayPolicyUpdate, UpdateError> classify_policy_update(const std::optional<GatewayPolicy>& current,
                                                                const GatewayPolicy& fetched) {
  using Kind = UpdateError::Kind;
  if (auto valid = fetched.validate(); !valid) return fail(UpdateError{Kind::kPolicyInvalid, valid.error()});
  if (!current) return GatewayPolicyUpdate::kAccept;
  if (current->revision > fetched.revision) return fail(UpdateError{Kind::kOlderRevision, {}});
  if (current->revision == fetched.revision) {
    if (*current == fetched) return GatewayPolicyUpdate::kUnchanged;
    return fail(UpdateError{Kind::kDifferentAtRevision, {}});
  }
  return GatewayPolicyUpdate::kAccept;
}

Status<StoreError> persist_policy(const std::filesystem::path& data_directory, const PersistedPolicy& record) {
  auto text = write_persisted_policy(record);
  if (!text) return fail(store_error(StoreError::Kind::kEncodeFailed));
  if (auto written = write_atomic(data_directory / kPolicyFileName, *text); !written) {
    StoreError e = store_error(StoreError::Kind::kWriteFailed);
    e.os_text = written.error().text();
    return fail(std::move(e));
  }
  return {};
}

GatewaySelection record_selection(const std::filesystem::path& data_directory, GatewaySelection selection) {
  // The record only informs the administration program; losing it must not
  // undo a selection.
  if (auto text = write_selection(selection)) {
    (void)write_atomic(data_directory / kSelectionFileName, *text);
  }
  return selection;
}

Status<pf::IoError> write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // The Gateway files live in the data directory: made protected if missing.
  if (target.has_parent_path()) {
    if (auto made = create_data_directory(target.parent_path()); !made) return made;
  }
  StateFileWrite write;
  write.target = target;
  write.temporary = pid_temporary_path(target);
  write.creation = TemporaryCreation::kCreateOrTruncate;
  write.remove_temporary_on_failure = false;
  return replace_atomically(write, bytes);
}

}  // namespace ostrel::core::gateway_policy
