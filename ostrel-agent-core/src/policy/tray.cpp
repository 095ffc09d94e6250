#include "policy/tray.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::core::tray {
namespace {

namespace pf = platform;

std::atomic<std::uint64_t> temporary_counter{0};

Err<std::string> error_text(std::string_view text) { return fail(std::string(text)); }

Result<TrayPolicyMode, json::Error> read_mode(const json::Value& value) {
  if (!value.is_string()) return fail(json::Error{json::ErrorKind::kWrongType});
  auto mode = remote_agent_policy::tray_mode_from_string(value.as_string());
  if (!mode) return fail(json::Error{json::ErrorKind::kInvalidValue});
  return *mode;
}

std::filesystem::path tray_status_of(const std::filesystem::path& program_data) {
  return program_data / kControlFolderName / kTrayStatusFolderName;
}

}  // namespace

Result<std::string, json::Error> write_tray_public_status(const TrayPublicStatus& status) {
  json::Writer w;
  w.begin_object()
      .field("schema_version", status.schema_version)
      .field("policy", remote_agent_policy::to_string(status.policy))
      .field("local_enabled", status.local_enabled)
      .field("updating", status.updating)
      .key("active_until_ms");
  if (status.active_until_ms) {
    w.number(*status.active_until_ms);
  } else {
    w.null();
  }
  w.field("updated_at_ms", status.updated_at_ms).end_object();
  return std::move(w).finish();
}

Result<TrayPublicStatus, std::string> parse_tray_public_status(std::string_view text) {
  auto parsed = json::read_text(text, [](const json::Value& value) -> Result<TrayPublicStatus, json::Error> {
    TrayPublicStatus s;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("schema_version", s.schema_version)
        .required("policy", s.policy, read_mode)
        .required("local_enabled", s.local_enabled)
        .required("updating", s.updating)
        .optional("active_until_ms", s.active_until_ms)
        .required("updated_at_ms", s.updated_at_ms);
    if (auto st = r.finish(); !st) return fail(st.error());
    return s;
  });
  if (!parsed) return error_text(kStatusMalformed);
  if (parsed->schema_version != kSchemaVersion) return error_text(kStatusSchema);
  return std::move(parsed).value();
}

bool public_status_fresh(const TrayPublicStatus& status, std::uint64_t now_ms) {
  return status.updated_at_ms <= saturating_add(now_ms, kStatusAheadMs) &&
         saturating_add(status.updated_at_ms, kStatusBehindMs) >= now_ms;
}

Result<LocalTrayPreference, std::string> parse_local_tray_preference(std::string_view text) {
  auto parsed = json::read_text(text, [](const json::Value& value) -> Result<LocalTrayPreference, json::Error> {
    LocalTrayPreference p;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("schema_version", p.schema_version).required("enabled", p.enabled);
    if (auto st = r.finish(); !st) return fail(st.error());
    return p;
  });
  if (!parsed) return error_text(kPreferenceMalformed);
  return std::move(parsed).value();
}

Result<std::filesystem::path, platform::HResult> program_data_directory_with_hresult() {
  return pf::program_data_directory_with_hresult();
}

Result<std::filesystem::path, std::string> program_data_directory() {
  auto found = program_data_directory_with_hresult();
  if (found) return std::move(found).value();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(static_cast<std::uint32_t>(found.error())));
  return fail("ProgramData known folder lookup failed (" + std::string(code) + ")");
}

Result<std::filesystem::path, std::string> validate_program_data(const std::filesystem::path& path) {
  auto known = program_data_directory();
  if (!known) return fail(std::move(known).error());
  // Component by component: a trailing separator is one more, empty, name.
  const std::filesystem::path given = !path.has_filename() && path.has_relative_path() ? path.parent_path() : path;
  if (given.compare(*known) != 0) return error_text(kNotProgramData);
  if (auto plain = reject_reparse(*known); !plain) return fail(plain.error());
  return std::move(known).value();
}

Status<std::string> require_trusted_owner(const std::filesystem::path& path) {
  auto owner = pf::read_owner_sid(path);
  if (!owner || owner->empty()) return fail_text(kOwnerUnverified);
  if (*owner != pf::kSidSystem && *owner != pf::kSidAdministrators) return fail_text(kOwnerUntrusted);
  return {};
}

