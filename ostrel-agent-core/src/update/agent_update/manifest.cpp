#include "update/agent_update/manifest.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"

namespace ostrel::core::agent_update {
namespace {

// Dot-separated groups of ASCII digits, none empty.
bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  std::size_t group = 0;
  for (char c : version) {
    if (c == '.') {
      if (group == 0) return false;
      group = 0;
    } else if (c >= '0' && c <= '9') {
      ++group;
    } else {
      return false;
    }
  }
  return group != 0;
}

}  // namespace

bool valid_update_identifier(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdentifierLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return platform::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool is_msi_artifact(const UpdateArtifact& artifact) { return artifact.url.ends_with(".msi"); }

Result<UpdateArtifact, json::Error> read_update_artifact(const json::Value& value) {
  UpdateArtifact a;
  json::RecordReader reader(value, json::Unknown::kSkip);
  reader.required("url", a.url)
      .required("size_bytes", a.size_bytes)
      .required("sha256", a.sha256)
      .optional("signer_thumbprint", a.signer_thumbprint);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return a;
}

Result<UpdateManifest, json::Error> read_update_manifest(const json::Value& value) {
  UpdateManifest m;
  json::RecordReader reader(value, json::Unknown::kSkip);
  reader.required("job_id", m.job_id)
      .required("release_id", m.release_id)
      .required("version", m.version)
      .required("platform", m.platform)
      .required("channel", m.channel)
      .required("artifact", m.artifact, read_update_artifact)
      .required("manifest_expires_at_ms", m.manifest_expires_at_ms)
      .required("report_seq_ack", m.report_seq_ack)
      .defaulted("force_downgrade", m.force_downgrade);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return m;
}

json::Value to_json(const UpdateCheckRequest& request) {
  return json::Object{{"current_version", request.current_version},
                      {"current_sha256", request.current_sha256},
                      {"platform", request.platform},
                      {"channel", request.channel},
                      {"last_report_seq", request.last_report_seq}};
}

Result<UpdateCheckResponse, json::Error> read_update_check_response(const json::Value& value) {
  UpdateCheckResponse response;
  std::optional<json::Value> manifest;
  json::RecordReader reader(value, json::Unknown::kSkip);
  reader.optional("manifest", manifest).optional("report_seq_ack", response.report_seq_ack);
  if (auto s = reader.finish(); !s) return fail(s.error());
  if (manifest) {
    auto envelope = SignedEnvelope::from_json_value(*manifest);
    if (!envelope) return fail(std::move(envelope).error());
    response.manifest = std::move(envelope).value();
  }
  return response;
}

Status<std::string> validate_manifest(const UpdateManifest& m, std::string_view platform, std::uint64_t now_ms) {
  if (!valid_update_identifier(m.job_id) || !valid_update_identifier(m.release_id)) {
    return fail_text(kManifestIdentityInvalid);
  }
  if (!valid_version(m.version)) return fail_text(kManifestIdentityInvalid);
  if (m.platform != platform || (m.channel != "stable" && m.channel != "candidate")) {
    return fail_text(kManifestPlatformMismatch);
  }
  if (m.manifest_expires_at_ms < now_ms) return fail_text(kManifestExpired);
  if (m.artifact.size_bytes < 1 || m.artifact.size_bytes > kMaxArtifactBytes) return fail_text(kArtifactSizeInvalid);
  if (!encoding::is_hex_text(m.artifact.sha256, 64)) return fail_text(kArtifactDigestInvalid);
  const std::string stem = "/artifacts/sha256-" + m.artifact.sha256;
  if (m.artifact.url != stem + ".zip" && m.artifact.url != stem + ".msi") return fail_text(kArtifactUrlInvalid);
  if (is_msi_artifact(m.artifact) &&
      (!m.artifact.signer_thumbprint || !encoding::is_hex_text(*m.artifact.signer_thumbprint, 40))) {
    return fail_text(kThumbprintInvalid);
  }
  return {};
}

}  // namespace ostrel::core::agent_update
