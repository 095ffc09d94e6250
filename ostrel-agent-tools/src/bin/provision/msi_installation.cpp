#include "msi_installation.hpp"

#include <utility>

#include "trust/digest.hpp"
#include "base/encoding.hpp"
#include "enrollment_preparation.hpp"
#include "identity/heartbeat_retirement.hpp"
#include "identity/identity.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "trust/credentials.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "protected_paths.hpp"
#include "base/saturating.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace encoding = core::encoding;

// What the handoff hands on to the installation.
struct Handoff {
  std::string setup;  // compact JSON of its "setup" member
  std::filesystem::path file;
  bool allow_secure_desktop_input = false;
  std::optional<bool> tray_enabled;
};

// The path without separators at its end.
std::filesystem::path trimmed(const std::filesystem::path& path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text);
}

bool in_attempt_place(const std::filesystem::path& directory) {
  for (const auto& part : directory) {
    if (part == "..") return false;
  }
  std::string parent = pf::decode_utf8_lossy(directory.parent_path().string());
  for (char& c : parent) {
    if (c == '/') c = '\\';
    c = pf::ascii_lower(c);
  }
  const std::string name = directory.filename().string();
  return parent.size() >= kAttemptParentSuffix.size() &&
         std::string_view(parent).substr(parent.size() - kAttemptParentSuffix.size()) == kAttemptParentSuffix &&
         pf::is_valid_utf8(name) && encoding::is_hex_text(name, 32);
}

void reach(const MsiInstallContext& context, HandoffCheckpoint point) {
  if (context.checkpoint) context.checkpoint(point);
}

Result<Handoff, std::string> read_handoff(const std::filesystem::path& given, const std::filesystem::path& msi,
                                          const MsiInstallContext& context) {
  const std::filesystem::path directory = trimmed(given);
  if (!pf::open_directory(directory, true)) {
    return fail_text("interactive setup handoff directory is unavailable; restart the installer setup");
  }
  if (directory.parent_path().empty() || directory.filename().empty()) {
    return fail_text("setup handoff path is invalid");
  }
  if (!in_attempt_place(directory)) {
    return fail_text("setup handoff directory is not this MSI attempt's Local AppData path");
  }
  if (auto plain = ensure_no_reparse_path(directory); !plain) return fail(std::move(plain).error());
  reach(context, HandoffCheckpoint::kLinksChecked);
  if (auto restricted = protect_system_admin(directory, true); !restricted) return fail(std::move(restricted).error());
  reach(context, HandoffCheckpoint::kFolderRestricted);

  auto info = pf::query_entry(directory);
  if (!info || !info->exists()) return fail_text("setup attempt directory is missing");
  if (info->is_name_surrogate() || info->kind != pf::EntryKind::kDirectory) {
    return fail_text("setup attempt is not a regular directory");
  }
  auto entries = pf::list_directory(directory);
  if (!entries) return fail_text("could not inspect setup attempt");
  if (entries->empty()) return fail_text("setup handoff file is missing");
  if (entries->size() != 1 || entries->front() != kHandoffFileName) {
    return fail_text("setup attempt contains unexpected files");
  }

  const std::filesystem::path file = directory / kHandoffFileName;
  auto file_info = pf::query_entry(file);
  if (!file_info || !file_info->exists()) return fail_text("setup handoff file is missing");
  if (file_info->is_name_surrogate() || file_info->kind != pf::EntryKind::kRegularFile ||
      file_info->size > kMaxHandoffBytes) {
    return fail_text("setup handoff must be a regular JSON file under 64 KiB");
  }
  if (auto restricted = protect_system_admin(file, false); !restricted) return fail(std::move(restricted).error());
  auto text = pf::read_file_bounded(file, kMaxHandoffBytes);
  if (!text) return fail_text("could not read protected setup handoff");
  auto handoff = parse_manual_handoff_text(*text);
  if (!handoff) return fail_text("setup handoff is invalid or has unsupported fields");
  if (!encoding::is_hex_text(handoff->msi_sha256, 64) ||
      encoding::ascii_lowercase(handoff->msi_sha256) != handoff->msi_sha256) {
    return fail_text("setup handoff package binding is invalid");
  }
  auto digest = hash_file_sha256(msi);
  if (!digest) return fail(std::move(digest).error());
  if (*digest != handoff->msi_sha256) return fail_text("setup handoff belongs to a different MSI package");

  const auto now_ms = core::unix_now_ms_since_epoch(*context.clock);
  if (!now_ms) return fail_text("system clock is invalid");
  const std::uint64_t now = *now_ms / 1000;
  const std::uint64_t created = handoff->created_at_unix_seconds;
  if (created > core::saturating_add(now, kHandoffEarlySeconds) ||
      now > core::saturating_add(created, kHandoffLifetimeSeconds)) {
    return fail_text("setup handoff has expired; restart the installer setup");
  }
  auto setup = write_bootstrap_config(handoff->setup);
  if (!setup) return fail_text("setup handoff could not be decoded");
  return Handoff{std::move(setup).value(), file, handoff->allow_secure_desktop_input, handoff->tray_enabled};
}

