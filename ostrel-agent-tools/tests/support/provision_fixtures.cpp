#include "provision_fixtures.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <array>
#include <functional>
#include <sstream>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/file_system.hpp"
#include "provisioning_config.hpp"
#include "trust/secure_protocol.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace ostrel::provision::testing {

namespace pf = ostrel::platform;

StandinHost::StandinHost() {
  auto icacls = pf::install_system_program(pf::SystemProgram::kIcacls, OSTREL_ICACLS_STANDIN);
  EXPECT_TRUE(icacls.ok()) << icacls.error().message;
  auto sc = pf::install_system_program(pf::SystemProgram::kSc, OSTREL_SC_STANDIN);
  EXPECT_TRUE(sc.ok()) << sc.error().message;
}

std::vector<std::vector<std::string>> StandinHost::icacls_calls() const {
  std::vector<std::vector<std::string>> calls;
  auto text = pf::read_whole_file(pf::standin_facts::icacls_call_log());
  if (!text) return calls;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) calls.push_back(nlohmann::json::parse(line).get<std::vector<std::string>>());
  return calls;
}

std::vector<std::string> StandinHost::icacls_changed_paths() const {
  std::vector<std::string> paths;
  auto text = pf::read_whole_file(pf::standin_facts::icacls_change_log());
  if (!text) return paths;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) paths.push_back(nlohmann::json::parse(line).at("path").get<std::string>());
  return paths;
}

void StandinHost::fail_icacls(unsigned code) const {
  if (code == 0) {
    (void)pf::remove_file(pf::standin_facts::icacls_failure_flag());
  } else {
    ostrel::testing::write_file(pf::standin_facts::icacls_failure_flag(), std::to_string(code));
  }
}

namespace {
core::AgentE2eKey fixed_hpke_key() {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return core::AgentE2eKey::from_private_key(secret).value();
}
}  // namespace

TestAdmin::TestAdmin()
    : hpke_key_(fixed_hpke_key()),
      signing_key_id_(core::admin_signing_key_id(signer_.public_key_b64()).value()),
      fingerprint_(core::admin_signing_fingerprint(signer_.public_key_b64()).value()) {
  hpke_public_key_ = hpke_key_.public_key_b64();
  hpke_key_id_ = "hpke-test-key-id";
}

json::Value TestAdmin::descriptor(const std::string& device_id, const DescriptorOptions& o) const {
  json::Writer w;
  w.begin_object()
      .field("device_id", device_id)
      .field("message_id", "descriptor-" + std::to_string(std::hash<std::string>{}(device_id + o.kind)))
      .field("issued_at_ms", o.issued_at_ms)
      .field("expires_at_ms", o.expires_at_ms)
      .field("kind", o.kind)
      .key("body")
      .begin_object()
      .field("admin_hpke_key_id", hpke_key_id_)
      .field("admin_hpke_public_key", o.hpke_public_key.value_or(hpke_public_key_))
      .end_object()
      .end_object();
  const std::string payload = std::move(w).finish().value();
  return signer_.envelope(payload, signing_key_id_).to_json_value();
}

Security TestAdmin::security(const std::string& device_id) const {
  return Security{signing_key_id_, signer_.public_key_b64(), hpke_key_id_, hpke_public_key_, descriptor(device_id), 2};
}

std::string signed_file(const json::Value& payload, const ostrel::testing::AdminSigner& signer, json::Layout layout,
                        json::KeyOrder order) {
  const std::string canonical = canonical_payload(payload).value();
  const std::string signature =
      core::encoding::base64url_encode(signer.sign_raw(std::string(kProvisioningSignaturePrefix) + canonical));
  const std::string key_id = core::admin_signing_key_id(signer.public_key_b64()).value();
  return R"({"payload":)" + json::write(payload, layout, order).value() + R"(,"signature":{"key_id":")" + key_id +
         R"(","signature_b64":")" + signature + R"("}})";
}

BootstrapConfig valid_bootstrap() {
  BootstrapConfig c;
  c.provisioning_version = 1;
  c.server.address = "https://control.example";
  c.device.id = "device-1";
  c.device.agent_id = "front desk";
  c.enrollment.token = kToken;
  c.defaults = Defaults{30, "auto", "webrtc_only", false};
  c.expected_admin_fingerprint = std::string(64, 'A');
  return c;
}

}  // namespace ostrel::provision::testing

