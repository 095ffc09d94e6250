// The local Gateway override "gateway-override.json" in the data directory:
// one Gateway origin a local administrator has put first for a limited time.
//
// The service's start-up Gateway selection loads it; the administration
// program sets and clears it. Only an expired file is deleted here: a damaged
// one is reported on every load and left for the administrator to replace or
// clear.
// No state; any thread. A concurrent replace is seen whole or not at all,
// and a file another process deleted first counts as deleted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::gateway_override {

inline constexpr std::string_view kFileName = "gateway-override.json";
inline constexpr std::uint32_t kVersion = 1;
// Furthest an expiry may lie ahead of the current time: 30 days.
inline constexpr std::uint64_t kMaxLifetimeMs = 2'592'000'000;
// The file is a few hundred bytes; anything far larger is not an override.
inline constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

struct LocalGatewayOverride {
  std::uint32_t version = kVersion;
  std::string public_url;
  std::uint64_t expires_at_ms = 0;  // in force while the current time is smaller

  friend bool operator==(const LocalGatewayOverride&, const LocalGatewayOverride&) = default;
};

struct OverrideError {
  enum class Kind : std::uint8_t {
    kReadFailed,     // "could not read local Gateway override: " + os_text
    kInvalid,        // "stored local Gateway override is invalid"
    kExpiryInvalid,  // "stored local Gateway override expiry is invalid"
    kRemoveFailed,   // "could not remove local Gateway override: " + os_text
    kRefused,        // "local Gateway override must be an HTTPS origin with an expiry within 30 days"
    kEncodeFailed,   // "could not encode local Gateway override"
    kWriteFailed,    // the writer's own text (os_text), passed on as it is
  };
  Kind kind = Kind::kInvalid;
  std::string os_text;  // the operating system's text, for the three I/O kinds

  std::string message() const;
};

// Strict reader: exactly "version", "public_url" and "expires_at_ms" (or an
// array of the three in that order), no other or repeated key, exact widths.
[[nodiscard]] Result<LocalGatewayOverride, json::Error> read_local_override(const json::Value& value);
// Parses the text (one value, nothing after it) and reads it.
[[nodiscard]] Result<LocalGatewayOverride, json::Error> parse_local_override(std::string_view text);

// The override in force at `now_ms`, none when there is no file or it has
// expired (then the file is deleted). A damaged file, a wrong version, a URL
// that is no public HTTPS origin or an expiry more than 30 days ahead is an
// error, and the file stays.
[[nodiscard]] Result<std::optional<LocalGatewayOverride>, OverrideError> load_local_override(
    const std::filesystem::path& data_directory, std::uint64_t now_ms);

// The file's text: version 1 and the keys in record order, pretty-printed
// with two-space indentation, no final line break.
[[nodiscard]] Result<std::string, json::Error> write_local_override(const LocalGatewayOverride& record);

// Puts `public_url` first until `expires_at_ms`: written (crash-safe, through
// the Gateway files' write_atomic) only when now_ms lies before the expiry,
// the expiry at most 30 days after now_ms, and the URL is a public HTTPS
// origin; kRefused otherwise, and nothing changes.
[[nodiscard]] Status<OverrideError> set_local_override(const std::filesystem::path& data_directory,
                                                      std::string_view public_url, std::uint64_t expires_at_ms,
                                                      std::uint64_t now_ms);

// Deletes the file; a missing file is success.
[[nodiscard]] Status<OverrideError> clear_local_override(const std::filesystem::path& data_directory);

}  // namespace ostrel::core::gateway_override
