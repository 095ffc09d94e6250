#include "identity/identity.hpp"

#include <string>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::identity {
namespace {

namespace pf = platform;

constexpr std::string_view kHttpsPrefix = "https://";

using platform::has_control_character;

bool valid_server_origin(std::string_view origin) {
  if (!origin.starts_with(kHttpsPrefix) || origin.size() == kHttpsPrefix.size()) return false;
  const std::string_view rest = origin.substr(kHttpsPrefix.size());
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return rest.front() != '.' && origin.back() != '.';
}

bool blank_after_trim(std::string_view text) { return pf::trim_unicode_white_space(text).empty(); }

bool valid_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!platform::is_hex_digit(c)) return false;
  }
  return true;
}

Result<IdentityState, json::Error> read_state(const json::Value& v) {
  if (!v.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto state = identity_state_from_name(v.as_string());
  if (!state) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *state;
}

Result<AgentIdentityRecord, json::Error> read_record(const json::Value& value) {
  AgentIdentityRecord r;
  json::RecordReader reader(value, json::Unknown::kRefuse, json::Form::kObject);
  reader.required("schema_version", r.schema_version)
      .required("entity_id", r.entity_id)
      .required("agent_id", r.agent_id)
      .required("server_origin", r.server_origin)
      .required("admin_signing_key_id", r.admin_signing_key_id)
      .required("admin_signing_fingerprint", r.admin_signing_fingerprint)
      .required("admin_hpke_key_id", r.admin_hpke_key_id)
      .required("device_key_reference", r.device_key_reference)
      .required("state", r.state, read_state)
      .optional("legacy_device_id", r.legacy_device_id);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return r;
}

IdentityReadError read_fault(IdentityReadFault fault) {
  IdentityReadError e;
  e.fault = fault;
  return e;
}

IdentityReadError io_fault(IdentityReadFault fault, pf::IoError io) {
  IdentityReadError e = read_fault(fault);
  e.io = std::move(io);
  return e;
}

}  // namespace

std::string_view message(IdentityError error) {
  switch (error) {
    case IdentityError::kUnsupportedSchema:
      return "identity record schema is unsupported";
    case IdentityError::kInvalidEntityId:
      return "entity_id must be a canonical UUID v4";
    case IdentityError::kInvalidAgentId:
      return "agent_id is empty, too long, or contains control characters";
    case IdentityError::kInvalidServerOrigin:
      return "server_origin must be an HTTPS origin";
    case IdentityError::kInvalidTrustBinding:
      return "identity trust binding is incomplete or invalid";
    case IdentityError::kInvalidLegacyDeviceId:
      return "legacy_device_id is invalid";
    case IdentityError::kUnsafePath:
      return "identity path is not a safe regular file in a regular directory";
    case IdentityError::kPersistFailed:
      return "could not persist the identity record";
  }
  return "could not persist the identity record";
}

std::string_view identity_state_name(IdentityState state) {
  switch (state) {
    case IdentityState::kPending:
      return "pending";
    case IdentityState::kActive:
      return "active";
    case IdentityState::kRetirementPending:
      return "retirement_pending";
  }
  return "pending";
}

std::optional<IdentityState> identity_state_from_name(std::string_view name) {
  if (name == "pending") return IdentityState::kPending;
  if (name == "active") return IdentityState::kActive;
  if (name == "retirement_pending") return IdentityState::kRetirementPending;
  return std::nullopt;
}

Result<std::string, IdentityError> validate_agent_id(std::string_view text) {
  if (text.empty()) return fail(IdentityError::kInvalidAgentId);
  // nfc() refuses what cannot be UTF-16 (ill-formed UTF-8, surrogates), so the
  // sizing, filling and back-conversion failures all end here.
  std::optional<std::string> normalised = pf::nfc(text);
  if (!normalised) return fail(IdentityError::kInvalidAgentId);
  const std::string_view trimmed = pf::trim_unicode_white_space(*normalised);
  if (trimmed.empty()) return fail(IdentityError::kInvalidAgentId);
  const std::optional<std::size_t> count = pf::count_scalar_values(trimmed);
  if (!count || *count > kMaxAgentIdScalarValues) return fail(IdentityError::kInvalidAgentId);
  if (has_control_character(trimmed)) return fail(IdentityError::kInvalidAgentId);
  return std::string(trimmed);
}

std::string format_uuid(std::string_view hex32) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex32.size(); ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex32[i];
  }
  return out;
}

std::optional<std::string> random_uuid_v4() {
  std::uint8_t bytes[16];
  if (!platform::try_fill_random(bytes)) return std::nullopt;
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return format_uuid(encoding::hex_lower(std::span<const std::uint8_t>(bytes)));
}

bool is_canonical_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
    } else if (!platform::is_lower_hex_digit(text[i])) {
      return false;
    }
  }
  if (text[14] != '4') return false;
  const char variant = text[19];
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

