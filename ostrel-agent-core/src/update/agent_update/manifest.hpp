// The records of the update check: the request the agent seals, the answer
// it opens, the Admin-signed manifest inside it and the rules a manifest
// must pass before anything is downloaded. Plain values and pure functions;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::agent_update {

inline constexpr std::string_view kUpdatePlatform = "windows-x86_64";
inline constexpr std::string_view kUpdateChannel = "stable";
inline constexpr std::string_view kManifestKind = "agent_update_manifest";
inline constexpr std::uint64_t kMaxArtifactBytes = 2'147'483'648;  // 2 GiB, itself allowed
inline constexpr std::size_t kMaxIdentifierLength = 128;
inline constexpr std::size_t kMaxVersionLength = 64;

inline constexpr std::string_view kManifestIdentityInvalid = "update manifest omitted required identity fields";
inline constexpr std::string_view kManifestPlatformMismatch = "update manifest platform/channel mismatch";
inline constexpr std::string_view kManifestExpired = "update manifest has expired";
inline constexpr std::string_view kArtifactSizeInvalid = "update artifact size is outside supported bounds";
inline constexpr std::string_view kArtifactDigestInvalid = "update artifact SHA-256 is invalid";
inline constexpr std::string_view kArtifactUrlInvalid =
    "update artifact URL must be the signed content-addressed ZIP or MSI path";
inline constexpr std::string_view kThumbprintInvalid = "MSI manifest omitted a valid Authenticode signer thumbprint";

struct UpdateArtifact {
  std::string url;  // "/artifacts/sha256-<digest as written>.zip" or ".msi"
  std::uint64_t size_bytes = 0;
  std::string sha256;  // 64 hex digits in either case
  std::optional<std::string> signer_thumbprint;
  // All four fields byte for byte: two manifests name the same package.
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};

struct UpdateManifest {
  std::string job_id;
  std::string release_id;
  std::string version;
  std::string platform;
  std::string channel;
  UpdateArtifact artifact;
  std::uint64_t manifest_expires_at_ms = 0;
  std::uint64_t report_seq_ack = 0;
  bool force_downgrade = false;  // absent: false
  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Unknown keys ignored; a missing required key or a wrong type refused.
[[nodiscard]] Result<UpdateArtifact, json::Error> read_update_artifact(const json::Value& value);
[[nodiscard]] Result<UpdateManifest, json::Error> read_update_manifest(const json::Value& value);

struct UpdateCheckRequest {
  std::string current_version;
  std::string current_sha256;
  std::string platform;
  std::string channel;
  std::uint64_t last_report_seq = 0;
};
// All five keys, in this order.
json::Value to_json(const UpdateCheckRequest& request);

struct UpdateCheckResponse {
  std::optional<SignedEnvelope> manifest;      // null or absent: no update assigned
  std::optional<std::uint64_t> report_seq_ack;  // outside the signature
};
// Unknown keys ignored; null and absent both read as absent.
[[nodiscard]] Result<UpdateCheckResponse, json::Error> read_update_check_response(const json::Value& value);

// The eight rules in order; the first one broken gives its text. A manifest
// expiring exactly at now_ms still passes.
[[nodiscard]] Status<std::string> validate_manifest(const UpdateManifest& manifest, std::string_view platform,
                                                    std::uint64_t now_ms);

// 1..128 characters, each an ASCII letter or digit, "-", "." or "_".
bool valid_update_identifier(std::string_view text);
// Whether the artifact is a Windows Installer package (its URL ends ".msi").
bool is_msi_artifact(const UpdateArtifact& artifact);

}  // namespace ostrel::core::agent_update
