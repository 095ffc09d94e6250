#include "provision_fixtures.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <sstream>

#include "encoding.hpp"
#include "json_writer.hpp"
#include "ostrel/platform/file_system.hpp"
#include "provisioning_config.hpp"
#include "secure_protocol.hpp"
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

void StandinHost::fail_icacls(unsigned code) const {
  if (code == 0) {
    (void)pf::remove_file(pf::standin_facts::icacls_failure_flag());
  } else {
    ostrel::testing::write_file(pf::standin_facts::icacls_failure_flag(), std::to_string(code));
  }
}

TestAdmin::TestAdmin()
    : signing_key_id_(core::admin_signing_key_id(signer_.public_key_b64()).value()),
      fingerprint_(core::admin_signing_fingerprint(signer_.public_key_b64()).value()) {
  std::string key(32, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  hpke_public_key_ = core::encoding::base64url_encode(key);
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
