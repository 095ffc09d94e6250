#include "update/installer_gate.hpp"

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"
#include "trust/digest.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/outbox.hpp"
#include "update/update_state_files.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace pf = platform;
namespace au = core::agent_update;
using Kind = StateFileError::Kind;

constexpr std::string_view kChildExited = "child_exited";
constexpr std::string_view kAcknowledged = "acknowledged";

bool status_is(const json::Value& gate, std::string_view status) {
  const std::string* value = string_member(gate, "status");
  return value != nullptr && *value == status;
}

bool gate_version_one(const json::Value& gate) { return unsigned_member(gate, "launch_gate_version") == 1u; }

// A gate read for a change: the bytes kept for the change guard, and the
// parsed object.
struct ReadGate {
  std::string bytes;
  json::Value value;
};

struct GateTexts {
  std::string_view not_found;  // empty: not-found is an I/O error like any other
  std::string_view not_bounded = kGateNotBounded;
  std::string_view invalid;    // empty: the parser's own text
};

Result<ReadGate, std::string> gate_from(Result<std::string, StateFileError> bytes, const GateTexts& texts) {
  if (!bytes) {
    const StateFileError& e = bytes.error();
    switch (e.kind) {
      case Kind::kNotFound:
        if (!texts.not_found.empty()) return fail(std::string(texts.not_found));
        return fail(e.io_text);
      case Kind::kNotBounded: return fail(std::string(texts.not_bounded));
      case Kind::kLookup:
      case Kind::kRead: return fail(e.io_text);
    }
  }
  auto parsed = parse_installer_state(*bytes);
  if (!parsed) return fail(texts.invalid.empty() ? parsed.error() : std::string(texts.invalid));
  return ReadGate{std::move(bytes).value(), std::move(parsed).value()};
}

Result<ReadGate, std::string> read_gate(const fs::path& path, const GateTexts& texts) {
  return gate_from(read_installer_state_file(path), texts);
}

}  // namespace

