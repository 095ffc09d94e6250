#include "operations/agent_lookup/worker.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "operations/agent_lookup/artifact_upload.hpp"
#include "operations/agent_lookup/dispatch.hpp"
#include "ostrel/platform/random.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 14> kTools = {
    "cua.run",           "files.list",          "files.read",           "files.write",
    "commands.run",      "registry.write",      "registry.lookup",      "processes.lookup",
    "inventory.hardware", "inventory.software", "diagnostics.bundle",   "performance.lookup",
    "registry.write_batch", "registry.lookup_batch",
};

constexpr std::chrono::milliseconds kInitialSpan{5000};
constexpr std::chrono::milliseconds kResultPause{100};
constexpr int kResultPauseSlices = 5;

bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool tool_commits_effect_when_cancelled(std::string_view tool) {
  return tool == "cua.run" || tool == "commands.run";
}

// Recursively sorts object members by key; the posted documents are ordered maps.
void sort_deep(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& e : value.as_array()) sort_deep(e);
  } else if (value.is_object()) {
    json::Object& o = value.as_object();
    for (json::Member& m : o) sort_deep(m.value);
    json::sort_by_key(o);
  }
}

// Reads the authorization reply body: true only for an authorized answer
// whose expiry lies after now and not after the grant's.
bool authorized_reply(const Bytes& body, std::uint64_t now, std::uint64_t grant_expiry) {
  auto parsed = json::parse(encoding::as_chars(body));
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* authorized = parsed->find("authorized");
  const json::Value* expires = parsed->find("expires_at_ms");
  if (authorized == nullptr || !authorized->is_bool() || !authorized->as_bool()) return false;
  if (expires == nullptr || !expires->is_number()) return false;
  const json::Number& n = expires->as_number();
  if (n.form() != json::Number::Form::kUnsigned) return false;
  const std::uint64_t e = n.unsigned_value();
  return e > now && e <= grant_expiry;
}

class HttpOperationTransport final : public OperationTransport {
 public:
  Result<HeartbeatReply, std::string> post(std::string_view url, std::string_view body,
                                           std::chrono::milliseconds timeout) override {
    return transport_for(timeout)->request_with_timeout(url, body);
  }

 private:
  // One pooled client per time-out: the worker uses three (1 s, 5 s, 30 s).
  std::shared_ptr<HttpHeartbeatTransport> transport_for(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    auto& transport = transports_[timeout.count()];
    if (!transport) transport = std::make_shared<HttpHeartbeatTransport>(heartbeat_http_agent(timeout));
    return transport;
  }

  std::mutex mu_;
  std::map<std::int64_t, std::shared_ptr<HttpHeartbeatTransport>> transports_;
};

}  // namespace

Result<AgentOperationGrant, json::Error> read_agent_operation_grant(const json::Value& value) {
  AgentOperationGrant g;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("operation_id", g.operation_id)
      .required("session_id", g.session_id)
      .required("device_id", g.device_id)
      .required("tool", g.tool)
      .required("arguments", g.arguments)
      .defaulted("access_mode", g.access_mode)
      .defaulted("registry_roots", g.registry_roots)
      .defaulted("file_roots", g.file_roots)
      .required("payload_digest", g.payload_digest)
      .required("issued_at_ms", g.issued_at_ms)
      .required("expires_at_ms", g.expires_at_ms)
      .required("poll_request_id", g.poll_request_id);
  if (auto s = r.finish(); !s) return fail(s.error());
  return g;
}

bool valid_operation_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), identifier_byte);
}

std::string canonical_number_text(double value) { return json::ecmascript_number_text(value); }

Result<std::string, json::Error> write_canonical_payload(const json::Value& value) {
  return json::write(value, json::Layout::kCompact, json::KeyOrder::kSorted, json::NumberText::kEcmaScript);
}

Result<std::string, json::Error> canonical_payload(const AgentOperationGrant& grant) {
  const json::Value payload = json::Object{
      {"arguments", grant.arguments},
      {"device_id", grant.device_id},
      {"session_id", grant.session_id},
      {"tool", grant.tool},
  };
  return write_canonical_payload(payload);
}

