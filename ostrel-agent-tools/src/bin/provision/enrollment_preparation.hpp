// The client side of the version-2 enrollment claim: fixing a template's
// claim nonce, and the claim itself with its retry state
// "installer-claim.json" (absent -> claimed -> answered -> completed), which
// is written before any network traffic and reused by every later run, so a
// claim interrupted anywhere resumes with the same nonce and key and, once
// answered, completes from the stored answer without the server.
//
// Single-threaded tool; the retry state is not locked. One run makes at most
// two POSTs (the primary route, and the fallback on 404), each bounded by
// 10 s time-outs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/https_get.hpp"
#include "ostrel/platform/result.hpp"
#include "provisioning_records.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::provision {

inline constexpr std::string_view kClaimStateFileName = "installer-claim.json";
inline constexpr std::string_view kPrepareRoute = "/api/v2/enrollment/prepare";
inline constexpr std::string_view kClaimsRoute = "/api/v2/installer/claims";
inline constexpr std::string_view kTokenRejectedCode = "enrollment-token-rejected";
inline constexpr std::string_view kClaimRetryableText =
    "enrollment preparation failed; the protected request can be retried";
inline constexpr std::string_view kClaimForeignText =
    "protected enrollment retry belongs to a different label, server, Admin, token, or device key";
inline constexpr std::chrono::milliseconds kClaimTimeout{10000};
// A retry state is a few keys, a result and one signed answer.
inline constexpr std::uint64_t kMaxClaimStateBytes = 1u << 20;
inline constexpr std::size_t kMaxClaimAnswerBytes = 1u << 20;

// One POST of the claim (URL, compact JSON body): the answer of any status
// with its body, or why there was none.
using ClaimPost =
    std::function<Result<core::HttpsGetReply, core::HttpsGetError>(std::string_view url, std::string_view body)>;

struct ClaimContext {
  ClaimPost post;
  const core::WallClock* clock = nullptr;
};

// https_post_json with 10 s time-outs (connect, stall, whole request) and the
// system clock.
ClaimContext default_claim_context();

// SHA-256 of the token's UTF-8 bytes, 64 lower-case hex digits.
std::string enrollment_token_digest(std::string_view token);

// The text of a failed POST: "enrollment-token-rejected" for status 401 whose
// body is a JSON object with "code" equal to that string; otherwise
// kClaimRetryableText. `status` is empty when no answer came.
std::string enrollment_request_error(std::optional<long> status, std::string_view body);

// Exactly "enrollment_prepared" or "installer_claim_response".
bool accepts_enrollment_response_kind(std::string_view kind);

// The claim's answer as the exchange yields it (tests of the answer chain and
// its fuzz target call it on bytes of their own): the body must be an
// HpkeEnvelope ("encrypted enrollment response was invalid") of version 1
// for the device key id and claim id, of an accepted kind ("encrypted
// enrollment response binding is invalid"), that opens with the key
// ("could not authenticate encrypted enrollment response") to a
// SignedEnvelope ("signed enrollment response was invalid").
[[nodiscard]] Result<core::SignedEnvelope, std::string> read_claim_answer(std::string_view body,
                                                                          const core::AgentE2eKey& key,
                                                                          std::string_view claim_id);

// For a version-2 template (other versions: nothing happens): requires
// device.agent_id; creates and protects the claim directory (links refused at
// every component), opens or creates its installation key, then takes the
// nonce of an existing retry state bound to the same inputs (the template's
// nonce ignored), or else the template's (which must be valid) or 16 random
// bytes, writing a new "claimed" state; runs the settings check with that
// nonce and sets it in the template.
[[nodiscard]] Status<std::string> prepare_enrollment_nonce(BootstrapConfig& template_config,
                                                           const std::filesystem::path& claim_directory,
                                                           const ClaimContext& context);

// For a version-2 configuration (other versions: nothing happens): the claim
// under its retry state in `data_directory` with `token` as the enrollment
// token, then the answer checked (prepared_enrollment.hpp) at the current
// time, stored with its result, and assigned: "device-identity.json" written
// and the configuration's device id, agent id, token and descriptor
// replaced.
[[nodiscard]] Status<std::string> prepare_enrollment(ProvisioningConfig& config,
                                                     const std::filesystem::path& data_directory,
                                                     std::string_view token, const ClaimContext& context);

}  // namespace ostrel::provision