std::string sanitize_installer_text(std::string_view reason, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  std::size_t i = 0;
  while (i < reason.size() && characters < limit) {
    const auto lead = static_cast<unsigned char>(reason[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) length = 4;
    else if (lead >= 0xE0) length = 3;
    else if (lead >= 0xC0) length = 2;
    length = std::min(length, reason.size() - i);
    const std::string_view character = reason.substr(i, length);
    i += length;
    if (pf::has_control_character(character)) continue;
    out.append(character);
    ++characters;
  }
  return out;
}

fs::path installer_updates_directory(const fs::path& data_directory) {
  return data_directory / std::string(au::kUpdatesDirectoryName);
}
fs::path installer_gate_path(const fs::path& data_directory) {
  return installer_updates_directory(data_directory) / std::string(kInstallerGateFileName);
}
fs::path installer_result_path(const fs::path& data_directory) {
  return installer_updates_directory(data_directory) / std::string(kInstallerResultFileName);
}

Result<std::string, StateFileError> read_installer_state_file(const fs::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return fail(StateFileError{Kind::kLookup, info.error().text()});
  if (!info->exists()) return fail(StateFileError{Kind::kNotFound, "The system cannot find the file specified."});
  if (info->kind != pf::EntryKind::kRegularFile || info->is_name_surrogate() ||
      info->size > kInstallerStateFileMaxBytes) {
    return fail(StateFileError{Kind::kNotBounded, {}});
  }
  auto bytes = pf::read_file_bounded(path, kInstallerStateFileMaxBytes);
  if (!bytes) {
    switch (bytes.error().kind) {
      case pf::IoErrorKind::kReparsePoint:
      case pf::IoErrorKind::kIsDirectory:
      case pf::IoErrorKind::kNotRegularFile:
      case pf::IoErrorKind::kTooLarge: return fail(StateFileError{Kind::kNotBounded, {}});
      default: return fail(StateFileError{Kind::kRead, bytes.error().text()});
    }
  }
  return std::move(bytes).value();
}

Result<json::Value, std::string> parse_installer_state(std::string_view bytes) {
  json::ParseOptions options;
  options.max_bytes = kInstallerStateFileMaxBytes;
  auto value = json::parse(bytes, options);
  if (!value) return fail(value.error().message());
  return std::move(value).value();
}

Status<std::string> installer_gate_unchanged(const fs::path& gate_path, std::string_view expected,
                                             std::string_view changed_message) {
  auto again = pf::read_file_bounded(gate_path, kInstallerStateFileMaxBytes);
  if (!again) return fail(again.error().text());
  if (*again != expected) return fail(std::string(changed_message));
  return {};
}

Result<fs::path, std::string> create_installer_launch_gate(const fs::path& data_directory,
                                                            const InstallerIdentity& identity) {
  if (!installer_identity_well_formed(identity)) return fail(std::string(kGateIdentityMalformed));
  auto result = pf::query_entry(installer_result_path(data_directory));
  if (!result) return fail("could not inspect installer result gate: " + result.error().text());
  if (result->exists()) return fail(std::string(kResultBlocksLaunch));
  json::Object gate;
  gate.push_back({"artifact_sha256", identity.artifact_sha256});
  gate.push_back({"channel", identity.channel});
  gate.push_back({"force_downgrade", identity.force_downgrade});
  gate.push_back({"job_id", identity.job_id});
  gate.push_back({"launch_gate_version", 1});
  gate.push_back({"platform", identity.platform});
  gate.push_back({"release_id", identity.release_id});
  gate.push_back({"signer_thumbprint",
                  identity.signer_thumbprint ? json::Value(*identity.signer_thumbprint) : json::Value(nullptr)});
  gate.push_back({"status", kLaunching});
  gate.push_back({"version", identity.version});
  const fs::path path = installer_gate_path(data_directory);
  if (auto published = write_atomic_json_no_replace(path, json::Value(std::move(gate))); !published) {
    return fail(published.error());
  }
  return path;
}

Result<std::uint64_t, std::string> process_creation_filetime(platform::ProcessHandle& process) {
  auto times = process.times();
  if (!times) return fail(std::string("could not read installer child creation FILETIME"));
  return times->creation_100ns;
}

Result<std::string, std::string> process_image_path(platform::ProcessHandle& process) {
  auto path = process.image_path();
  if (!path || path->empty() || path->size() > platform::kProcessImagePathUnits) {
    return fail(std::string("could not read installer child executable image path"));
  }
  return platform::utf16::to_utf8_lossy(*path);
}

Status<std::string> record_installer_child_identity(const fs::path& data_directory,
                                                    const au::UpdateManifest& manifest, std::uint32_t child_pid,
                                                    platform::ProcessHandle& child) {
  const fs::path path = installer_gate_path(data_directory);
  auto gate = read_gate(path, GateTexts{{}, kGateNotBounded, kGateInvalid});
  if (!gate) return fail(gate.error());
  if (!installer_launch_gate_matches_manifest(gate->value, manifest)) {
    return fail(std::string("installer launch gate identity changed before child binding"));
  }
  auto created = process_creation_filetime(child);
  if (!created) return fail(created.error());
  auto image = process_image_path(child);
  if (!image) return fail(image.error());
  json::Value updated = gate->value;
  json::set_member(updated.as_object(), "child_pid", json::Value(child_pid));
  json::set_member(updated.as_object(), "child_creation_filetime", json::Value(*created));
  json::set_member(updated.as_object(), "child_image_path", json::Value(std::move(*image)));
  if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed before child binding publish");
      !same) {
    return same;
  }
  return write_atomic_json(path, updated);
}