Result<std::string, json::Error> expected_payload_digest(const AgentOperationGrant& grant) {
  auto text = canonical_payload(grant);
  if (!text) return fail(text.error());
  return sha256_hex(encoding::as_bytes(*text));
}

std::string_view message(GrantCheck check) {
  switch (check) {
    case GrantCheck::kPassed: return "passed";
    case GrantCheck::kIdentifiers: return "identifiers";
    case GrantCheck::kDevice: return "device_id";
    case GrantCheck::kPollRequest: return "poll_request_id";
    case GrantCheck::kTool: return "tool";
    case GrantCheck::kPayloadDigest: return "payload_digest";
    case GrantCheck::kIssuedInFuture: return "issued_at_ms";
    case GrantCheck::kExpiry: return "expires_at_ms";
    case GrantCheck::kAccessMode: return "access_mode";
    case GrantCheck::kRoots: return "roots";
    case GrantCheck::kArguments: return "arguments";
  }
  return "unknown";
}

GrantCheck check_grant(const AgentOperationGrant& grant, std::string_view device_id,
                       std::string_view poll_request_id, std::uint64_t now,
                       const Tools& tools) {
  if (!valid_operation_identifier(grant.operation_id) || !valid_operation_identifier(grant.session_id)) {
    return GrantCheck::kIdentifiers;
  }
  if (grant.device_id != device_id) return GrantCheck::kDevice;
  if (grant.poll_request_id != poll_request_id) return GrantCheck::kPollRequest;
  if (std::find(kTools.begin(), kTools.end(), grant.tool) == kTools.end()) return GrantCheck::kTool;
  auto digest = expected_payload_digest(grant);
  if (!digest || *digest != grant.payload_digest) return GrantCheck::kPayloadDigest;
  const std::uint64_t latest_issue = saturating_add(now, kIssueSkewMs);
  if (grant.issued_at_ms > latest_issue) return GrantCheck::kIssuedInFuture;
  if (grant.expires_at_ms <= now || grant.expires_at_ms <= grant.issued_at_ms) return GrantCheck::kExpiry;
  if (grant.access_mode != kLegacyScopedMode && grant.access_mode != kDeviceMode) {
    return GrantCheck::kAccessMode;
  }
  if (!tools.validate_roots || !tools.validate_roots(grant.registry_roots, grant.file_roots)) {
    return GrantCheck::kRoots;
  }
  if (!validate_operation_arguments(grant.tool, grant.arguments, grant.scope(), tools.rules)) {
    return GrantCheck::kArguments;
  }
  return GrantCheck::kPassed;
}


std::shared_ptr<OperationTransport> http_operation_transport() {
  return std::make_shared<HttpOperationTransport>();
}

// --- AgentLookupControl --------------------------------------------------------

std::optional<AgentLookupControl> AgentLookupControl::create(
    std::string_view heartbeat_endpoint, std::string_view device_id, AgentCredentials credentials,
    std::shared_ptr<const AdminMessageVerifier> verifier) {
  return create(heartbeat_endpoint, device_id, std::move(credentials), std::move(verifier),
                http_operation_transport(), system_clocks());
}

std::optional<AgentLookupControl> AgentLookupControl::create(
    std::string_view heartbeat_endpoint, std::string_view device_id, AgentCredentials credentials,
    std::shared_ptr<const AdminMessageVerifier> verifier, std::shared_ptr<OperationTransport> transport,
    Clocks clocks) {
  auto parts = gateway_policy::heartbeat_endpoint_parts(heartbeat_endpoint);
  if (!parts) return std::nullopt;
  if (!valid_operation_identifier(device_id) || !verifier || !transport) return std::nullopt;
  AgentLookupControl control(std::move(credentials));
  control.device_id_ = std::string(device_id);
  control.base_url_ =
      parts->origin + std::string(parts->api_route) + "/agents/" + control.device_id_ + "/agent-operations";
  control.next_url_ = control.base_url_ + "/next";
  control.verifier_ = std::move(verifier);
  control.transport_ = std::move(transport);
  control.clocks_ = clocks;
  return control;
}