Result<std::filesystem::path, std::string> ensure_public_status_directory(const std::filesystem::path& program_data) {
  const std::filesystem::path control = program_data / kControlFolderName;
  if (auto plain = reject_reparse(program_data); !plain) return fail(plain.error());
  if (auto plain = reject_reparse(control); !plain) return fail(plain.error());
  if (auto owned = require_trusted_owner(control); !owned) return fail(owned.error());
  const std::filesystem::path tray_status = control / kTrayStatusFolderName;
  auto opened = pf::open_directory(control);
  if (!opened) return fail(opened.error().text());
  // One level, below the folder just checked. Something already there that
  // is a link is refused by the reparse check below, as on Windows.
  auto made = opened->create_or_open_subdirectory(kTrayStatusFolderName);
  if (!made && made.error().kind != pf::IoErrorKind::kReparsePoint) return fail(made.error().text());
  if (auto plain = reject_reparse(tray_status); !plain) return fail(plain.error());
  return tray_status;
}

Status<std::string> validate_public_status_path(const std::filesystem::path& program_data,
                                                const std::filesystem::path& tray_status) {
  const std::filesystem::path control = program_data / kControlFolderName;
  if (auto plain = reject_reparse(program_data); !plain) return plain;
  if (auto plain = reject_reparse(control); !plain) return plain;
  if (auto plain = reject_reparse(tray_status); !plain) return plain;
  if (auto owned = require_trusted_owner(control); !owned) return owned;
  return require_trusted_owner(tray_status);
}

Status<std::string> set_public_status_acl(const std::filesystem::path& path, bool is_folder) {
  const std::string_view sddl = is_folder ? kFolderSddl : kFileSddl;
  auto descriptor = pf::parse_sddl(sddl);
  if (!descriptor) return fail_text(descriptor.error().text());
  if (!descriptor->has_dacl || !descriptor->owner_sid) return fail_text(kAclUnconstructed);
  if (auto applied = pf::apply_sddl(path, sddl, pf::PathLinks::kRefuseFinal); !applied) {
    return fail_text(applied.error().text());
  }
  return {};
}

Result<std::string, platform::IoError> read_limited(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = pf::open_file(path, {pf::FileAccess::kRead, pf::FileDisposition::kOpenExisting});
  if (!file) return fail(std::move(file).error());
  auto bytes = file->read_to_end(limit);
  if (!bytes) {
    if (bytes.error().kind == pf::IoErrorKind::kTooLarge) {
      return fail(pf::IoError::make(pf::IoErrorKind::kInvalidData, std::string(kOversized)));
    }
    return fail(std::move(bytes).error());
  }
  return std::move(bytes).value();
}

Status<std::string> reject_reparse(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info || !info->exists() || info->has_reparse_attribute()) {
    return fail_text("tray status path is missing or contains a reparse point");
  }
  return {};
}

Status<std::string> reject_existing_reparse(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (info && info->has_reparse_attribute()) return fail_text("tray status file is a reparse point");
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  const std::uint64_t n = temporary_counter.fetch_add(1) + 1;
  return std::filesystem::path(target.string() + "." + std::to_string(pf::current_process_id()) + "." +
                               std::to_string(n) + ".tmp");
}

Status<std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  if (auto written = write_temporary_file(path, bytes, TemporaryCreation::kCreateNew); !written) {
    return fail_text(written.error().text());
  }
  return {};
}

Status<std::string> atomic_replace(const std::filesystem::path& temporary, const std::filesystem::path& target) {
  if (auto moved = pf::replace_file(temporary, target); !moved) {
    (void)pf::remove_file(temporary);
    return fail_text(moved.error().text());
  }
  return {};
}

Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path temporary = temporary_path(target);
  TemporaryStage stage = TemporaryStage::kCreate;
  if (auto written = write_temporary_file(temporary, bytes, TemporaryCreation::kCreateNew, &stage); !written) {
    if (stage == TemporaryStage::kWrite) (void)pf::remove_file(temporary);
    return fail_text(written.error().text());
  }
  return atomic_replace(temporary, target);
}