Status<std::string> remove_owned_installer_launch_gate(const fs::path& gate_path, const InstallerIdentity& identity) {
  auto gate = read_gate(gate_path, GateTexts{});
  if (!gate) return fail(gate.error());
  if (!installer_launch_gate_owned_by(gate->value, identity)) {
    return fail(std::string("installer launch gate changed before spawn-failure cleanup"));
  }
  return remove_path(gate_path);
}

bool installer_launch_gate_is_present(const fs::path& data_directory) {
  auto info = pf::query_entry(installer_gate_path(data_directory));
  return !info || info->exists();
}

bool installer_gate_allows_result_reporting(const json::Value& gate) { return status_is(gate, kChildExited); }

Result<bool, std::string> installer_result_gate_is_child_exited(const fs::path& data_directory,
                                                                const json::Value& result) {
  auto gate = read_gate(installer_gate_path(data_directory),
                        GateTexts{"installer result has no durable launch/child-exit gate", kGateNotBounded,
                                  "installer launch gate is invalid; report remains blocked"});
  if (!gate) return fail(gate.error());
  if (!installer_launch_gate_matches_result(gate->value, result)) {
    return fail(std::string("installer result does not match the exact launch gate"));
  }
  if (installer_gate_allows_result_reporting(gate->value)) return true;
  if (status_is(gate->value, kLaunching)) return false;
  return fail(std::string("installer launch gate status is unsupported"));
}

Result<bool, std::string> mark_installer_launch_gate_child_exited(const fs::path& data_directory,
                                                                  std::string_view job_id, std::string_view version,
                                                                  std::uint32_t child_pid,
                                                                  platform::ProcessHandle& child) {
  const fs::path path = installer_gate_path(data_directory);
  auto bytes = read_installer_state_file(path);
  if (!bytes && bytes.error().kind == Kind::kNotFound) return false;
  auto gate = gate_from(std::move(bytes), GateTexts{{}, kGateNotBounded, "installer launch gate is invalid; retaining it after child exit"});
  if (!gate) return fail(gate.error());
  const json::Value& value = gate->value;
  if (!string_is(value, "job_id", job_id) || !string_is(value, "version", version) || !status_is(value, kLaunching) ||
      !gate_version_one(value)) {
    return fail(std::string("installer launch gate binding differs from the exited child; retaining it"));
  }
  if (value.find("child_pid") == nullptr) return fail(std::string("installer launch gate omitted the child PID"));
  if (value.find("child_creation_filetime") == nullptr) {
    return fail(std::string("installer launch gate omitted the child creation FILETIME"));
  }
  if (value.find("child_image_path") == nullptr) {
    return fail(std::string("installer launch gate omitted the child image path"));
  }
  auto created = process_creation_filetime(child);
  if (!created) return fail(created.error());
  auto image = process_image_path(child);
  if (!image) return fail(image.error());
  const std::string* pinned_image = string_member(value, "child_image_path");
  if (unsigned_member(value, "child_pid") != child_pid || unsigned_member(value, "child_creation_filetime") != *created ||
      pinned_image == nullptr || pinned_image->size() != image->size() ||
      !core::encoding::equals_ignoring_ascii_case(*pinned_image, *image)) {
    return fail(std::string("installer launch gate does not pin the exited process instance"));
  }
  if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed during child-exit cleanup");
      !same) {
    return fail(same.error());
  }
  json::Value updated = value;
  json::set_member(updated.as_object(), "status", json::Value(kChildExited));
  if (auto same =
          installer_gate_unchanged(path, gate->bytes, "installer launch gate changed during child-exit state update");
      !same) {
    return fail(same.error());
  }
  if (auto written = write_atomic_json(path, updated); !written) return fail(written.error());
  return true;
}

