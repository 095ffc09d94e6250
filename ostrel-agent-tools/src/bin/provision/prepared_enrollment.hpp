// The signed answer to an enrollment claim: the checks that prove it was
// made by the Admin for this claim and names this installation's Admin HPKE
// key, and the assignment that turns it into the pending identity record and
// the claimed configuration.
//
// validate_enrollment_prepared has no side effects: its verifiers (no
// replay ledger) live for the call. Single-threaded tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"
#include "provisioning_records.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kClaimIdPrefix = "claim-";
inline constexpr std::string_view kPrepareRequestKind = "enrollment_prepare";
inline constexpr std::string_view kClaimRequestKind = "installer_claim";

// "claim-" and the nonce: the device id of the claim's envelopes and of the
// Admin's signature over the answer.
std::string claim_identifier(std::string_view claim_nonce);

// 32 to 512 characters, each an ASCII letter, a digit, ".", "_" or "-".
bool valid_enrollment_ticket(std::string_view ticket);

// The Admin keys the answer is judged by (the configuration's "security").
struct ClaimTrust {
  std::string_view admin_signing_key_id;
  std::string_view admin_signing_public_key;
  std::string_view admin_hpke_key_id;
  std::string_view admin_hpke_public_key;
};

// In order, the first failing step giving its sentence: a verifier for the
// claim id ("Admin signing identity is invalid"); the signature, key, device
// and validity window at `now_ms` ("signed enrollment preparation response
// was rejected"); the payload kind "installer_claim" or "enrollment_prepare"
// ("signed enrollment response has an unexpected purpose"); an object "body"
// ("signed enrollment response body is missing"), read as the result
// ("signed enrollment response body is invalid"); a canonical UUIDv4 entity
// id, the agent label and the nonce byte for byte and a well-formed ticket
// ("signed enrollment response does not match this installation"); the
// descriptor an envelope ("assigned Admin key descriptor is invalid") signed
// for the entity id ("assigned Admin key descriptor signature is invalid"),
// of kind "key_descriptor" naming the pinned HPKE key id and key ("assigned
// Admin descriptor does not match the accepted Admin identity").
[[nodiscard]] Result<EnrollmentPreparedResult, std::string> validate_enrollment_prepared(
    const core::SignedEnvelope& answer, const ClaimTrust& trust, std::string_view claim_nonce,
    std::string_view agent_label, std::uint64_t now_ms);

// The assignment: "device-identity.json" in state "pending" for the result
// (origin = address without trailing "/", fingerprint = the expected one),
// validated ("assigned identity record failed validation"), written with
// atomic_write and protect_path; only then the configuration takes the
// entity id, the agent label, the ticket as its token and the descriptor.
[[nodiscard]] Status<std::string> assign_prepared_identity(const EnrollmentPreparedResult& result,
                                                           ProvisioningConfig& config,
                                                           const std::filesystem::path& data_directory);

}  // namespace ostrel::provision
