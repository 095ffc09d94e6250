// Upload of one operation artifact (inventory document, diagnostic bundle)
// in sealed chunks of 256 KiB, authorized before every chunk, before every
// attempt and once at the end.
//
// Runs on the agent-operation worker's thread inside one operation; keeps no
// state between calls and never resumes a failed upload.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/digest.hpp"

namespace ostrel::core::agent_lookup {

inline constexpr std::size_t kArtifactChunkBytes = 262144;
inline constexpr int kArtifactAttempts = 3;
inline constexpr std::chrono::milliseconds kArtifactTimeout{30000};

enum class ArtifactError : std::uint8_t {
  kEmpty,
  kExceedsSizeLimit,
  kAuthorizationExpiredOrRevoked,
  kUploadFailed,
};

// The code text, e.g. "artifact_upload_failed".
std::string_view message(ArtifactError error);

// The chunk document for `chunk` at `offset` of an artifact of `size` bytes
// whose whole digest is `sha256` (members in ascending key order).
json::Value artifact_chunk_document(const AgentOperationGrant& grant, std::uint64_t offset,
                                    std::span<const std::uint8_t> chunk, std::string_view sha256,
                                    std::uint64_t size);

// Uploads the bytes; the summary {"partial", "sha256", "size"} on success.
Result<json::Value, ArtifactError> upload_artifact(const AgentOperationGrant& grant,
                                                   const AgentLookupControl& control,
                                                   const std::atomic<bool>& stop,
                                                   std::vector<std::uint8_t> artifact, bool partial,
                                                   std::size_t size_limit);

// 64 lowercase hex digits of SHA-256.
using core::sha256_hex;

}  // namespace ostrel::core::agent_lookup
