#include "support/operation_server.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

namespace al = core::agent_lookup;
namespace json = core::json;

constexpr const char* kOperationSigningKeyId = "admin-signing-ops";

void check_operation_setup(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "operation server setup failed: %s\n", what);
    std::abort();
  }
}

std::string text_of(const json::Value& v) {
  auto t = json::write_compact(v);
  check_operation_setup(t.ok(), "write");
  return *t;
}

std::string leaf_of(std::string_view url) {
  const std::size_t slash = url.rfind('/');
  return std::string(url.substr(slash + 1));
}

}  // namespace

OperationServer::OperationServer() : side_(clock_, kOperationDevice, kOperationSigningKeyId) {
  auto verifier = core::AdminMessageVerifier::new_with_replay_store(
      kOperationSigningKeyId, side_.signer().public_key_b64(), kOperationDevice, side_.scratch() / "replay",
      *clock_.clocks().wall);
  check_operation_setup(verifier.ok(), "grant verifier");
  grant_verifier_ = std::move(verifier).value();
}

OperationServer::~OperationServer() = default;

al::AgentLookupControl OperationServer::control() {
  // The server outlives every control a test builds; the control only
  // borrows it.
  std::shared_ptr<al::OperationTransport> self(std::shared_ptr<al::OperationTransport>{}, this);
  auto control = al::AgentLookupControl::create(kOperationEndpoint, kOperationDevice, side_.credentials(), grant_verifier_,
                                                self, clock_.clocks());
  check_operation_setup(control.has_value(), "control");
  return std::move(*control);
}

al::AgentOperationGrant OperationServer::grant(std::string tool, json::Value arguments,
                                               std::string poll_request_id) const {
  al::AgentOperationGrant g;
  g.operation_id = "op-1";
  g.session_id = "session-1";
  g.device_id = kOperationDevice;
  g.tool = std::move(tool);
  g.arguments = std::move(arguments);
  g.issued_at_ms = now_ms();
  g.expires_at_ms = now_ms() + 120'000;
  g.poll_request_id = std::move(poll_request_id);
  auto digest = al::expected_payload_digest(g);
  check_operation_setup(digest.ok(), "digest");
  g.payload_digest = *digest;
  return g;
}

json::Value OperationServer::grant_value(const al::AgentOperationGrant& g) {
  json::Array registry_roots(g.registry_roots.begin(), g.registry_roots.end());
  json::Array file_roots(g.file_roots.begin(), g.file_roots.end());
  return json::Object{
      {"operation_id", g.operation_id},
      {"session_id", g.session_id},
      {"device_id", g.device_id},
      {"tool", g.tool},
      {"arguments", g.arguments},
      {"access_mode", g.access_mode},
      {"registry_roots", registry_roots},
      {"file_roots", file_roots},
      {"payload_digest", g.payload_digest},
      {"issued_at_ms", g.issued_at_ms},
      {"expires_at_ms", g.expires_at_ms},
      {"poll_request_id", g.poll_request_id},
  };
}

std::string OperationServer::poll_reply(const json::Value& body, const al::AgentOperationGrant& g,
                                        const GrantEnvelope& e) {
  std::string message_id = e.message_id;
  if (message_id.empty()) {
    std::lock_guard lock(mu_);
    message_id = "grant-msg-" + std::to_string(++message_counter_);
  }
  json::Object payload{
      {"device_id", kOperationDevice},
      {"message_id", message_id},
      {"issued_at_ms", now_ms()},
      {"expires_at_ms", e.expires_at_ms.value_or(g.expires_at_ms)},
      {"kind", e.kind},
  };
  if (!e.omit_session_id) payload.push_back({"session_id", e.session_id.value_or(g.session_id)});
  if (!e.omit_body) payload.push_back({"body", body});
  const std::string signed_text = side_.signed_text(text_of(payload));
  auto sealed = core::AgentE2eKey::seal_to(side_.credentials().e2e_public_key(),
                                           e.hpke_key_id.value_or(side_.credentials().e2e_key_id()),
                                           e.hpke_device_id.value_or(kOperationDevice), e.hpke_kind,
                                           core::encoding::as_bytes(signed_text));
  check_operation_setup(sealed.ok(), "seal grant");
  auto text = core::write_hpke_envelope(*sealed);
  check_operation_setup(text.ok(), "envelope text");
  return *text;
}

