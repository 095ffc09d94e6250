#include "support/agent_policy_documents.hpp"

#include <cstdlib>

#include "base/json_writer.hpp"
#include "ostrel/platform/environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::testing {

namespace rap = core::remote_agent_policy;

rap::ResolvedAgentPolicy sample_agent_policy(std::uint64_t revision) {
  rap::ResolvedAgentPolicy p;
  p.schema_version = 1;
  p.defaults_version = 1;
  p.revision = revision;
  p.effective.gateway = rap::GatewayComponent{{rap::GatewayCandidate{"gw-1", "https://gw1.example", 10, true, {}}}};
  p.effective.tray.mode = rap::TrayMode::kEnabled;
  p.effective.console = {true, false};
  p.effective.remote_support = {true, false};
  p.effective.ai_sessions.max_session_ttl_seconds = 3600;
  return p;
}

std::string agent_policy_body(const rap::ResolvedAgentPolicy& policy) {
  core::json::Value body = core::json::Object{
      {"schema_version", policy.schema_version},
      {"defaults_version", policy.defaults_version},
      {"revision", policy.revision},
      {"effective", rap::to_json(policy.effective)},
  };
  auto text = core::json::write_compact(body);
  if (!text) std::abort();
  return *text;
}

std::string payload_text(const PolicyPayload& p) {
  std::string text = R"({"device_id":")" + p.device_id + R"(","message_id":")" + p.message_id +
                     R"(","issued_at_ms":)" + std::to_string(p.issued_at_ms) + R"(,"expires_at_ms":)" +
                     std::to_string(p.expires_at_ms) + R"(,"kind":")" + p.kind + "\"";
  if (p.body) text += R"(,"body":)" + *p.body;
  return text + p.extra_members + "}";
}

core::SignedEnvelope signed_policy(const AdminSigner& signer, const rap::ResolvedAgentPolicy& policy,
                                   std::uint64_t issued_at_ms, const std::string& message_id,
                                   const std::string& device_id) {
  PolicyPayload p;
  p.device_id = device_id;
  p.message_id = message_id;
  p.issued_at_ms = issued_at_ms;
  p.expires_at_ms = issued_at_ms + 60'000;
  p.body = agent_policy_body(policy);
  return signer.envelope(payload_text(p), kPolicySigningKeyId);
}

void write_policy_cache(const std::filesystem::path& data_directory, const rap::Record& record) {
  auto text = rap::write_record(record);
  if (!text) std::abort();
  write_file(data_directory / rap::kCacheFileName, *text);
}

std::unique_ptr<ScopedEnvironment> policy_environment(const std::filesystem::path& data_directory,
                                                      const AdminSigner& signer) {
  return std::make_unique<ScopedEnvironment>(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"OSTREL_DATA_DIRECTORY", drive_path(data_directory)},
      {"OSTREL_DEVICE_ID", std::string(kPolicyDevice)},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", std::string(kPolicySigningKeyId)},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", signer.public_key_b64()}});
}

}  // namespace ostrel::testing