Status<IdentityError> AgentIdentityRecord::validate() const {
  if (schema_version != kIdentitySchemaVersion) return fail(IdentityError::kUnsupportedSchema);
  if (!is_canonical_uuid_v4(entity_id)) return fail(IdentityError::kInvalidEntityId);
  if (auto id = validate_agent_id(agent_id); !id) return fail(id.error());
  if (!valid_server_origin(server_origin)) return fail(IdentityError::kInvalidServerOrigin);
  if (blank_after_trim(admin_signing_key_id) || blank_after_trim(admin_hpke_key_id) ||
      device_key_reference != kDeviceKeyReference || !valid_fingerprint(admin_signing_fingerprint)) {
    return fail(IdentityError::kInvalidTrustBinding);
  }
  if (legacy_device_id && (legacy_device_id->empty() || legacy_device_id->size() > kMaxLegacyDeviceIdBytes)) {
    return fail(IdentityError::kInvalidLegacyDeviceId);
  }
  return {};
}

Result<std::string, json::Error> serialize_identity_record(const AgentIdentityRecord& record) {
  json::Writer w(json::Layout::kPretty);
  w.begin_object()
      .field("schema_version", record.schema_version)
      .field("entity_id", record.entity_id)
      .field("agent_id", record.agent_id)
      .field("server_origin", record.server_origin)
      .field("admin_signing_key_id", record.admin_signing_key_id)
      .field("admin_signing_fingerprint", record.admin_signing_fingerprint)
      .field("admin_hpke_key_id", record.admin_hpke_key_id)
      .field("device_key_reference", record.device_key_reference)
      .field("state", identity_state_name(record.state));
  if (record.legacy_device_id) w.field("legacy_device_id", *record.legacy_device_id);
  w.end_object();
  return std::move(w).finish();
}

Result<AgentIdentityRecord, json::Error> parse_identity_record(std::string_view text) {
  return json::read_text(text, read_record);
}

Result<AgentIdentityRecord, IdentityReadError> read_identity_record(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return fail(io_fault(IdentityReadFault::kInspectFailed, std::move(info).error()));
  switch (info->kind) {
    case pf::EntryKind::kMissing:
      return fail(read_fault(IdentityReadFault::kMissing));
    case pf::EntryKind::kRegularFile:
      break;
    case pf::EntryKind::kDirectory:
    case pf::EntryKind::kReparsePoint:
    case pf::EntryKind::kOther:
      return fail(read_fault(IdentityReadFault::kNotRegularFile));
  }
  if (info->size > kMaxIdentityRecordBytes) return fail(read_fault(IdentityReadFault::kTooLarge));

  // The entry can change after the look; the read refuses the same things.
  auto bytes = read_bounded_regular_file(path, kMaxIdentityRecordBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case pf::IoErrorKind::kReparsePoint:
      case pf::IoErrorKind::kIsDirectory:
      case pf::IoErrorKind::kNotRegularFile:
        return fail(read_fault(IdentityReadFault::kNotRegularFile));
      case pf::IoErrorKind::kTooLarge:
        return fail(read_fault(IdentityReadFault::kTooLarge));
      default:
        return fail(io_fault(IdentityReadFault::kReadFailed, std::move(bytes).error()));
    }
  }

  auto record = parse_identity_record(*bytes);
  if (!record) {
    IdentityReadError e = read_fault(IdentityReadFault::kInvalid);
    e.json = record.error();
    return fail(std::move(e));
  }
  if (auto s = record->validate(); !s) {
    IdentityReadError e = read_fault(IdentityReadFault::kValidationFailed);
    e.validation = s.error();
    return fail(std::move(e));
  }
  return std::move(record).value();
}

Status<IdentityError> persist_identity_record(const std::filesystem::path& target,
                                              const AgentIdentityRecord& record) {
  if (auto s = record.validate(); !s) return s;

  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(IdentityError::kUnsafePath);
  auto parent_info = pf::query_entry(parent);
  if (!parent_info || parent_info->kind != pf::EntryKind::kDirectory) return fail(IdentityError::kUnsafePath);
  // An unreadable target lets the write go on: the move replaces the name.
  if (auto target_info = pf::query_entry(target); target_info && target_info->is_directory_or_link()) {
    return fail(IdentityError::kUnsafePath);
  }

  auto bytes = serialize_identity_record(record);
  if (!bytes) return fail(IdentityError::kPersistFailed);

  StateFileWrite write;
  write.target = target;
  write.temporary = parent / (".device-identity-" + std::to_string(pf::current_process_id()) + ".tmp");
  // A leftover of an earlier process with this id would otherwise block every
  // later write until retirement.
  write.creation = TemporaryCreation::kCreateNewRemovingStale;
  write.remove_temporary_on_failure = true;
  if (auto s = replace_atomically(write, *bytes); !s) return fail(IdentityError::kPersistFailed);
  return {};
}

}  // namespace ostrel::core::identity