std::string OperationServer::sealed_reply(const std::string& path, const OperationReply& reply) {
  std::string message_id;
  {
    std::lock_guard lock(mu_);
    message_id = "reply-msg-" + std::to_string(++message_counter_);
  }
  return side_.sealed_reply(path, reply.signed_status, reply.body, message_id);
}

void OperationServer::script_authorize(std::vector<bool> answers) {
  std::lock_guard lock(mu_);
  authorize_script_.assign(answers.begin(), answers.end());
}

void OperationServer::script_result(std::vector<std::uint16_t> statuses) {
  std::lock_guard lock(mu_);
  result_script_.assign(statuses.begin(), statuses.end());
}

void OperationServer::script_artifact(std::vector<std::uint16_t> statuses) {
  std::lock_guard lock(mu_);
  artifact_script_.assign(statuses.begin(), statuses.end());
}

std::vector<OperationRequest> OperationServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<OperationRequest> OperationServer::requests(std::string_view leaf) const {
  std::vector<OperationRequest> out;
  for (auto& r : requests()) {
    if (r.leaf == leaf) out.push_back(r);
  }
  return out;
}

Result<core::HeartbeatReply, std::string> OperationServer::post(std::string_view url, std::string_view body,
                                                                std::chrono::milliseconds timeout) {
  auto path = core::endpoint_path(url);
  check_operation_setup(path.ok(), "path");
  const core::Bytes opened = side_.open_request(*path, body);
  auto plain = json::parse(core::encoding::as_chars(opened));
  check_operation_setup(plain.ok(), "request plaintext");
  const json::Value* payload = plain->find("payload");
  check_operation_setup(payload != nullptr, "request payload");

  OperationRequest request{std::string(url), leaf_of(url), timeout, *payload};
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }

  OperationReply reply;
  if (request.leaf == "next") {
    const json::Value* id = payload->find("request_id");
    check_operation_setup(id != nullptr && id->is_string(), "poll request id");
    reply = on_poll ? on_poll(id->as_string()) : OperationReply{};
    if (!on_poll) reply.http_status = 204;
  } else if (request.leaf == "authorize") {
    if (on_authorize) {
      reply = on_authorize(*payload);
    } else {
      bool answer = authorize_default;
      {
        std::lock_guard lock(mu_);
        if (!authorize_script_.empty()) {
          answer = authorize_script_.front();
          authorize_script_.pop_front();
        }
      }
      // Valid for one minute: within every grant the tests build.
      reply = OperationReply::signed_json(R"({"authorized":)" + std::string(answer ? "true" : "false") +
                                          R"(,"expires_at_ms":)" + std::to_string(now_ms() + 60'000) + "}");
    }
  } else {
    auto& handler = request.leaf == "result" ? on_result : on_artifact;
    auto& script = request.leaf == "result" ? result_script_ : artifact_script_;
    if (handler) {
      reply = handler(*payload);
    } else {
      std::uint16_t status = 200;
      {
        std::lock_guard lock(mu_);
        if (!script.empty()) {
          status = script.front();
          script.pop_front();
        }
      }
      reply = OperationReply::signed_json("{}", status);
    }
  }
  if (reply.transport_error) return fail(*reply.transport_error);
  core::HeartbeatReply out;
  out.status = reply.http_status;
  if (reply.raw) {
    out.body = reply.raw_body;
  } else if (reply.http_status != 204) {
    out.body = sealed_reply(*path, reply);
  }
  return out;
}

}  // namespace ostrel::testing
