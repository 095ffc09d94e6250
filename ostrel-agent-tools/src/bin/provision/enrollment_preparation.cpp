#include "enrollment_preparation.hpp"

#include <array>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "installation_settings.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/random.hpp"
#include "prepared_enrollment.hpp"
#include "protected_files.hpp"
#include "protected_paths.hpp"
#include "trust/digest.hpp"

namespace ostrel::provision {
namespace {

namespace pf = platform;
namespace enc = core::encoding;

constexpr std::string_view kPreparedResponseKind = "enrollment_prepared";
constexpr std::string_view kClaimResponseKind = "installer_claim_response";

// The values an attempt is bound to.
struct ClaimBinding {
  std::string agent_id;
  std::string server_origin;
  std::string admin_signing_fingerprint;
  std::string device_key_id;
  std::string token_sha256;
};

bool belongs(const EnrollmentPrepareAttempt& attempt, const ClaimBinding& binding) {
  return attempt.schema_version == 1 && attempt.agent_id == binding.agent_id &&
         attempt.server_origin == binding.server_origin &&
         attempt.admin_signing_fingerprint == binding.admin_signing_fingerprint &&
         attempt.device_key_id == binding.device_key_id && attempt.token_sha256 == binding.token_sha256;
}

EnrollmentPrepareAttempt new_attempt(std::string nonce, const ClaimBinding& binding) {
  EnrollmentPrepareAttempt attempt;
  attempt.claim_nonce = std::move(nonce);
  attempt.agent_id = binding.agent_id;
  attempt.server_origin = binding.server_origin;
  attempt.admin_signing_fingerprint = binding.admin_signing_fingerprint;
  attempt.device_key_id = binding.device_key_id;
  attempt.token_sha256 = binding.token_sha256;
  return attempt;
}

// Whether a retry state is there: links are not followed, and anything that
// cannot be looked at counts as there (its read then fails).
bool claim_state_exists(const std::filesystem::path& path) {
  auto info = pf::query_entry(path);
  return !info || info->exists();
}

Result<EnrollmentPrepareAttempt, std::string> read_claim_state(const std::filesystem::path& path) {
  if (auto plain = ensure_no_reparse_path(path); !plain) return fail(std::move(plain).error());
  auto text = pf::read_file_bounded(path, kMaxClaimStateBytes);
  if (!text) return fail(std::string("could not read protected enrollment state"));
  auto attempt = parse_enrollment_prepare_attempt_text(*text);
  if (!attempt) return fail(std::string("protected enrollment state is invalid"));
  return std::move(attempt).value();
}

Status<std::string> write_claim_state(const std::filesystem::path& path, const EnrollmentPrepareAttempt& attempt) {
  auto text = write_enrollment_prepare_attempt(attempt);
  if (!text) return fail_text("could not serialize protected enrollment state");
  if (auto written = atomic_write(path, *text); !written) return written;
  return protect_path(path);
}

Result<core::AgentE2eKey, std::string> open_installation_key(const std::filesystem::path& directory) {
  auto key = core::AgentE2eKey::open(directory);
  if (!key) return fail(std::string("could not create or open the protected installation key"));
  return std::move(key).value();
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// One sealed POST of the request; the answer body of a 2xx, or the failed
// answer's status (none when nothing came back) and body.
struct PostFailure {
  std::optional<long> status;
  std::string body;
  std::string text;  // set when the request never left (sealing)
};

Result<std::string, PostFailure> post_sealed(const ClaimContext& context, const ProvisioningConfig& config,
                                             std::string_view claim_id, std::string_view kind,
                                             std::string_view route, std::string_view request) {
  auto sealed = core::AgentE2eKey::seal_to(config.security.admin_hpke_public_key, config.security.admin_hpke_key_id,
                                           claim_id, kind, enc::as_bytes(request));
  if (!sealed) return fail(PostFailure{std::nullopt, {}, "could not encrypt enrollment preparation"});
  auto body = core::write_hpke_envelope(*sealed);
  if (!body) return fail(PostFailure{std::nullopt, {}, "could not serialize encrypted enrollment preparation"});
  auto answer = context.post(std::string(core::encoding::without_trailing_slashes(config.server.address)) + std::string(route), *body);
  if (!answer) return fail(PostFailure{std::nullopt, {}, {}});
  if (!is_success(answer->status)) return fail(PostFailure{answer->status, std::move(answer->body), {}});
  return std::move(answer->body);
}

// The whole exchange: the claim on the primary route, once more on the
// fallback route after a 404 there, and the answer opened.
Result<core::SignedEnvelope, std::string> exchange(const ClaimContext& context, const ProvisioningConfig& config,
                                                   const core::AgentE2eKey& key, const std::string& nonce,
                                                   std::string_view token) {
  EnrollmentPrepareRequest request{nonce, *config.device.agent_id, std::string(token), key.public_key_b64()};
  auto plaintext = write_enrollment_prepare_request(request);
  if (!plaintext) return fail(std::string("could not serialize enrollment preparation"));
  const std::string claim_id = claim_identifier(nonce);

  auto answer = post_sealed(context, config, claim_id, kPrepareRequestKind, kPrepareRoute, *plaintext);
  if (!answer && answer.error().text.empty() && answer.error().status == 404) {
    answer = post_sealed(context, config, claim_id, kClaimRequestKind, kClaimsRoute, *plaintext);
  }
  if (!answer) {
    const PostFailure& f = answer.error();
    if (!f.text.empty()) return fail(f.text);
    return fail(enrollment_request_error(f.status, f.body));
  }
  return read_claim_answer(*answer, key, claim_id);
}

}  // namespace

ClaimContext default_claim_context() {
  ClaimContext context;
  context.post = [](std::string_view url, std::string_view body) {
    core::HttpsGetOptions options;
    options.timeout = kClaimTimeout;
    options.max_body_bytes = kMaxClaimAnswerBytes;
    return core::https_post_json(url, body, options);
  };
  context.clock = core::system_clocks().wall;
  return context;
}

std::string enrollment_token_digest(std::string_view token) { return core::sha256_hex(enc::as_bytes(token)); }

std::string enrollment_request_error(std::optional<long> status, std::string_view body) {
  if (status == 401) {
    auto parsed = json::parse_document(body);
    if (parsed && parsed->is_object()) {
      const json::Value* code = parsed->find("code");
      if (code != nullptr && code->is_string() && code->as_string() == kTokenRejectedCode) {
        return std::string(kTokenRejectedCode);
      }
    }
  }
  return std::string(kClaimRetryableText);
}

bool accepts_enrollment_response_kind(std::string_view kind) {
  return kind == kPreparedResponseKind || kind == kClaimResponseKind;
}

Result<core::SignedEnvelope, std::string> read_claim_answer(std::string_view body, const core::AgentE2eKey& key,
                                                            std::string_view claim_id) {
  auto envelope = core::parse_hpke_envelope(body);
  if (!envelope) return fail(std::string("encrypted enrollment response was invalid"));
  if (envelope->version != core::kHpkeEnvelopeVersion || envelope->key_id != key.key_id() ||
      envelope->device_id != claim_id || !accepts_enrollment_response_kind(envelope->kind)) {
    return fail(std::string("encrypted enrollment response binding is invalid"));
  }
  auto opened = key.open_message(*envelope);
  if (!opened) return fail(std::string("could not authenticate encrypted enrollment response"));
  auto signed_answer = core::SignedEnvelope::from_bytes(*opened);
  if (!signed_answer) return fail(std::string("signed enrollment response was invalid"));
  return std::move(signed_answer).value();
}

Status<std::string> prepare_enrollment_nonce(BootstrapConfig& template_config,
                                             const std::filesystem::path& claim_directory,
                                             const ClaimContext&) {
  if (template_config.provisioning_version != 2) return {};
  if (!template_config.device.agent_id) {
    return fail_text("device.agent_id must be supplied before preparing device enrollment");
  }
  if (auto created = create_protected_directory(claim_directory, "could not create protected enrollment directory");
      !created) {
    return created;
  }
  auto key = open_installation_key(claim_directory);
  if (!key) return fail(std::move(key).error());
  const ClaimBinding binding{*template_config.device.agent_id, std::string(core::encoding::without_trailing_slashes(template_config.server.address)),
                             template_config.expected_admin_fingerprint, key->key_id(),
                             enrollment_token_digest(template_config.enrollment.token)};

  const std::filesystem::path path = claim_directory / kClaimStateFileName;
  std::string nonce;
  if (!claim_state_exists(path)) {
    if (template_config.claim_nonce) {
      if (!valid_claim_nonce(*template_config.claim_nonce)) return fail_text("installer handoff nonce is invalid");
      nonce = *template_config.claim_nonce;
    } else {
      std::array<std::uint8_t, 16> bytes{};
      if (!pf::try_fill_random(bytes)) return fail_text("could not create a secure enrollment nonce");
      nonce = enc::hex_lower(bytes);
    }
    if (auto written = write_claim_state(path, new_attempt(nonce, binding)); !written) return written;
  } else {
    auto attempt = read_claim_state(path);
    if (!attempt) return fail(std::move(attempt).error());
    if (!belongs(*attempt, binding)) return fail_text(kClaimForeignText);
    nonce = attempt->claim_nonce;
  }
  if (!valid_claim_nonce(nonce)) return fail_text("protected enrollment nonce is invalid");
  if (auto checked = validate_common_settings(template_config.server.address, template_config.device,
                                              template_config.enrollment.token, template_config.defaults,
                                              template_config.provisioning_version, nonce);
      !checked) {
    return checked;
  }
  template_config.claim_nonce = std::move(nonce);
  return {};
}

Status<std::string> prepare_enrollment(ProvisioningConfig& config, const std::filesystem::path& data_directory,
                                       std::string_view token, const ClaimContext& context) {
  if (config.provisioning_version != 2) return {};
  if (!config.claim_nonce || !valid_claim_nonce(*config.claim_nonce)) return fail_text("enrollment nonce is invalid");
  const std::string nonce = *config.claim_nonce;
  if (!config.device.agent_id) return fail_text("enrollment Agent ID is missing");
  auto key = open_installation_key(data_directory);
  if (!key) return fail(std::move(key).error());
  const ClaimBinding binding{*config.device.agent_id, std::string(core::encoding::without_trailing_slashes(config.server.address)),
                             config.expected_admin_fingerprint, key->key_id(), enrollment_token_digest(token)};

  const std::filesystem::path path = data_directory / kClaimStateFileName;
  EnrollmentPrepareAttempt attempt;
  if (claim_state_exists(path)) {
    auto stored = read_claim_state(path);
    if (!stored) return fail(std::move(stored).error());
    attempt = std::move(stored).value();
  } else {
    attempt = new_attempt(nonce, binding);
  }
  if (!belongs(attempt, binding) || attempt.claim_nonce != nonce) return fail_text(kClaimForeignText);

  const auto now_ms = core::unix_now_ms_since_epoch(*context.clock);
  if (!now_ms) return fail_text("system clock is invalid");

  if (!attempt.signed_response) {
    if (auto written = write_claim_state(path, attempt); !written) return written;
    auto answer = exchange(context, config, *key, nonce, token);
    if (!answer) return fail(std::move(answer).error());
    attempt.signed_response = std::move(answer).value();
    if (auto written = write_claim_state(path, attempt); !written) return written;
  }

  const ClaimTrust trust{config.security.admin_signing_key_id, config.security.admin_signing_public_key,
                         config.security.admin_hpke_key_id, config.security.admin_hpke_public_key};
  auto result = validate_enrollment_prepared(*attempt.signed_response, trust, nonce, *config.device.agent_id, *now_ms);
  if (!result) return fail(std::move(result).error());
  if (attempt.result && !(*attempt.result == *result)) {
    return fail_text("protected enrollment response changed after preparation");
  }
  attempt.result = *result;
  if (auto written = write_claim_state(path, attempt); !written) return written;
  return assign_prepared_identity(*result, config, data_directory);
}

}  // namespace ostrel::provision