std::string AgentLookupControl::operation_url(const AgentOperationGrant& grant,
                                              std::string_view leaf) const {
  return base_url_ + "/" + grant.operation_id + "/" + std::string(leaf);
}

Result<OpenedHttpResponse, std::string> AgentLookupControl::sealed_post(
    std::string_view url, json::Value payload, std::chrono::milliseconds timeout) const {
  auto sealed = credentials_.seal_http_request_with_id("POST", url, device_id_, std::move(payload));
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = transport_->post(url, sealed->body, timeout);
  if (!reply) return fail(std::move(reply).error());
  return credentials_.open_http_response("POST", url, reply->body);
}

bool AgentLookupControl::authorize(const AgentOperationGrant& grant) const {
  const std::string url = operation_url(grant, "authorize");
  const auto timeout = grant.tool == "cua.run" ? kCuaAuthorizeTimeout : kRequestTimeout;
  auto opened = sealed_post(
      url, json::Object{{"payload_digest", grant.payload_digest}, {"session_id", grant.session_id}},
      timeout);
  if (!opened || opened->status < 200 || opened->status > 299) return false;
  return authorized_reply(opened->body, now_ms(), grant.expires_at_ms);
}

// --- Handling ------------------------------------------------------------------

void mark_cancelled_effect(std::string_view tool, OperationOutcome& outcome) {
  if (outcome.status != "cancelled" || !outcome.result.is_object()) return;
  const json::Value* own = outcome.result.find("effect_may_have_committed");
  if (own != nullptr && own->is_bool()) return;
  json::set_member(outcome.result.as_object(), "effect_may_have_committed",
             tool_commits_effect_when_cancelled(tool));
}

void apply_lost_authorization(std::string_view tool, OperationOutcome& outcome) {
  const json::Value* own = outcome.result.find("effect_may_have_committed");
  bool effect;
  if (own != nullptr && own->is_bool()) {
    effect = own->as_bool();
  } else if (tool_commits_effect_when_cancelled(tool)) {
    effect = true;
  } else {
    effect = outcome.status == "completed" && (tool == "files.write" || tool == "registry.write");
  }
  json::Value* items = outcome.result.find("items");
  if (items == nullptr) {
    outcome.result = json::Object{{"effect_may_have_committed", effect},
                                  {"error", std::string(kAuthorizationLost)}};
  } else {
    if (items->is_array()) {
      for (json::Value& item : items->as_array()) {
        if (!item.is_object()) continue;
        json::Object& o = item.as_object();
        o.erase(std::remove_if(o.begin(), o.end(), [](const json::Member& m) { return m.key == "result"; }),
                o.end());
      }
    }
    json::Object& o = outcome.result.as_object();
    json::set_member(o, "error", std::string(kAuthorizationLost));
    json::set_member(o, "effect_may_have_committed", effect);
  }
  outcome.status = "cancelled";
}

HandledOperation handle_grant(const AgentOperationGrant& grant, const AgentLookupControl& control,
                              const std::atomic<bool>& stop,
                              const std::shared_ptr<DesktopCuaExecutor>& executor,
                              const Tools& tools) {
  HandledOperation handled;
  OperationOutcome& outcome = handled.outcome;
  if (control.authorize(grant)) {
    outcome = execute(grant, control, stop, executor, tools);
    mark_cancelled_effect(grant.tool, outcome);
  } else {
    outcome = {"failed", json::Object{{"error", std::string(kAuthorizationLost)}}};
  }
  if (!control.authorize(grant)) apply_lost_authorization(grant.tool, outcome);

  json::Value document = json::Object{
      {"payload_digest", grant.payload_digest},
      {"result", outcome.result},
      {"session_id", grant.session_id},
      {"status", outcome.status},
  };
  sort_deep(document);
  const std::string url = control.operation_url(grant, "result");
  for (int attempt = 1; attempt <= kResultAttempts; ++attempt) {
    auto opened = control.sealed_post(url, document, kRequestTimeout);
    if (opened && opened->status >= 200 && opened->status <= 299) {
      handled.delivered = true;
      break;
    }
    if (stop.load() || attempt == kResultAttempts) break;
    for (int slice = 0; slice < kResultPauseSlices && !stop.load(); ++slice) {
      control.clocks().sleeper->sleep_for(kResultPause);
    }
    if (stop.load()) break;
  }
  return handled;
}

