// Test-side Gateway for the agent-operation worker (and the remote-command
// channel, whose URLs end alike): an OperationTransport
// that opens each sealed request as the Admin would, records it, and answers
// with signed, sealed replies (or, for the poll, an HpkeEnvelope around a
// signed grant). The agent's credentials and verifiers are set up on a temp
// folder with a FakeClock.
//
// One per test, used from the test thread (and the worker thread it starts).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "support/admin_side.hpp"
#include "temp_dir.hpp"
#include "trust/credentials.hpp"

namespace ostrel::testing {

inline constexpr const char* kOperationDevice = "dev-op-1";
inline constexpr const char* kOperationEndpoint = "https://gw.example/api/v2/agents/heartbeat";
inline constexpr const char* kOperationBase = "https://gw.example/api/v2/agents/dev-op-1/agent-operations";

// One opened request.
struct OperationRequest {
  std::string url;
  std::string leaf;  // "next", "authorize", "result", "artifact"
  std::chrono::milliseconds timeout{0};
  core::json::Value payload;
};

// What the server answers to one request.
struct OperationReply {
  std::optional<std::string> transport_error;  // the transport fails with this text
  std::uint16_t http_status = 200;
  std::uint16_t signed_status = 200;
  std::string body;        // the signed body (sealed replies)
  std::string raw_body;    // sent as is when `raw` (poll replies)
  bool raw = false;

  static OperationReply signed_json(std::string body, std::uint16_t status = 200) {
    OperationReply r;
    r.body = std::move(body);
    r.signed_status = status;
    return r;
  }
  static OperationReply failure(std::string text = "connection refused") {
    OperationReply r;
    r.transport_error = std::move(text);
    return r;
  }
};

// The signed envelope around a grant, with its fault options.
struct GrantEnvelope {
  std::string message_id;           // empty: fresh
  std::optional<std::string> session_id;  // payload session id; empty: the grant's
  bool omit_session_id = false;
  std::string kind = "agent_operation";
  std::string hpke_kind = "agent_operation";
  std::optional<std::uint64_t> expires_at_ms;  // empty: the grant's
  bool omit_body = false;
  std::optional<std::string> hpke_device_id;  // empty: the server's device
  std::optional<std::string> hpke_key_id;     // empty: the agent's key id
};

class OperationServer final : public core::agent_lookup::OperationTransport {
 public:
  OperationServer();
  ~OperationServer() override;

  Result<core::HeartbeatReply, std::string> post(std::string_view url, std::string_view body,
                                                 std::chrono::milliseconds timeout) override;

  // The control over this server, its credentials and a durable verifier.
  core::agent_lookup::AgentLookupControl control();

  // A grant for `tool` valid from now for two minutes, digest computed.
  core::agent_lookup::AgentOperationGrant grant(std::string tool, core::json::Value arguments,
                                                std::string poll_request_id = "") const;
  // The grant as the Admin writes it into the payload's body.
  static core::json::Value grant_value(const core::agent_lookup::AgentOperationGrant& grant);
  // An HpkeEnvelope text around a signed payload carrying `body`.
  std::string poll_reply(const core::json::Value& body, const core::agent_lookup::AgentOperationGrant& grant,
                         const GrantEnvelope& envelope = {});

  // Answers by leaf. The poll handler gets the poll's request id.
  std::function<OperationReply(const std::string& request_id)> on_poll;
  std::function<OperationReply(const core::json::Value& payload)> on_authorize;
  std::function<OperationReply(const core::json::Value& payload)> on_result;
  std::function<OperationReply(const core::json::Value& payload)> on_artifact;

  // Scripted authorization answers (true/false), then `authorize_default`.
  void script_authorize(std::vector<bool> answers);
  bool authorize_default = true;
  // Scripted signed statuses of result / artifact posts, then 200.
  void script_result(std::vector<std::uint16_t> statuses);
  void script_artifact(std::vector<std::uint16_t> statuses);

  std::vector<OperationRequest> requests() const;
  std::vector<OperationRequest> requests(std::string_view leaf) const;

  core::FakeClock& clock() { return clock_; }
  // The durable verifier the controls check orders with.
  std::shared_ptr<core::AdminMessageVerifier> verifier() const { return grant_verifier_; }
  const core::AgentCredentials& credentials() const { return side_.credentials(); }
  std::uint64_t now_ms() const { return clock_.wall_ms(); }

 private:
  std::string sealed_reply(const std::string& path, const OperationReply& reply);

  mutable std::mutex mu_;
  core::FakeClock clock_;
  AdminSide side_;
  std::shared_ptr<core::AdminMessageVerifier> grant_verifier_;
  std::vector<OperationRequest> requests_;
  std::deque<bool> authorize_script_;
  std::deque<std::uint16_t> result_script_;
  std::deque<std::uint16_t> artifact_script_;
  std::uint64_t message_counter_ = 0;
};

}  // namespace ostrel::testing
