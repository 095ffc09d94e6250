// Installation while Windows Installer sets the agent up ("install-msi" and
// "install-adjacent"): the configuration comes from the interactive setup's
// handoff "setup.json" in a per-attempt folder of the installing user's
// local application data, or from "ostrel-agent.json" beside the package; a
// blank version-2 template gets its agent label and claim nonce; then
// resolve_config and install_config.
//
// The handoff's folder belongs to the user until it is restricted: it is
// checked for links, then restricted to SYSTEM and Administrators (owner
// first) by a command that follows no link at any component, checked again,
// and only then listed and read, so a junction swapped in meanwhile stops
// the installation instead of redirecting it.
//
// Single-threaded tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.hpp"
#include "command_line.hpp"
#include "installation.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_config.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kHandoffFileName = "setup.json";
inline constexpr std::string_view kAdjacentConfigFileName = "ostrel-agent.json";
inline constexpr std::string_view kAttemptParentSuffix = "\\appdata\\local\\ostrelcontrol\\installer";
inline constexpr std::uint64_t kMaxHandoffBytes = 65536;
inline constexpr std::uint64_t kHandoffEarlySeconds = 60;
inline constexpr std::uint64_t kHandoffLifetimeSeconds = 1800;
// An adjacent configuration is a few keys; anything larger is not one.
inline constexpr std::uint64_t kMaxAdjacentConfigBytes = 1'048'576;

// Points between the handoff checks where tests change the folder.
enum class HandoffCheckpoint : std::uint8_t {
  kLinksChecked,        // the attempt folder had no link, not yet restricted
  kFolderRestricted,    // restricted, not yet looked at again
};

struct MsiInstallContext {
  InstallContext install;
  ResolveContext resolve;
  const core::WallClock* clock = nullptr;  // the handoff's freshness window
  std::function<void(HandoffCheckpoint)> checkpoint;  // may be empty
};

MsiInstallContext default_msi_install_context();

// SHA-256 of the file's content as 64 lower-case hex digits, read in
// 65,536-byte blocks; "could not read the MSI package" when it cannot be.
[[nodiscard]] Result<std::string, std::string> hash_file_sha256(const std::filesystem::path& path);

[[nodiscard]] Status<std::string> install_msi_config(const InstallMsiCommand& command,
                                                     const MsiInstallContext& context);

}  // namespace ostrel::provision
