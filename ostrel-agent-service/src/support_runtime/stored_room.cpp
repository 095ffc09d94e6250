#include "support_runtime/stored_room.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support_runtime/windows_acl.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace json = core::json;
namespace pf = platform;

std::mutex g_state_mutex;
std::atomic<bool> g_state_broken{false};
std::atomic<std::uint64_t> g_temp_sequence{1};

Result<LocalDecision, json::Error> read_decision(const json::Value& value) {
  if (!value.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto decision = local_decision_from_string(value.as_string());
  if (!decision) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *decision;
}

bool binding_form(const std::optional<std::string>& binding) {
  if (!binding) return true;
  return core::encoding::is_hex_text(*binding, 64);
}

void remove_quietly(const std::filesystem::path& path) { (void)pf::remove_file(path); }

}  // namespace

std::string_view to_string(LocalDecision decision) {
  switch (decision) {
    case LocalDecision::kPending:
      return "pending";
    case LocalDecision::kApproved:
      return "approved";
    case LocalDecision::kDenied:
      return "denied";
    case LocalDecision::kStopped:
      return "stopped";
    case LocalDecision::kRevoked:
      return "revoked";
  }
  return "pending";
}

std::optional<LocalDecision> local_decision_from_string(std::string_view text) {
  for (LocalDecision d : {LocalDecision::kPending, LocalDecision::kApproved, LocalDecision::kDenied,
                          LocalDecision::kStopped, LocalDecision::kRevoked}) {
    if (to_string(d) == text) return d;
  }
  return std::nullopt;
}

Result<PersistedControl, json::Error> parse_persisted_control(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<PersistedControl, json::Error> {
    PersistedControl room;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("schema_version", room.schema_version)
        .required("highest_epoch", room.highest_epoch)
        .required("room_id", room.room_id)
        .required("grant", room.grant, read_support_grant)
        .required("envelope", room.envelope, core::SignedEnvelope::from_json_value)
        .required("accepted_at_ms", room.accepted_at_ms)
        .required("decision", room.decision, read_decision)
        .defaulted("locally_stopped", room.locally_stopped)
        .optional("user_binding", room.user_binding)
        .optional("view_grant", room.view_grant, read_support_grant)
        .optional("view_user_binding", room.view_user_binding);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return room;
  });
}

Result<std::string, json::Error> persisted_control_text(const PersistedControl& room) {
  json::Writer w;
  w.begin_object()
      .field("schema_version", room.schema_version)
      .field("highest_epoch", room.highest_epoch)
      .field("room_id", room.room_id)
      .key("grant");
  write_support_grant(w, room.grant);
  w.key("envelope");
  room.envelope.write_to(w);
  w.field("accepted_at_ms", room.accepted_at_ms)
      .field("decision", to_string(room.decision))
      .field("locally_stopped", room.locally_stopped);
  write_optional_text(w, "user_binding", room.user_binding);
  w.key("view_grant");
  if (room.view_grant) {
    write_support_grant(w, *room.view_grant);
  } else {
    w.null();
  }
  write_optional_text(w, "view_user_binding", room.view_user_binding);
  w.end_object();
  return std::move(w).finish();
}

Status<std::string> validate_persisted(const PersistedControl& room) {
  const bool ok = room.schema_version == kRoomSchemaVersion && room.highest_epoch != 0 &&
                  room.highest_epoch == room.grant.epoch && room.room_id == room.grant.room_id &&
                  (!room.view_grant || room.view_grant->room_id == room.room_id) &&
                  safe_identifier(room.room_id, kMaxIdentifierBytes) && room.accepted_at_ms != 0 &&
                  binding_form(room.user_binding) && binding_form(room.view_user_binding);
  if (!ok) return fail(std::string(kStateInvalid));
  return {};
}

Status<std::string> reject_reparse(const std::filesystem::path& path) {
  auto entry = pf::query_entry(path);
  if (!entry) return fail(std::string(kStateUnavailable));
  if (entry->is_reparse_point()) return fail(std::string(kStateReparseRefused));
  return {};
}

Result<std::optional<PersistedControl>, std::string> read_state(const std::filesystem::path& path) {
  if (auto s = reject_reparse(path); !s) return fail(s.error());
  auto file = pf::open_for_read(path);
  if (!file) {
    if (file.error().kind == pf::IoErrorKind::kNotFound) return std::optional<PersistedControl>();
    return fail(std::string(kStateUnavailable));
  }
  auto size = file->size();
  if (!size) return fail(std::string(kStateUnavailable));
  if (*size > kMaxRoomBytes) return fail(std::string(kStateOversized));
  auto bytes = file->read_to_end(kMaxRoomBytes);
  if (!bytes) {
    return fail(std::string(bytes.error().kind == pf::IoErrorKind::kTooLarge ? kStateOversized : kStateUnavailable));
  }
  (void)file->close();
  auto room = parse_persisted_control(*bytes);
  if (!room) return fail(std::string(kStateInvalid));
  if (auto valid = validate_persisted(*room); !valid) return fail(valid.error());
  return std::optional<PersistedControl>(std::move(room).value());
}

Status<std::string> write_state(const std::filesystem::path& path, const PersistedControl& room) {
  if (auto s = reject_reparse(path); !s) return s;
  auto text = persisted_control_text(room);
  if (!text) return fail(std::string(kStateInvalid));
  if (text->size() > kMaxRoomBytes) return fail(std::string(kStateOversized));

  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(pf::current_process_id()) + "." + std::to_string(next_temp_sequence()) + ".tmp";
  if (auto written = core::write_temporary_file(temporary, *text, core::TemporaryCreation::kCreateNew); !written) {
    // Only a file this call created is removed; a name that was taken is left.
    if (written.error().kind != pf::IoErrorKind::kAlreadyExists &&
        written.error().kind != pf::IoErrorKind::kReparsePoint) {
      remove_quietly(temporary);
    }
    return fail(std::string(kStateWriteFailed));
  }
  if (auto protected_ = windows_acl::set_system_admin_acl(temporary); !protected_) {
    remove_quietly(temporary);
    return protected_;
  }
  if (auto moved = atomic_replace(temporary, path); !moved) {
    remove_quietly(temporary);
    return moved;
  }
  return {};
}

Status<std::string> atomic_replace(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (!pf::replace_file(temporary, target).ok()) return fail(std::string(kStateWriteFailed));
  return {};
}

std::uint64_t next_temp_sequence() { return g_temp_sequence.fetch_add(1); }

LocalStateGuard::LocalStateGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}

LocalStateGuard::~LocalStateGuard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) g_state_broken.store(true);
  release();
}

void LocalStateGuard::release() {
  if (lock_.owns_lock()) lock_.unlock();
}

Result<LocalStateGuard, std::string> lock_local_state() {
  std::unique_lock<std::mutex> lock(g_state_mutex);
  if (g_state_broken.load()) return fail(std::string(kStateBusy));
  return LocalStateGuard(std::move(lock));
}

void reset_local_state_for_testing() {
  g_state_broken.store(false);
  g_temp_sequence.store(1);
}

}  // namespace ostrel::service::support_runtime
