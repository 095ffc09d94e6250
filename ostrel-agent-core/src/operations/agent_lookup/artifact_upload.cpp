#include "operations/agent_lookup/artifact_upload.hpp"

#include <algorithm>
#include <utility>

#include "base/encoding.hpp"
#include "operations/authorization_recheck.hpp"

namespace ostrel::core::agent_lookup {
namespace {

bool still_authorized(const AgentLookupControl& control, const AgentOperationGrant& grant,
                      const std::atomic<bool>& stop) {
  return !stop.load() && control.authorize(grant);
}

}  // namespace

std::string_view message(ArtifactError error) {
  switch (error) {
    case ArtifactError::kEmpty: return "artifact_empty";
    case ArtifactError::kExceedsSizeLimit: return "artifact_exceeds_size_limit";
    case ArtifactError::kAuthorizationExpiredOrRevoked: return kAuthorizationLost;
    case ArtifactError::kUploadFailed: return "artifact_upload_failed";
  }
  return "artifact_upload_failed";
}

json::Value artifact_chunk_document(const AgentOperationGrant& grant, std::uint64_t offset,
                                    std::span<const std::uint8_t> chunk, std::string_view sha256,
                                    std::uint64_t size) {
  return json::Object{
      {"content_base64", encoding::base64_encode(chunk)},
      {"offset", offset},
      {"payload_digest", grant.payload_digest},
      {"session_id", grant.session_id},
      {"sha256", std::string(sha256)},
      {"size", size},
  };
}

Result<json::Value, ArtifactError> upload_artifact(const AgentOperationGrant& grant,
                                                   const AgentLookupControl& control,
                                                   const std::atomic<bool>& stop,
                                                   std::vector<std::uint8_t> artifact, bool partial,
                                                   std::size_t size_limit) {
  if (artifact.empty()) return fail(ArtifactError::kEmpty);
  if (artifact.size() > size_limit) return fail(ArtifactError::kExceedsSizeLimit);
  const std::string digest = sha256_hex(artifact);
  if (digest.empty()) return fail(ArtifactError::kUploadFailed);
  const std::uint64_t size = artifact.size();
  const std::string url = control.operation_url(grant, "artifact");

  for (std::size_t offset = 0; offset < artifact.size();) {
    if (!still_authorized(control, grant, stop)) return fail(ArtifactError::kAuthorizationExpiredOrRevoked);
    const std::size_t length = std::min(kArtifactChunkBytes, artifact.size() - offset);
    const json::Value document = artifact_chunk_document(
        grant, offset, std::span<const std::uint8_t>(artifact.data() + offset, length), digest, size);
    bool sent = false;
    for (int attempt = 0; attempt < kArtifactAttempts && !sent; ++attempt) {
      if (!still_authorized(control, grant, stop)) return fail(ArtifactError::kAuthorizationExpiredOrRevoked);
      auto opened = control.sealed_post(url, document, kArtifactTimeout);
      sent = opened && (opened->status == 200 || opened->status == 204);
    }
    if (!sent) return fail(ArtifactError::kUploadFailed);
    offset += length;
  }
  if (!still_authorized(control, grant, stop)) return fail(ArtifactError::kAuthorizationExpiredOrRevoked);
  return json::Value(json::Object{{"partial", partial}, {"sha256", digest}, {"size", size}});
}

}  // namespace ostrel::core::agent_lookup
