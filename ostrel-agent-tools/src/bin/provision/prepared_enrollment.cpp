#include "prepared_enrollment.hpp"

#include <utility>

#include "base/encoding.hpp"
#include "identity/identity.hpp"
#include "protected_files.hpp"
#include "trust/admin_identity.hpp"
#include "trust/admin_verifier.hpp"

namespace ostrel::provision {
namespace {

namespace identity = core::identity;

constexpr core::admin_identity::DescriptorCheckTexts kAssignedDescriptorTexts{
    "Admin signing identity is invalid",
    "assigned Admin key descriptor is invalid",
    "assigned Admin key descriptor signature is invalid",
    "assigned Admin descriptor does not match the accepted Admin identity",
};

using core::encoding::without_trailing_slashes;

}  // namespace

std::string claim_identifier(std::string_view claim_nonce) {
  return std::string(kClaimIdPrefix) + std::string(claim_nonce);
}

bool valid_enrollment_ticket(std::string_view ticket) {
  if (ticket.size() < 32 || ticket.size() > 512) return false;
  for (const char c : ticket) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Result<EnrollmentPreparedResult, std::string> validate_enrollment_prepared(const core::SignedEnvelope& answer,
                                                                           const ClaimTrust& trust,
                                                                           std::string_view claim_nonce,
                                                                           std::string_view agent_label,
                                                                           std::uint64_t now_ms) {
  auto verifier = core::AdminMessageVerifier::create(std::string(trust.admin_signing_key_id),
                                                     trust.admin_signing_public_key, claim_identifier(claim_nonce));
  if (!verifier) return fail_text("Admin signing identity is invalid");
  auto payload = verifier.value()->verify(answer, now_ms);
  if (!payload) return fail_text("signed enrollment preparation response was rejected");
  if (payload->kind != kClaimRequestKind && payload->kind != kPrepareRequestKind) {
    return fail_text("signed enrollment response has an unexpected purpose");
  }
  const json::Value* body = payload->find_extra("body");
  if (body == nullptr || !body->is_object()) return fail_text("signed enrollment response body is missing");
  auto read = read_enrollment_prepared_result(*body);
  if (!read) return fail_text("signed enrollment response body is invalid");
  EnrollmentPreparedResult result = std::move(read).value();
  if (!identity::is_canonical_uuid_v4(result.entity_id) || result.agent_id != agent_label ||
      result.claim_nonce != claim_nonce || !valid_enrollment_ticket(result.enrollment_ticket)) {
    return fail_text("signed enrollment response does not match this installation");
  }
  const core::admin_identity::PinnedAdminKeys keys{trust.admin_signing_key_id, trust.admin_signing_public_key,
                                                   trust.admin_hpke_key_id, trust.admin_hpke_public_key,
                                                   result.entity_descriptor};
  if (auto checked = core::admin_identity::check_key_descriptor(keys, result.entity_id, now_ms,
                                                                kAssignedDescriptorTexts);
      !checked) {
    return fail(std::move(checked).error());
  }
  return result;
}

Status<std::string> assign_prepared_identity(const EnrollmentPreparedResult& result, ProvisioningConfig& config,
                                             const std::filesystem::path& data_directory) {
  identity::AgentIdentityRecord record;
  record.entity_id = result.entity_id;
  record.agent_id = result.agent_id;
  record.server_origin = std::string(without_trailing_slashes(config.server.address));
  record.admin_signing_key_id = config.security.admin_signing_key_id;
  record.admin_signing_fingerprint = config.expected_admin_fingerprint;
  record.admin_hpke_key_id = config.security.admin_hpke_key_id;
  record.device_key_reference = std::string(identity::kDeviceKeyReference);
  record.state = identity::IdentityState::kPending;
  if (!record.validate()) return fail(std::string("assigned identity record failed validation"));
  auto text = identity::serialize_identity_record(record);
  if (!text) return fail(std::string("could not serialize assigned identity"));
  const std::filesystem::path path = data_directory / identity::kIdentityRecordFileName;
  if (auto written = atomic_write(path, *text); !written) return written;
  if (auto protected_file = protect_path(path); !protected_file) return protected_file;

  config.device.id = result.entity_id;
  config.device.agent_id = result.agent_id;
  config.enrollment.token = result.enrollment_ticket;
  config.security.admin_hpke_descriptor = result.entity_descriptor;
  return {};
}

}  // namespace ostrel::provision
