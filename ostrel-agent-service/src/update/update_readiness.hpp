// The update readiness marker "updates/ready.json" that the agent loop
// rewrites after each successful heartbeat, and the small routines of the
// service executable that other service code shares: hash_file,
// unix_time_ms_portable and the I/O error text.
//
// Only the agent loop's thread writes the marker; the helpers may run on any
// thread (the remembered digest behind the marker holds one lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/system_info.hpp"
#include "update/agent_version.hpp"

namespace ostrel::service {

// The version the service reports about itself.
inline const std::string_view& kServiceVersion = core::kAgentVersion;

inline constexpr std::string_view kReadinessFileName = "ready.json";
inline constexpr std::size_t kHashBlockBytes = 65536;

struct UpdateReadiness {
  std::optional<std::string> boot_id;  // null when the boot id is unknown
  std::string executable_sha256;       // 64 lowercase hex digits
  std::uint64_t heartbeat_at_ms = 0;
  std::string version;
};

// SHA-256 of the file at `path`, hashed again only when the file there is
// another one, or was written, since the last call (one file remembered).
// The marker follows every heartbeat, and hashing the whole executable each
// time was most of what the idle service did; the update worker's digest of
// the executable at start is the same one.
Result<std::string, std::string> remembered_file_digest(const std::filesystem::path& path);

// Compact JSON, keys in the order boot_id, executable_sha256,
// heartbeat_at_ms, version.
std::string serialize_update_readiness(const UpdateReadiness& readiness);

// Lowercase 8-4-4-4-12 text of a GUID in memory layout (Data1..3
// little-endian); nothing when all sixteen bytes are zero.
std::optional<std::string> format_boot_id(const platform::GuidBytes& guid);

// The current boot's id, or nothing when the host cannot tell.
std::optional<std::string> current_boot_id();

// The display text of a failed file operation.
std::string io_error_text(const platform::IoError& error);

// Lowercase hex SHA-256 of the file's contents, read in 64 KiB blocks, or the
// failed open's or read's error text.
[[nodiscard]] Result<std::string, std::string> hash_file(const std::filesystem::path& path);

// Milliseconds since 1970-01-01 UTC: 0 before then, UINT64_MAX past the range.
std::uint64_t unix_time_ms_portable();
std::uint64_t unix_time_ms_portable(const core::WallClock& clock);

// Writes "<data directory>/updates/ready.json" for the running executable:
// the folder is created, the marker is written to "ready.<pid>.tmp", flushed
// and moved over the previous marker in one step, so a reader always sees a
// whole marker. The folder is opened by its name without following a link
// and both files through it: a link in its place fails the write with the
// I/O error's text, as does every other failing step.
[[nodiscard]] Status<std::string> write_update_readiness(const std::filesystem::path& data_directory);
// The same for a marker whose contents the caller has gathered.
[[nodiscard]] Status<std::string> write_update_readiness_marker(const std::filesystem::path& data_directory,
                                                                const UpdateReadiness& readiness);
[[nodiscard]] Status<std::string> write_update_readiness(const std::filesystem::path& data_directory,
                                                         const core::WallClock& clock);

}  // namespace ostrel::service