Status<std::string> write_public_status(const std::filesystem::path& program_data_path,
                                        const TrayPublicStatus& status) {
  auto program_data = validate_program_data(program_data_path);
  if (!program_data) return fail(std::move(program_data).error());
  auto tray_status = ensure_public_status_directory(*program_data);
  if (!tray_status) return fail(std::move(tray_status).error());
  if (auto acl = set_public_status_acl(*tray_status, true); !acl) return acl;
  auto text = write_tray_public_status(status);
  if (!text) return fail_text(text.error().message());
  const std::filesystem::path target = *tray_status / kStatusFileName;
  if (auto plain = reject_existing_reparse(target); !plain) return plain;
  const std::filesystem::path temporary = temporary_path(target);
  TemporaryStage stage = TemporaryStage::kCreate;
  if (auto written = write_temporary_file(temporary, *text, TemporaryCreation::kCreateNew, &stage); !written) {
    if (stage == TemporaryStage::kWrite) (void)pf::remove_file(temporary);
    return fail_text(written.error().text());
  }
  if (auto acl = set_public_status_acl(temporary, false); !acl) {
    (void)pf::remove_file(temporary);
    return acl;
  }
  return atomic_replace(temporary, target);
}

Status<std::string> remove_public_status(const std::filesystem::path& program_data_path) {
  auto program_data = validate_program_data(program_data_path);
  if (!program_data) return fail(std::move(program_data).error());
  const std::filesystem::path tray_status = tray_status_of(*program_data);
  if (auto valid = validate_public_status_path(*program_data, tray_status); !valid) return valid;
  const std::filesystem::path target = tray_status / kStatusFileName;
  if (auto plain = reject_reparse(target); !plain) return plain;
  if (auto removed = pf::remove_file(target); !removed && removed.error().kind != pf::IoErrorKind::kNotFound) {
    return fail_text(removed.error().text());
  }
  return {};
}

Result<bool, std::string> local_enabled(const std::filesystem::path& data_directory) {
  const std::filesystem::path path = data_directory / kTrayPreferenceFileName;
  if (auto plain = reject_existing_reparse(path); !plain) return fail(plain.error());
  auto bytes = read_limited(path, kMaxPreferenceBytes);
  if (!bytes) {
    if (bytes.error().kind == pf::IoErrorKind::kNotFound) return false;
    return fail(std::string(kPreferenceUnreadable) + bytes.error().text());
  }
  auto preference = parse_local_tray_preference(*bytes);
  if (!preference) return fail(std::move(preference).error());
  if (preference->schema_version != kSchemaVersion) return error_text(kPreferenceSchema);
  return preference->enabled;
}

Result<TrayPublicStatus, std::string> read_public_status(const std::filesystem::path& program_data_path) {
  auto program_data = validate_program_data(program_data_path);
  if (!program_data) return fail(std::move(program_data).error());
  const std::filesystem::path tray_status = tray_status_of(*program_data);
  if (auto valid = validate_public_status_path(*program_data, tray_status); !valid) return fail(valid.error());
  const std::filesystem::path file = tray_status / kStatusFileName;
  if (auto plain = reject_reparse(file); !plain) return fail(plain.error());
  if (auto owned = require_trusted_owner(file); !owned) return fail(owned.error());
  auto bytes = read_limited(file, kMaxStatusBytes);
  if (!bytes) return fail(bytes.error().text());
  return parse_tray_public_status(*bytes);
}

std::string local_tray_preference_text(bool enabled) {
  return enabled ? R"({"schema_version":1,"enabled":true})" : R"({"schema_version":1,"enabled":false})";
}

Status<std::string> save_local_enabled(const std::filesystem::path& data_directory, bool enabled) {
  if (auto plain = reject_reparse(data_directory); !plain) return plain;
  auto info = pf::query_entry(data_directory);
  if (!info || !info->exists()) return fail_text("protected Agent data directory is unavailable");
  if (info->kind != pf::EntryKind::kDirectory || info->is_name_surrogate()) {
    return fail_text("protected Agent data path is not a directory");
  }
  const std::filesystem::path target = data_directory / kTrayPreferenceFileName;
  if (auto plain = reject_existing_reparse(target); !plain) return plain;
  return atomic_write(target, local_tray_preference_text(enabled));
}

}  // namespace ostrel::core::tray
