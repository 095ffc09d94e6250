#include "support/admin_side.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "trust/admin_verifier.hpp"

namespace ostrel::testing {
namespace {

namespace json = core::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "admin side setup failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

AdminSide::AdminSide(core::FakeClock& clock, std::string device_id, std::string signing_key_id)
    : clock_(clock), device_id_(std::move(device_id)), signing_key_id_(std::move(signing_key_id)) {
  auto admin = core::AgentE2eKey::open(admin_dir_.path());
  check(admin.ok(), "admin key");
  admin_ = std::make_unique<core::AgentE2eKey>(std::move(admin).value());
  auto creds = core::AgentCredentials::open(data_directory(), clock_.clocks());
  check(creds.ok(), "credentials");
  creds_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
  creds_->configure_admin_hpke(admin_->key_id(), admin_->public_key_b64());
  auto reply_verifier = core::AdminMessageVerifier::create(signing_key_id_, signer_.public_key_b64(), device_id_);
  check(reply_verifier.ok(), "reply verifier");
  creds_->configure_admin_verifier(std::move(reply_verifier).value());
  check(creds_->store_agent_token(std::string(32, 't')).ok(), "token");
}

AdminSide::~AdminSide() = default;

std::string AdminSide::signed_text(std::string_view payload) const {
  auto text = signer_.envelope(payload, signing_key_id_).to_compact_text();
  check(text.ok(), "signed envelope");
  return *text;
}

std::string AdminSide::sealed_reply(std::string_view path, std::uint16_t status, std::string_view body,
                                    std::string_view message_id) const {
  const std::uint64_t now = clock_.wall_ms();
  const json::Value payload = json::Object{
      {"device_id", device_id_},
      {"message_id", message_id},
      {"issued_at_ms", now},
      {"expires_at_ms", now + 60'000},
      {"kind", "http_response"},
      {"body", json::Object{{"method", "POST"},
                            {"path", path},
                            {"status", status},
                            {"body_b64", core::encoding::base64url_encode(body)}}},
  };
  auto payload_text = json::write_compact(payload);
  check(payload_text.ok(), "reply payload");
  const std::string signed_reply = signed_text(*payload_text);
  auto envelope = admin_->seal_authenticated_to_admin_with_aad(
      creds_->e2e_public_key(), creds_->e2e_key_id(), device_id_, "http_response",
      core::http_aad(device_id_, "POST", path, "http_response"), core::encoding::as_bytes(signed_reply));
  check(envelope.ok(), "seal reply");
  auto text = core::write_hpke_envelope(*envelope);
  check(text.ok(), "reply text");
  return *text;
}

core::Bytes AdminSide::open_request(std::string_view path, std::string_view body) const {
  auto envelope = core::parse_hpke_envelope(body);
  check(envelope.ok(), "request envelope");
  auto opened = admin_->open_authenticated_from_admin(*envelope, creds_->e2e_public_key(),
                                                      core::http_aad(device_id_, "POST", path, "http_request"));
  check(opened.ok(), "open request");
  return std::move(opened).value();
}

}  // namespace ostrel::testing