PassReport run_agent_lookup_pass(const AgentLookupControl& control, const std::atomic<bool>& stop,
                                 const std::shared_ptr<DesktopCuaExecutor>& executor,
                                 const Tools& tools) {
  PassReport report;
  auto refuse = [&report](std::string_view why) {
    report.outcome = PollOutcome::Failure;
    report.refusal = std::string(why);
    return report;
  };

  std::array<std::uint8_t, 16> random{};
  platform::fill_random(random);
  const std::string request_id = encoding::hex_lower(random);

  auto sealed = control.credentials().seal_http_request_with_id(
      "POST", control.next_url(), control.device_id(), json::Object{{"request_id", request_id}});
  if (!sealed) return refuse("seal");
  auto reply = control.transport().post(control.next_url(), sealed->body, kRequestTimeout);
  if (!reply) return refuse("transport");
  if (reply->status == 204) {
    report.outcome = PollOutcome::Idle;
    return report;
  }
  if (reply->status != 200) return refuse("status");

  auto envelope = parse_hpke_envelope(reply->body);
  if (!envelope) return refuse("hpke_envelope");
  if (envelope->version != kHpkeEnvelopeVersion ||
      envelope->key_id != control.credentials().e2e_key_id() ||
      envelope->device_id != control.device_id() || envelope->kind != kAgentOperationKind) {
    return refuse("hpke_envelope_binding");
  }
  auto plaintext = control.credentials().open_e2e_message(*envelope);
  if (!plaintext) return refuse("open");
  auto signed_envelope = SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return refuse("signed_envelope");

  const std::uint64_t now = control.now_ms();
  auto payload = control.verifier().verify(*signed_envelope, now);
  if (!payload) return refuse("verify");
  if (payload->kind != kAgentOperationKind) return refuse("payload_kind");
  if (!payload->session_id || !valid_operation_identifier(*payload->session_id)) {
    return refuse("payload_session_id");
  }
  const json::Value* body = payload->find_extra("body");
  if (body == nullptr) return refuse("payload_body");
  auto grant = read_agent_operation_grant(*body);
  if (!grant) return refuse("grant");
  if (grant->session_id != *payload->session_id) return refuse("session_mismatch");
  if (grant->expires_at_ms > payload->expires_at_ms) return refuse("grant_outlives_envelope");
  if (const GrantCheck check = check_grant(*grant, control.device_id(), request_id, now, tools);
      check != GrantCheck::kPassed) {
    return refuse(message(check));
  }

  report.handled = handle_grant(*grant, control, stop, executor, tools);
  report.outcome = PollOutcome::Work;
  return report;
}

void run_agent_lookup_worker_with_desktop_cua(AgentLookupControl control,
                                              const std::atomic<bool>& stop,
                                              std::shared_ptr<DesktopCuaExecutor> executor) {
  run_agent_lookup_worker_with_desktop_cua(std::move(control), stop, std::move(executor),
                                           agent_tools());
}

void run_agent_lookup_worker_with_desktop_cua(AgentLookupControl control,
                                              const std::atomic<bool>& stop,
                                              std::shared_ptr<DesktopCuaExecutor> executor,
                                              const Tools& tools) {
  Sleeper& sleeper = *control.clocks().sleeper;
  wait_interruptible(stop, AdaptivePoll::phase(control.device_id(), "agent-lookup-initial", kInitialSpan),
                     sleeper);
  AdaptivePoll cadence(control.device_id(), "agent-lookup", 250ms, 5s, 1s, 30s, 250ms);
  while (!stop.load()) {
    const PassReport report = run_agent_lookup_pass(control, stop, executor, tools);
    const auto delay = cadence.record(report.outcome);
    if (delay > AdaptivePoll::Duration::zero()) wait_interruptible(stop, delay, sleeper);
  }
}

}  // namespace ostrel::core::agent_lookup