Status<std::string> mark_installer_launch_gate_acknowledged(const fs::path& data_directory,
                                                            const json::Value& result) {
  const fs::path path = installer_gate_path(data_directory);
  auto gate = read_gate(path, GateTexts{{}, kGateNotBounded, "installer launch gate is invalid after report acknowledgement"});
  if (!gate) return fail(gate.error());
  if (!status_is(gate->value, kChildExited) || !installer_launch_gate_matches_result(gate->value, result)) {
    return fail(std::string("acknowledged result no longer matches its child-exited launch gate"));
  }
  if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed during acknowledgement persistence");
      !same) {
    return same;
  }
  json::Value updated = gate->value;
  json::set_member(updated.as_object(), "status", json::Value(kAcknowledged));
  return write_atomic_json(path, updated);
}

Status<std::string> remove_acknowledged_installer_launch_gate(const fs::path& data_directory,
                                                              const json::Value& result) {
  const fs::path path = installer_gate_path(data_directory);
  auto gate = read_gate(path, GateTexts{{}, kGateNotBounded, "installer launch gate is invalid after report acknowledgement"});
  if (!gate) return fail(gate.error());
  if (!status_is(gate->value, kAcknowledged) || !installer_launch_gate_matches_result(gate->value, result)) {
    return fail(std::string("acknowledged result no longer matches its child-exited launch gate"));
  }
  if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed during acknowledged cleanup");
      !same) {
    return same;
  }
  return remove_path(path);
}

Status<std::string> persist_installer_recovery_block_reason(const fs::path& data_directory, std::string_view reason) {
  return persist_installer_recovery_block_reason(data_directory, reason, *core::system_clocks().wall);
}

Status<std::string> persist_installer_recovery_block_reason(const fs::path& data_directory, std::string_view reason,
                                                            const core::WallClock& clock) {
  const fs::path path = installer_gate_path(data_directory);
  auto gate = read_gate(path, GateTexts{{}, kGateNotBounded, "installer launch gate is invalid; cannot persist recovery reason"});
  if (!gate) return fail(gate.error());
  if (!status_is(gate->value, kChildExited) && !status_is(gate->value, kLaunching)) {
    return fail(std::string("installer launch gate status does not accept a recovery-block reason"));
  }
  const std::string sanitized = sanitize_installer_text(reason, kRecoveryReasonMaxCharacters);
  if (string_is(gate->value, "recovery_blocked_reason", sanitized)) return {};
  json::Value updated = gate->value;
  json::set_member(updated.as_object(), "recovery_blocked_reason", json::Value(sanitized));
  json::set_member(updated.as_object(), "recovery_blocked_at_ms", json::Value(core::unix_now_ms(clock)));
  if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed while persisting recovery reason");
      !same) {
    return same;
  }
  return write_atomic_json(path, updated);
}

