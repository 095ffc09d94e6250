// The remote-support runtime's one configuration per process: where its
// state files live, which device it serves and which Admin key signs support
// grants. Set once by init (the service on its agent-loop thread, the capture
// helper on its main thread) and read by every other operation of the
// runtime; reads take no lock. Also the runtime's clock and the check of its
// state directory.
//
// The runtime reports failures as fixed code texts and logs nothing, except
// the start-up marker recovery of init, which logs what it removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::service::support_runtime {

inline constexpr std::string_view kIdentityInvalid = "support_runtime_identity_invalid";
inline constexpr std::string_view kReinitializationRefused = "support_runtime_reinitialization_refused";
inline constexpr std::string_view kInitializationRace = "support_runtime_initialization_race";
inline constexpr std::string_view kNotInitialized = "support_runtime_not_initialized";
inline constexpr std::string_view kDataDirectoryUnavailable = "support_data_directory_unavailable";
inline constexpr std::string_view kDataDirectoryReparseRefused = "support_data_directory_reparse_refused";

inline constexpr std::string_view kStateFileName = "support-control.json";

struct RuntimeConfig {
  // Absolute. On this host "absolute" is the POSIX rule (a leading "/"); the
  // Windows drive and UNC forms do not exist here.
  std::filesystem::path state_directory;
  // 36 characters, "-" at 8, 13, 18 and 23, hexadecimal digits of either case.
  std::string device_uuid;
  std::string admin_signing_key_id;
  // URL-safe Base64 of the Ed25519 key; decoded only when a grant is.
  std::string admin_signing_public_key;

  // The stored room: state_directory / "support-control.json".
  std::filesystem::path state_path() const;
};

// Which process initialises the runtime: the service also clears the stale
// computer-use marker of a previous run at start.
enum class RuntimeHost : std::uint8_t { kService, kCaptureHelper };

// Sets the process's configuration once. Checks, in this order: the identity
// (UUID form, non-empty key id and key, absolute directory), an earlier
// setting (equal settings succeed, others are refused, nothing else runs),
// the state directory, then clears stale markers of the state directory and
// stores the value. Codes: the constants above. On an error the service logs
// "Remote support runtime unavailable: " and the code and runs on without a
// status window manager; the capture helper (which calls it only when
// OSTREL_DEVICE_ID and OSTREL_DATA_DIRECTORY are set, with empty text for a
// missing key variable) logs "Remote support state is unavailable in the
// capture helper; control remains denied" and runs on. Nothing retries.
[[nodiscard]] Status<std::string> init(const std::filesystem::path& state_directory, std::string device_uuid,
                                       std::string admin_signing_key_id, std::string admin_signing_public_key,
                                       RuntimeHost host);

// The configuration, or kNotInitialized. The reference stays valid until the
// process ends.
[[nodiscard]] Result<const RuntimeConfig*, std::string> config();

// Equal settings: the directories as the same sequence of components
// (repeated and trailing separators ignored, names compared exactly), the
// three texts byte for byte.
bool same_config(const RuntimeConfig& a, const RuntimeConfig& b);

bool valid_device_uuid(std::string_view text);

// Wall-clock Unix milliseconds: 0 before the epoch, saturating.
std::uint64_t now_ms();

// Success when `path` itself (no link followed) is a plain directory:
// kDataDirectoryUnavailable when its attributes cannot be read (also when it
// does not exist), kDataDirectoryReparseRefused for anything else. Never
// creates the directory.
[[nodiscard]] Status<std::string> prepare_state_directory(const std::filesystem::path& path);

// Tests only: forgets the configuration and the process-wide state of the
// runtime (the room lock's broken mark, the temporary-name counter), as a
// fresh process would have them. No other thread may use the runtime then.
void reset_runtime_for_testing();

}  // namespace ostrel::service::support_runtime
