#include "update/installer_identity.hpp"

#include "base/encoding.hpp"

namespace ostrel::service {
namespace {

namespace json = core::json;
using core::encoding::equals_ignoring_ascii_case;

constexpr std::string_view kGateLaunching = "launching";
constexpr std::string_view kGateChildExited = "child_exited";
constexpr std::string_view kGateAcknowledged = "acknowledged";

bool string_equals(const json::Value& object, std::string_view key, std::string_view expected) {
  const std::string* value = string_member(object, key);
  return value != nullptr && *value == expected;
}

std::optional<bool> boolean(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

bool gate_version_is_one(const json::Value& gate) { return unsigned_member(gate, "launch_gate_version") == 1u; }

// The gate's signer against one that should be the same: a gate string needs
// an equal string, a gate without one needs none.
bool signer_matches_exactly(const json::Value& gate, const std::optional<std::string>& signer) {
  const std::string* gate_signer = string_member(gate, "signer_thumbprint");
  if (gate_signer != nullptr) return signer && *signer == *gate_signer;
  return !signer;
}

}  // namespace

bool installer_identifier(std::string_view text, std::size_t bound) {
  if (text.empty() || text.size() > bound) return false;
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

InstallerIdentity installer_identity(const core::agent_update::UpdateManifest& manifest) {
  return InstallerIdentity{manifest.job_id,   manifest.release_id,     manifest.version,
                           manifest.platform, manifest.channel,        manifest.force_downgrade,
                           manifest.artifact.sha256, manifest.artifact.signer_thumbprint};
}

bool installer_identity_well_formed(const InstallerIdentity& identity) {
  return installer_identifier(identity.job_id, 128) && installer_identifier(identity.release_id, 128) &&
         installer_identifier(identity.platform, 64) && installer_identifier(identity.channel, 64) &&
         core::encoding::is_hex_text(identity.artifact_sha256, 64) &&
         (!identity.signer_thumbprint || core::encoding::is_hex_text(*identity.signer_thumbprint, 40));
}

bool installer_launch_gate_matches_manifest(const json::Value& gate,
                                            const core::agent_update::UpdateManifest& manifest) {
  if (!gate.is_object()) return false;
  if (!string_equals(gate, "job_id", manifest.job_id) || !string_equals(gate, "release_id", manifest.release_id) ||
      !string_equals(gate, "version", manifest.version) || !string_equals(gate, "platform", manifest.platform) ||
      !string_equals(gate, "channel", manifest.channel)) {
    return false;
  }
  if (boolean(gate, "force_downgrade") != manifest.force_downgrade) return false;
  const std::string* digest = string_member(gate, "artifact_sha256");
  if (digest == nullptr || !equals_ignoring_ascii_case(*digest, manifest.artifact.sha256)) return false;
  if (!signer_matches_exactly(gate, manifest.artifact.signer_thumbprint)) return false;
  if (!string_equals(gate, "status", kGateLaunching) || !gate_version_is_one(gate)) return false;
  return gate.find("child_pid") == nullptr && gate.find("child_creation_filetime") == nullptr;
}

bool installer_launch_gate_owned_by(const json::Value& gate, const InstallerIdentity& identity) {
  if (!gate.is_object()) return false;
  return string_equals(gate, "job_id", identity.job_id) && string_equals(gate, "release_id", identity.release_id) &&
         string_equals(gate, "version", identity.version) && string_equals(gate, "platform", identity.platform) &&
         string_equals(gate, "channel", identity.channel) &&
         string_equals(gate, "artifact_sha256", identity.artifact_sha256) &&
         boolean(gate, "force_downgrade") == identity.force_downgrade &&
         signer_matches_exactly(gate, identity.signer_thumbprint) && string_equals(gate, "status", kGateLaunching) &&
         gate_version_is_one(gate);
}

bool installer_launch_gate_matches_result(const json::Value& gate, const json::Value& result) {
  if (!gate.is_object() || !result.is_object()) return false;
  // The gate's own shape.
  const std::string* job = string_member(gate, "job_id");
  const std::string* version = string_member(gate, "version");
  const std::string* digest = string_member(gate, "artifact_sha256");
  const std::string* status = string_member(gate, "status");
  if (job == nullptr || version == nullptr || digest == nullptr || status == nullptr) return false;
  if (*status != kGateLaunching && *status != kGateChildExited && *status != kGateAcknowledged) return false;
  if (!gate_version_is_one(gate)) return false;
  // Job and version.
  if (!string_equals(result, "job_id", *job) || !string_equals(result, "version", *version)) return false;
  // A result status.
  const std::string* result_status = string_member(result, "status");
  if (result_status == nullptr || (*result_status != "failed" && *result_status != "succeeded" &&
                                   *result_status != "installing" && *result_status != "reboot_pending")) {
    return false;
  }
  // The artifact under either pair of names.
  const std::string* result_digest = string_member(result, "artifact_sha256");
  const std::string* result_signer = nullptr;
  if (result_digest != nullptr) {
    result_signer = string_member(result, "signer_thumbprint");
  } else {
    result_digest = string_member(result, "artifact_binding_sha256");
    result_signer = string_member(result, "artifact_binding_signer_thumbprint");
  }
  if (result_digest == nullptr || !equals_ignoring_ascii_case(*result_digest, *digest)) return false;
  // Release, platform, channel: required on both sides.
  for (const std::string_view key : {"release_id", "platform", "channel"}) {
    const std::string* gate_value = string_member(gate, key);
    if (gate_value == nullptr || !string_equals(result, key, *gate_value)) return false;
  }
  // Force-downgrade: equal booleans, or a boolean on neither side.
  if (boolean(gate, "force_downgrade") != boolean(result, "force_downgrade")) return false;
  // Signer.
  const std::string* gate_signer = string_member(gate, "signer_thumbprint");
  if (gate_signer != nullptr) {
    return result_signer != nullptr && result_signer->size() == gate_signer->size() &&
           equals_ignoring_ascii_case(*result_signer, *gate_signer);
  }
  return result_signer == nullptr || result_signer->empty();
}

bool installer_result_names_job(const json::Value& result, std::string_view job_id) {
  const std::string* status = string_member(result, "status");
  return string_equals(result, "job_id", job_id) && status != nullptr &&
         (*status == "failed" || *status == "succeeded" || *status == "installing" || *status == "reboot_pending");
}

bool installer_zip_journal_matches_child_exited_gate(const core::agent_update::UpdateJournal& journal,
                                                     const json::Value& gate, const InstallerResultFile& result) {
  if (!gate.is_object()) return false;
  if (!string_equals(gate, "job_id", journal.job_id) || !string_equals(gate, "release_id", journal.release_id) ||
      !string_equals(gate, "version", journal.new_version)) {
    return false;
  }
  if (!string_equals(gate, "status", kGateChildExited) || !gate_version_is_one(gate)) return false;
  const std::string* digest = string_member(gate, "artifact_sha256");
  if (!journal.artifact_sha256 || digest == nullptr || !equals_ignoring_ascii_case(*journal.artifact_sha256, *digest)) {
    return false;
  }
  switch (result.state) {
    case InstallerResultFile::State::kParsed:
      return installer_launch_gate_matches_result(gate, result.value);
    case InstallerResultFile::State::kAbsent: {
      const std::string* signer = string_member(gate, "signer_thumbprint");
      return (signer == nullptr || signer->empty()) && boolean(gate, "force_downgrade") == false;
    }
    case InstallerResultFile::State::kUnusable:
      return false;
  }
  return false;
}

}  // namespace ostrel::service