bool safe_recovery_msi_name(std::string_view name) {
  constexpr std::string_view kPrefix = "recovery-";
  constexpr std::string_view kSuffix = ".msi";
  if (name.size() != 110 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::string_view middle = name.substr(kPrefix.size(), 64 + 1 + 32);
  return core::encoding::is_hex_text(middle.substr(0, 64), 64) && middle[64] == '-' && core::encoding::is_hex_text(middle.substr(65), 32);
}

Result<fs::path, std::string> verified_recovery_msi_path(const fs::path& data_directory, std::string_view name,
                                                         std::string_view expected_sha256) {
  if (!safe_recovery_msi_name(name)) return fail(std::string("verified reboot result has an unsafe recovery MSI name"));
  const fs::path path = installer_updates_directory(data_directory) / std::string(name);
  constexpr std::string_view kMismatch = "verified recovery MSI no longer matches its pinned digest";
  auto info = pf::query_entry(path);
  if (!info) return fail(info.error().text());
  if (info->is_name_surrogate() || info->kind == pf::EntryKind::kDirectory) return fail(std::string(kMismatch));
  auto digest = core::sha256_file_hex(path);
  if (!digest) return fail(digest.error());
  if (!core::encoding::equals_ignoring_ascii_case(*digest, expected_sha256)) return fail(std::string(kMismatch));
  return path;
}

Result<bool, std::string> reconcile_installer_launch_gate(const fs::path& data_directory) {
  const fs::path path = installer_gate_path(data_directory);
  const fs::path result_path = installer_result_path(data_directory);
  auto first = read_installer_state_file(path);
  if (!first && first.error().kind == Kind::kNotFound) return false;
  auto gate = gate_from(std::move(first), GateTexts{{}, kGateNotBounded, "installer launch gate is invalid; refusing another launch"});
  if (!gate) return fail(gate.error());
  const json::Value& value = gate->value;

  if (status_is(value, kAcknowledged)) {
    auto result_bytes = read_installer_state_file(result_path);
    if (result_bytes || result_bytes.error().kind != Kind::kNotFound) {
      if (!result_bytes) {
        const StateFileError& e = result_bytes.error();
        if (e.kind == Kind::kNotBounded) return fail(std::string("acknowledged installer result is not a bounded regular file"));
        return fail(e.io_text);
      }
      auto result = parse_installer_state(*result_bytes);
      if (!result) return fail(std::string("acknowledged installer result is invalid"));
      if (!installer_launch_gate_matches_result(value, *result)) {
        return fail(std::string("acknowledged installer result does not match its gate"));
      }
      const json::Value* verified = result->find("post_reboot_verified");
      if (verified != nullptr && verified->is_bool() && verified->as_bool()) {
        const std::string* name = string_member(*result, "recovery_msi_name");
        if (name == nullptr) return fail(std::string("acknowledged reboot result omitted recovery MSI name"));
        const std::string* digest = string_member(*result, "recovery_msi_sha256");
        if (digest == nullptr) return fail(std::string("acknowledged reboot result omitted recovery MSI digest"));
        if (!safe_recovery_msi_name(*name)) {
          return fail(std::string("acknowledged reboot result has an unsafe recovery MSI name"));
        }
        const fs::path copy = installer_updates_directory(data_directory) / *name;
        auto info = pf::query_entry(copy);
        if (!info) return fail(info.error().text());
        if (info->exists()) {
          auto verified_path = verified_recovery_msi_path(data_directory, *name, *digest);
          if (!verified_path) return fail(verified_path.error());
          if (auto removed = remove_path(*verified_path); !removed) return fail(removed.error());
        }
      }
      if (auto removed = remove_path(result_path); !removed) return fail(removed.error());
    }
    auto journal = au::load_journal(data_directory);
    if (!journal) return fail(journal.error());
    if (*journal && string_is(value, "job_id", (*journal)->job_id) && string_is(value, "version", (*journal)->new_version)) {
      if (auto cleared = au::clear_journal(data_directory); !cleared) return fail(cleared.error());
    }
    if (auto same = installer_gate_unchanged(path, gate->bytes, "acknowledged launch gate changed during cleanup"); !same) {
      return fail(same.error());
    }
    if (auto removed = remove_path(path); !removed) return fail(removed.error());
    return true;
  }

  if (status_is(value, kLaunching) && gate_version_one(value)) {
    auto result_bytes = read_installer_state_file(result_path);
    if (!result_bytes) {
      const StateFileError& e = result_bytes.error();
      if (e.kind == Kind::kNotFound) return false;
      if (e.kind == Kind::kNotBounded) return fail(std::string("installer result is not a bounded regular file"));
      return fail(e.io_text);
    }
    auto result = parse_installer_state(*result_bytes);
    if (!result) return fail(std::string("installer result is invalid; launch gate remains in force"));
    if (!installer_launch_gate_matches_result(value, *result)) return false;
    if (auto same = installer_gate_unchanged(path, gate->bytes, "installer launch gate changed during handoff; refusing removal");
        !same) {
      return fail(same.error());
    }
    return true;
  }
  return fail(std::string("installer launch gate identity is unsupported; refusing another launch"));
}

}  // namespace ostrel::service