Result<std::string, std::string> read_adjacent(const std::filesystem::path& path) {
  pf::OpenOptions options;
  options.follow_final_link = true;
  auto file = pf::open_file(path, options);
  if (!file) {
    const pf::IoErrorKind kind = file.error().kind;
    if (kind == pf::IoErrorKind::kNotFound || kind == pf::IoErrorKind::kIsDirectory ||
        kind == pf::IoErrorKind::kNotRegularFile) {
      return fail_text(
          "No adjacent ostrel-agent.json was found and no interactive setup handoff is available. Start the MSI with "
          "full UI and complete setup before installation.");
    }
    return fail_text("could not read adjacent provisioning JSON");
  }
  auto text = file->read_to_end(kMaxAdjacentConfigBytes);
  if (!text) return fail_text("could not read adjacent provisioning JSON");
  return std::move(text).value();
}

bool is_blank_template(const json::Value& document) {
  const json::Value* device = document.find("device");
  const json::Value* id = device != nullptr ? device->find("id") : nullptr;
  return json::unsigned_member(document, "provisioning_version") == 2u && id != nullptr && id->is_string() &&
         id->as_string().empty();
}

// P1 to P6: the bytes handed to resolve_config.
Result<std::string, std::string> prepare_configuration(std::string_view text,
                                                       const std::optional<std::string>& caller_label,
                                                       const MsiInstallContext& context) {
  auto parsed = json::parse_document(text);
  if (!parsed) return fail_text("MSI provisioning JSON is invalid");
  json::Value document = std::move(parsed).value();
  const bool blank = is_blank_template(document);
  if (blank) {
    json::Value* device = document.find("device");
    const json::Value* label = device->find("agent_id");
    if (label == nullptr || !label->is_string() || label->as_string().empty()) {
      if (!caller_label) {
        return fail_text(
            "could not capture the MSI initiating account; set device.agent_id in the installer config");
      }
      auto normalised = core::identity::validate_agent_id(*caller_label);
      if (!normalised) return fail_text("captured MSI initiating account did not form a valid agent label");
      if (device->is_object()) {
        json::set_member(device->as_object(), "agent_id", json::Value(std::move(normalised).value()));
      }
    }
  }
  auto compact = json::write(document, json::Layout::kCompact, json::KeyOrder::kSorted);
  if (!compact) return fail_text("could not serialize default agent label");
  auto reparsed = json::parse_document(*compact);
  if (!reparsed) return fail_text("MSI provisioning JSON is invalid");
  if (!blank) return std::move(compact).value();

  const std::filesystem::path& directory = context.install.data_directory;
  bool enrolled = false;
  if (auto info = pf::query_entry(directory / core::kCredentialFileName); info && info->exists()) {
    auto credentials = core::AgentCredentials::open(directory);
    if (!credentials) return fail_text("could not open protected agent credentials");
    enrolled = credentials->has_agent_token();
  }
  // An enrolled machine keeps a template's own nonce; a template without one
  // gets the stored claim's, so that it can be reconciled.
  const json::Value* nonce = reparsed->find("claim_nonce");
  if (enrolled && nonce != nullptr && !nonce->is_null()) return std::move(compact).value();

  auto template_config = read_bootstrap_config(*reparsed);
  if (!template_config) return fail_text("version-2 installer template is invalid");
  if (auto fixed = prepare_enrollment_nonce(*template_config, directory, context.install.claim); !fixed) {
    return fail(std::move(fixed).error());
  }
  auto prepared = write_bootstrap_config(*template_config);
  if (!prepared) return fail_text("could not serialize protected enrollment setup");
  return std::move(prepared).value();
}

}  // namespace

MsiInstallContext default_msi_install_context() {
  MsiInstallContext context;
  context.install = default_install_context();
  context.resolve = default_resolve_context();
  context.clock = core::system_clocks().wall;
  return context;
}

Result<std::string, std::string> hash_file_sha256(const std::filesystem::path& path) {
  auto digest = core::sha256_file_hex(path, 65536);
  if (!digest) return fail_text("could not read the MSI package");
  return std::move(digest).value();
}

Status<std::string> install_msi_config(const InstallMsiCommand& command, const MsiInstallContext& context) {
  const std::filesystem::path folder = command.msi.parent_path();
  if (folder.empty()) return fail_text("MSI source directory is invalid");

  InstallArguments arguments;
  arguments.allow_secure_desktop_input = command.allow_secure_desktop_input;
  arguments.send_initial_console_policy = true;
  std::string text;
  if (!command.setup_directory) {
    arguments.source = folder / kAdjacentConfigFileName;
    auto adjacent = read_adjacent(arguments.source);
    if (!adjacent) return fail(std::move(adjacent).error());
    text = std::move(adjacent).value();
  } else {
    auto handoff = read_handoff(*command.setup_directory, command.msi, context);
    if (!handoff) return fail(std::move(handoff).error());
    text = std::move(handoff->setup);
    arguments.source = std::move(handoff->file);
    arguments.one_time_source = true;
    arguments.allow_secure_desktop_input = handoff->allow_secure_desktop_input;
    arguments.tray_enabled = handoff->tray_enabled;
  }

  auto prepared = prepare_configuration(text, command.caller_label, context);
  if (!prepared) return fail(std::move(prepared).error());
  (void)core::acknowledge_retirement(context.install.data_directory);
  auto resolved = resolve_config(*prepared, context.resolve);
  if (!resolved) return fail(std::move(resolved).error());
  return install_config(std::move(resolved).value(), arguments, context.install);
}

}  // namespace ostrel::provision
