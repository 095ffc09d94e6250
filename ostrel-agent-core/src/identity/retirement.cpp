#include "identity/retirement.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/owned_environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "base/state_file.hpp"

namespace ostrel::core::identity {
namespace {

namespace pf = ostrel::platform;
namespace reg = ostrel::platform::registry;

constexpr std::array<std::string_view, 4> kBackupPrefixes = {
    "agent.json.", "ostrel-agent.json.", "enrollment-token.", "installer-claim.",
};

constexpr std::array<std::string_view, 20> kTemporaryPrefixes = {
    ".device-identity-", ".identity-receipt-", ".device-credential.json.", "agent.",
    "ostrel-agent.", "device-identity.", "device-credential.", "agent-hpke-key.",
    "enrollment-token.", "installer-claim.", "gateway-policy.", "console-policy.",
    "tray-policy.", "tray-preference.", "tray-session.", "agent-policy.",
    "agent-policy-application.", "support-control.", "cua-worker-in-flight.",
    "support-screenshot-prompt.",
};

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

bool is_plain_directory(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  return info && info->kind == pf::EntryKind::kDirectory;
}

// The registry part of the completeness check: true when no owned name is
// in the service's "Environment" value (or there is no such value).
Result<bool, IdentityError> environment_free_of_owned_names() {
  auto key = reg::open_key(reg::local_machine(), kServiceKeyPath, 0, reg::kKeyQueryValue);
  if (!key) {
    if (key.error() == reg::RegError::kFileNotFound) return true;
    return fail(IdentityError::kPersistFailed);
  }
  reg::ValueReport sizing;
  if (auto s = reg::query_value(*key, kEnvironmentValueName, std::nullopt, &sizing); !s) {
    if (s.error() == reg::RegError::kFileNotFound) return true;
    return fail(IdentityError::kPersistFailed);
  }
  // The service manager reads only a REG_MULTI_SZ as the service's
  // environment: a value of another type holds no owned name, and the
  // retirement edit leaves it as it is.
  if (sizing.type != reg::kRegMultiSz) return true;
  // No whole REG_MULTI_SZ: it has no entries to read and the retirement edit
  // leaves it, so only an owned name's text in its bytes keeps it incomplete.
  if (sizing.data_size > kMaxEnvironmentValueBytes || sizing.data_size % 2 != 0) {
    auto whole = reg::read_value(*key, kEnvironmentValueName);
    if (!whole) return fail(IdentityError::kPersistFailed);
    return !holds_owned_name_text(whole->data);
  }
  if (sizing.data_size == 0) return fail(IdentityError::kPersistFailed);
  std::vector<std::uint8_t> buffer(sizing.data_size);
  reg::ValueReport read;
  if (auto s = reg::query_value(*key, kEnvironmentValueName, std::span<std::uint8_t>(buffer), &read); !s) {
    return fail(IdentityError::kPersistFailed);
  }
  if (read.type != reg::kRegMultiSz || read.data_size < 4 || read.data_size > buffer.size()) {
    return fail(IdentityError::kPersistFailed);
  }
  const std::u16string units =
      pf::utf16::units_from_le_bytes(std::span<const std::uint8_t>(buffer.data(), read.data_size));
  if (units[units.size() - 1] != 0 || units[units.size() - 2] != 0) {
    return fail(IdentityError::kPersistFailed);
  }
  // The same name rule as the retirement edit: what it keeps is accepted,
  // foreign entries whatever their text (invalid UTF-16 included).
  return !holds_owned_entry(units);
}

}  // namespace

Status<IdentityError> persist_json_record(const std::filesystem::path& target, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxJsonRecordBytes) return fail(IdentityError::kUnsafePath);
  const std::filesystem::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename()) return fail(IdentityError::kUnsafePath);
  if (!is_plain_directory(parent)) return fail(IdentityError::kUnsafePath);
  // An unreadable target lets the write go on: the move replaces the name.
  if (auto info = pf::query_entry(target);
      info && info->is_directory_or_link()) {
    return fail(IdentityError::kUnsafePath);
  }
  StateFileWrite write;
  write.target = target;
  write.temporary = parent / (".identity-receipt-" + std::to_string(pf::current_process_id()) + ".tmp");
  // A leftover of a crashed process with the same id goes first.
  write.creation = TemporaryCreation::kCreateNewRemovingStale;
  write.remove_temporary_on_failure = true;
  if (auto s = replace_atomically(write, bytes); !s) return fail(IdentityError::kPersistFailed);
  return {};
}