namespace ostrel::provision::testing {

std::string claim_answer_payload(const TestAdmin& admin, const std::string& claim_id, const std::string& kind,
                                 const ClaimAssignment& a, std::uint64_t issued_at_ms, std::uint64_t expires_at_ms,
                                 const std::string& extra_body) {
  const std::string nonce = a.claim_nonce.empty() ? claim_id.substr(6) : a.claim_nonce;
  const json::Value descriptor = admin.descriptor(a.descriptor_device.value_or(a.entity_id));
  nlohmann::json body = {{"entity_id", a.entity_id},
                         {"agent_id", a.agent_id},
                         {"enrollment_ticket", a.enrollment_ticket},
                         {"entity_descriptor", nlohmann::json::parse(json::write(descriptor, json::Layout::kCompact,
                                                                                 json::KeyOrder::kDocument)
                                                                         .value())},
                         {"claim_nonce", nonce}};
  std::string body_text = body.dump();
  if (!extra_body.empty()) body_text = body_text.substr(0, body_text.size() - 1) + "," + extra_body + "}";
  static int counter = 0;
  std::string header = nlohmann::json{{"device_id", claim_id},
                                      {"message_id", "claim-answer-" + std::to_string(++counter)},
                                      {"issued_at_ms", issued_at_ms},
                                      {"expires_at_ms", expires_at_ms},
                                      {"kind", kind}}
                           .dump();
  header.pop_back();
  return header + R"(,"body":)" + body_text + "}";
}

ClaimPost FakeClaimServer::post() {
  return [this](std::string_view url, std::string_view body) -> Result<core::HttpsGetReply, core::HttpsGetError> {
    if (on_post) on_post();
    Seen entry{std::string(url), {}, {}};
    auto envelope = core::parse_hpke_envelope(body);
    std::string claim_id;
    std::string device_key;
    if (envelope) {
      entry.envelope_kind = envelope->kind;
      if (auto opened = admin_.hpke_key().open_message(*envelope); opened) {
        entry.claim.assign(opened->begin(), opened->end());
        auto request = nlohmann::json::parse(entry.claim, nullptr, false);
        if (request.is_object()) {
          claim_id = "claim-" + request.value("claim_nonce", std::string());
          device_key = request.value("device_public_key_b64", std::string());
          if (assignment.agent_id.empty()) assignment.agent_id = request.value("agent_id", std::string());
        }
      }
    }
    seen.push_back(entry);
    if (!scripted.empty()) {
      Answer next = scripted.front();
      scripted.erase(scripted.begin());
      if (next.body || next.status < 200 || next.status > 299) {
        return core::HttpsGetReply{next.status, next.body.value_or("")};
      }
    }
    if (claim_id.empty()) return core::HttpsGetReply{400, R"({"error":"claim did not open"})"};
    const bool primary = url.ends_with(kPrepareRoute);
    const std::string request_kind = primary ? "enrollment_prepare" : "installer_claim";
    const std::string payload =
        claim_answer_payload(admin_, claim_id, payload_kind.empty() ? request_kind : payload_kind, assignment, now_ms_,
                             now_ms_ + expires_in_ms);
    const core::SignedEnvelope signed_answer = admin_.sign(payload);
    const std::string plaintext = signed_answer.to_compact_text().value();
    auto key = core::encoding::base64url_decode(device_key);
    core::hpke::PublicKey recipient{};
    if (key && key->size() == recipient.size()) std::copy(key->begin(), key->end(), recipient.begin());
    const std::string kind =
        !response_kind.empty() ? response_kind : primary ? "enrollment_prepared" : "installer_claim_response";
    auto sealed = core::AgentE2eKey::seal_to(device_key, core::key_id_of(recipient), claim_id, kind,
                                             core::encoding::as_bytes(plaintext));
    if (!sealed) return core::HttpsGetReply{500, ""};
    ++messages_;
    return core::HttpsGetReply{200, core::write_hpke_envelope(*sealed).value()};
  };
}

}  // namespace ostrel::provision::testing
