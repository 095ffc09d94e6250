#include "support/heartbeat_fakes.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/encoding.hpp"

namespace ostrel::testing {

namespace {

core::AgentE2eKey open_key(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto key = core::AgentE2eKey::open(dir);
  if (!key) std::abort();
  return std::move(key).value();
}

core::ByteView bytes_of(std::string_view s) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string text_of(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string envelope_text(const Result<core::HpkeEnvelope, core::E2eError>& sealed) {
  if (!sealed) std::abort();
  auto text = core::write_hpke_envelope(*sealed);
  if (!text) std::abort();
  return *text;
}

}  // namespace

Result<std::string, std::string> FakeHeartbeatTransport::enroll_json(std::string_view url, std::string_view body) {
  calls.push_back({"enroll_json", std::string(url), std::string(body), {}});
  if (!on_enroll) return fail(std::string("connection failed"));
  return on_enroll(calls.back());
}

Result<core::HeartbeatReply, std::string> FakeHeartbeatTransport::post_json(std::string_view url,
                                                                            std::string_view body,
                                                                            std::string_view agent_token) {
  calls.push_back({"post_json", std::string(url), std::string(body), std::string(agent_token)});
  if (!on_post) return fail(std::string("connection failed"));
  return on_post(calls.back());
}

FakeAdmin::FakeAdmin(const std::filesystem::path& key_directory) : hpke_(open_key(key_directory)) {}

std::string FakeAdmin::signing_fingerprint() const {
  auto raw = core::encoding::base64url_decode(signer_.public_key_b64());
  if (!raw) std::abort();
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_Digest(raw->data(), raw->size(), digest, &size, EVP_sha256(), nullptr) != 1) std::abort();
  return core::encoding::hex_upper(std::span<const std::uint8_t>(digest, size));
}

core::IdentitySyncContext FakeAdmin::context(std::string server_origin) const {
  return {std::move(server_origin), signing_key_id_, signer_.public_key_b64(), signing_fingerprint(),
          hpke_key_id(),           hpke_public_key()};
}

std::shared_ptr<core::AdminMessageVerifier> FakeAdmin::verifier(const std::string& device_id) const {
  auto v = core::AdminMessageVerifier::create(signing_key_id_, signer_.public_key_b64(), device_id);
  if (!v) std::abort();
  return std::move(v).value();
}

std::string FakeAdmin::signed_text(std::string_view device_id, std::string_view kind,
                                   std::optional<std::string> body_json, std::uint64_t now_ms,
                                   std::optional<std::string> message_id, bool other_key) const {
  const std::string id = message_id.value_or("msg-" + std::to_string(++counter_));
  std::string payload = R"({"device_id":")" + std::string(device_id) + R"(","message_id":")" + id +
                        R"(","issued_at_ms":)" + std::to_string(now_ms) + R"(,"expires_at_ms":)" +
                        std::to_string(now_ms + 60'000) + R"(,"kind":")" + std::string(kind) + "\"";
  if (body_json) payload += R"(,"body":)" + *body_json;
  payload += "}";
  auto text = (other_key ? other_signer_ : signer_).envelope(payload, signing_key_id_).to_compact_text();
  if (!text) std::abort();
  return *text;
}

std::string FakeAdmin::open_request(std::string_view agent_public_key, std::string_view envelope_json,
                                    std::string_view method, std::string_view path) const {
  auto envelope = core::parse_hpke_envelope(envelope_json);
  if (!envelope || envelope->kind != "http_request" || envelope->key_id != hpke_key_id()) return {};
  auto opened = hpke_.open_authenticated_from_admin(
      *envelope, agent_public_key, core::http_aad(envelope->device_id, method, path, "http_request"));
  return opened ? text_of(*opened) : std::string();
}

std::string FakeAdmin::open_base(std::string_view envelope_json) const {
  auto envelope = core::parse_hpke_envelope(envelope_json);
  if (!envelope || envelope->key_id != hpke_key_id()) return {};
  auto opened = hpke_.open_message(*envelope);
  return opened ? text_of(*opened) : std::string();
}

std::string FakeAdmin::sealed_reply(std::string_view agent_public_key, std::string_view agent_key_id,
                                    std::string_view device_id, std::string_view path, const SealedAnswer& answer,
                                    std::uint64_t now_ms) const {
  const std::string body = R"({"method":")" + answer.signed_method.value_or("POST") + R"(","path":")" +
                           answer.signed_path.value_or(std::string(path)) + R"(","status":)" +
                           std::to_string(answer.signed_status) + R"(,"body_b64":")" +
                           core::encoding::base64url_encode(answer.body) + "\"}";
  const std::string plaintext = signed_text(device_id, answer.payload_kind, body, now_ms, answer.message_id);
  return envelope_text(hpke_.seal_authenticated_to_admin_with_aad(
      agent_public_key, agent_key_id, device_id, "http_response",
      core::http_aad(device_id, "POST", path, "http_response"), bytes_of(plaintext)));
}

std::string FakeAdmin::base_reply(std::string_view agent_public_key, std::string_view key_id,
                                  std::string_view device_id, std::string_view kind,
                                  std::string_view plaintext) const {
  return envelope_text(core::AgentE2eKey::seal_to(agent_public_key, key_id, device_id, kind, bytes_of(plaintext)));
}

}  // namespace ostrel::testing