Status<IdentityError> persist_retirement_tombstone(const std::filesystem::path& data_directory) {
  const std::filesystem::path path = data_directory / kTombstoneFileName;
  auto info = pf::query_entry(path);
  if (!info) return fail(IdentityError::kPersistFailed);
  if (info->kind == pf::EntryKind::kMissing) return persist_json_record(path, kTombstoneBytes);
  if (info->is_directory_or_link() || info->size > kMaxTombstoneBytes) {
    return fail(IdentityError::kUnsafePath);
  }
  auto content = read_bounded_regular_file(path, kMaxTombstoneBytes);
  if (!content) return fail(IdentityError::kPersistFailed);
  if (*content != kTombstoneBytes) return fail(IdentityError::kUnsafePath);
  return {};
}

Status<IdentityError> remove_owned_file(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return fail(IdentityError::kPersistFailed);
  if (info->kind == pf::EntryKind::kMissing) return {};
  if (info->is_directory_or_link()) {
    return fail(IdentityError::kUnsafePath);
  }
  if (auto s = pf::remove_file(path); !s) return fail(IdentityError::kPersistFailed);
  return {};
}

Status<IdentityError> remove_retired_identity_artifacts(const std::filesystem::path& data_directory) {
  if (!is_plain_directory(data_directory)) return fail(IdentityError::kUnsafePath);
  for (std::string_view name : kOwnedFileNames) {
    if (auto s = remove_owned_file(data_directory / name); !s) return s;
  }
  auto names = pf::list_directory(data_directory);
  if (!names) return fail(IdentityError::kPersistFailed);
  for (const std::string& name : *names) {
    if (!is_owned_mirror_name(name)) continue;
    if (auto s = remove_owned_file(data_directory / name); !s) return s;
  }
  return {};
}

Result<bool, IdentityError> file_exists_or_unsafe(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return fail(IdentityError::kPersistFailed);
  return info->exists();
}

bool is_owned_mirror_name(std::string_view file_name) {
  if (starts_with_any(file_name, kBackupPrefixes) &&
      (file_name.find(".previous.") != std::string_view::npos ||
       file_name.find(".rollback.") != std::string_view::npos)) {
    return true;
  }
  return file_name.ends_with(".tmp") && starts_with_any(file_name, kTemporaryPrefixes);
}

Result<bool, IdentityError> retirement_cleanup_complete(const std::filesystem::path& data_directory) {
  if (!is_plain_directory(data_directory)) return fail(IdentityError::kUnsafePath);

  const std::filesystem::path tombstone = data_directory / kTombstoneFileName;
  auto tombstone_info = pf::query_entry(tombstone);
  if (!tombstone_info) return fail(IdentityError::kPersistFailed);
  if (tombstone_info->kind == pf::EntryKind::kMissing) return false;
  if (tombstone_info->is_directory_or_link() || tombstone_info->size > kMaxTombstoneBytes) {
    return false;
  }
  auto content = read_bounded_regular_file(tombstone, kMaxTombstoneBytes);
  if (!content) return fail(IdentityError::kPersistFailed);
  if (*content != kTombstoneBytes) return false;

  auto receipt = pf::query_entry(data_directory / kRetirementReceiptFileName);
  if (!receipt) return fail(IdentityError::kPersistFailed);
  if (receipt->kind != pf::EntryKind::kRegularFile) return false;

  for (std::string_view name : kOwnedFileNames) {
    auto present = file_exists_or_unsafe(data_directory / name);
    if (!present) return fail(present.error());
    if (*present) return false;
  }
  auto names = pf::list_directory(data_directory);
  if (!names) return fail(IdentityError::kPersistFailed);
  for (const std::string& name : *names) {
    if (is_owned_mirror_name(name)) return false;
  }
  return environment_free_of_owned_names();
}

}  // namespace ostrel::core::identity
