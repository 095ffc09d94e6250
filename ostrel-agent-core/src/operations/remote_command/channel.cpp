#include "operations/remote_command/channel.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/saturating.hpp"
#include "operations/inspection/windows.hpp"
#include "operations/remote_command/approved_command.hpp"
#include "operations/windows_process.hpp"
#include "ostrel/platform/random.hpp"
#include "ostrel/platform/unicode.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::remote_command {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kResultPause{100};
constexpr int kResultPauseSlices = 5;

bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

CommandResult answered_inspection(std::string text) {
  CommandResult result;
  result.status = "completed";
  result.exit_code = 0;
  result.standard_output = std::move(text);
  return result;
}

}  // namespace

bool valid_command_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || text == "." || text == "..") return false;
  return std::all_of(text.begin(), text.end(), identifier_byte);
}

Result<CommandGrant, json::Error> read_command_grant(const json::Value& value) {
  CommandGrant g;
  json::RecordReader r(value, json::Unknown::kSkip, json::Form::kObject);
  r.required("id", g.id)
      .required("device_id", g.device_id)
      .required("command", g.command)
      .required("timeout_seconds", g.timeout_seconds)
      .required("issued_at_ms", g.issued_at_ms)
      .required("expires_at_ms", g.expires_at_ms)
      .required("poll_request_id", g.poll_request_id);
  if (auto s = r.finish(); !s) return fail(s.error());
  return g;
}

Result<CommandGrant, json::Error> parse_command_grant(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kKeepAll;  // the reader refuses a repeated member
  return json::read_text(text, read_command_grant, options);
}

json::Value command_result_value(const CommandResult& result) {
  return json::Object{
      {"status", result.status},
      {"exit_code", result.exit_code ? json::Value(*result.exit_code) : json::Value(nullptr)},
      {"stdout", result.standard_output},
      {"stderr", result.standard_error},
      {"output_truncated", result.output_truncated},
  };
}

std::string_view message(GrantCheck check) {
  switch (check) {
    case GrantCheck::kPassed: return "passed";
    case GrantCheck::kIdentifier: return "id";
    case GrantCheck::kDevice: return "device_id";
    case GrantCheck::kPollRequest: return "poll_request_id";
    case GrantCheck::kTimeout: return "timeout_seconds";
    case GrantCheck::kCommand: return "command";
    case GrantCheck::kIssuedInFuture: return "issued_at_ms";
    case GrantCheck::kExpiresTooSoon: return "expires_at_ms_too_soon";
    case GrantCheck::kExpiresTooLate: return "expires_at_ms_too_late";
  }
  return "unknown";
}

GrantCheck check_grant(const CommandGrant& grant, std::string_view device_id, std::string_view poll_request_id,
                       std::uint64_t now_ms) {
  if (!valid_command_identifier(grant.id)) return GrantCheck::kIdentifier;
  if (grant.device_id != device_id) return GrantCheck::kDevice;
  if (grant.poll_request_id != poll_request_id) return GrantCheck::kPollRequest;
  if (grant.timeout_seconds < 1 || grant.timeout_seconds > kMaxTimeoutSeconds) return GrantCheck::kTimeout;
  // Emptiness is judged trimmed; the command runs exactly as sent.
  if (platform::trim_unicode_white_space(grant.command).empty() || grant.command.size() > kMaxCommandBytes ||
      grant.command.find('\0') != std::string::npos) {
    return GrantCheck::kCommand;
  }
  if (grant.issued_at_ms > saturating_add(now_ms, kIssueAllowanceMs)) return GrantCheck::kIssuedInFuture;
  const std::uint64_t run_ms = saturating_mul(grant.timeout_seconds, 1000);
  if (grant.expires_at_ms <= saturating_add(now_ms, run_ms)) return GrantCheck::kExpiresTooSoon;
  if (grant.expires_at_ms > saturating_add(saturating_add(grant.issued_at_ms, run_ms), kExpiryGraceMs)) {
    return GrantCheck::kExpiresTooLate;
  }
  return GrantCheck::kPassed;
}

CommandResult inspection_failed(std::string_view message) {
  CommandResult result;
  result.status = "failed";
  result.exit_code = 1;
  result.standard_error = std::string(message);
  return result;
}

std::uint64_t now(const WallClock& clock) { return unix_now_ms(clock); }

Executors system_executors() {
  Executors executors;
  executors.powershell = [](const CommandGrant& grant, const std::atomic<bool>& stop) {
    return windows_process::execute(grant, stop);
  };
  executors.inspect = [](const inspection::InspectionQuery& query) { return inspection::execute(query); };
  return executors;
}

CommandResult run_command(const CommandGrant& grant, const std::atomic<bool>& stop, const Executors& executors) {
  const std::string_view command = grant.command;
  // The command as sent: white space before the stem makes it PowerShell.
  if (starts_with(command, inspection::kStem)) {
    if (!starts_with(command, inspection::kPrefix)) return inspection_failed(kUnsupportedInspectionVersion);
    auto query = inspection::InspectionQuery::decode(command);
    if (!query) return inspection_failed(kInvalidInspection);
    if (stop.load()) return inspection_failed(kInspectionCanceled);
    auto answer = executors.inspect(*query);
    if (!answer) return inspection_failed(answer.error());
    auto text = inspection::write_document(*answer);
    if (!text || text->size() > kInspectionResultLimit) return inspection_failed(kInspectionTooLarge);
    return answered_inspection(std::move(text).value());
  }
  auto result = executors.powershell(grant, stop);
  if (!result) return start_failure_result();
  return std::move(result).value();
}

// --- CommandControl ------------------------------------------------------------

std::optional<CommandControl> CommandControl::create(std::string_view heartbeat_endpoint, std::string_view device_id,
                                                     AgentCredentials credentials,
                                                     std::shared_ptr<const AdminMessageVerifier> verifier) {
  return create(heartbeat_endpoint, device_id, std::move(credentials), std::move(verifier),
                agent_lookup::http_operation_transport(), system_clocks(), system_executors());
}

std::optional<CommandControl> CommandControl::create(std::string_view heartbeat_endpoint, std::string_view device_id,
                                                     AgentCredentials credentials,
                                                     std::shared_ptr<const AdminMessageVerifier> verifier,
                                                     std::shared_ptr<agent_lookup::OperationTransport> transport,
                                                     Clocks clocks, Executors executors) {
  auto parts = gateway_policy::heartbeat_endpoint_parts(heartbeat_endpoint);
  if (!parts) return std::nullopt;
  if (!valid_command_identifier(device_id) || !verifier || !transport) return std::nullopt;
  if (!executors.powershell || !executors.inspect) return std::nullopt;
  CommandControl control(std::move(credentials));
  control.device_id_ = std::string(device_id);
  control.commands_url_ =
      parts->origin + std::string(parts->api_route) + "/agents/" + control.device_id_ + "/remote-commands";
  control.next_url_ = control.commands_url_ + "/next";
  control.verifier_ = std::move(verifier);
  control.transport_ = std::move(transport);
  control.clocks_ = clocks;
  control.executors_ = std::move(executors);
  return control;
}

Result<OpenedHttpResponse, std::string> CommandControl::sealed_post(std::string_view url, json::Value payload) const {
  auto sealed = credentials_.seal_http_request_with_id("POST", url, device_id_, std::move(payload));
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = transport_->post(url, sealed->body, kRequestTimeout);
  if (!reply) return fail(std::move(reply).error());
  return credentials_.open_http_response("POST", url, reply->body);
}

CommandControl::Polled CommandControl::poll() const {
  Polled polled;
  auto refuse = [&polled](std::string_view why) {
    polled.outcome = PollOutcome::Failure;
    polled.refusal = std::string(why);
    return polled;
  };

  std::array<std::uint8_t, 16> random{};
  if (!platform::try_fill_random(random)) return refuse("random");
  const std::string request_id = encoding::hex_lower(random);

  // The seal's own request id is not the poll's: the grant echoes this one.
  auto sealed =
      credentials_.seal_http_request_with_id("POST", next_url_, device_id_, json::Object{{"request_id", request_id}});
  if (!sealed) return refuse("seal");
  auto reply = transport_->post(next_url_, sealed->body, kRequestTimeout);
  if (!reply) return refuse("transport");
  if (reply->status == 204) {
    polled.outcome = PollOutcome::Idle;
    return polled;
  }
  if (reply->status != 200) return refuse("status");

  // The answer is the envelope itself, not a sealed response.
  auto envelope = parse_hpke_envelope(reply->body);
  if (!envelope) return refuse("hpke_envelope");
  if (envelope->version != kHpkeEnvelopeVersion || envelope->key_id != credentials_.e2e_key_id() ||
      envelope->device_id != device_id_ || envelope->kind != kRemoteCommandKind) {
    return refuse("hpke_envelope_binding");
  }
  auto plaintext = credentials_.open_e2e_message(*envelope);
  if (!plaintext) return refuse("open");
  auto signed_envelope = SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope) return refuse("signed_envelope");

  const std::uint64_t now_ms = now(*clocks_.wall);
  auto payload = verifier_->verify(*signed_envelope, now_ms);
  if (!payload) return refuse("verify");
  if (payload->kind != kRemoteCommandKind) return refuse("payload_kind");
  if (payload->session_id) return refuse("payload_session_id");
  // As written: a grant member given twice must not pass merged.
  auto body = payload_member_as_written(*signed_envelope, "body");
  if (!body) return refuse("payload_body");
  auto grant = read_command_grant(*body);
  if (!grant) return refuse("grant");
  if (grant->expires_at_ms > payload->expires_at_ms) return refuse("grant_outlives_payload");
  if (const GrantCheck check = check_grant(*grant, device_id_, request_id, now_ms); check != GrantCheck::kPassed) {
    return refuse(message(check));
  }
  polled.outcome = PollOutcome::Work;
  polled.grant = std::move(grant).value();
  return polled;
}

bool CommandControl::deliver(const CommandGrant& grant, const CommandResult& result,
                             const std::atomic<bool>& stop) const {
  const std::string url = result_url(grant);
  const json::Value document = command_result_value(result);
  for (int attempt = 1; attempt <= kResultAttempts; ++attempt) {
    auto opened = sealed_post(url, document);  // sealed afresh every time
    if (opened && opened->status >= 200 && opened->status <= 299) return true;
    if (stop.load()) return false;
    for (int slice = 0; slice < kResultPauseSlices && !stop.load(); ++slice) clocks_.sleeper->sleep_for(kResultPause);
  }
  return false;
}

// --- worker --------------------------------------------------------------------

PassReport run_command_pass(const CommandControl& control, const std::atomic<bool>& stop) {
  PassReport report;
  report.polled = control.poll();
  if (report.polled.outcome != PollOutcome::Work) return report;
  const CommandGrant& grant = *report.polled.grant;
  report.result = run_command(grant, stop, control.executors());
  report.delivered = control.deliver(grant, *report.result, stop);
  return report;
}

void run_command_worker(CommandControl control, const std::atomic<bool>& stop) {
  Sleeper& sleeper = *control.clocks().sleeper;
  wait_interruptible(stop, AdaptivePoll::phase(control.device_id(), "remote-command-initial", kInitialPhaseSpan),
                     sleeper);
  AdaptivePoll cadence(control.device_id(), "remote-command", 250ms, 5s, 1s, 30s, 250ms);
  while (!stop.load()) {
    const PassReport report = run_command_pass(control, stop);
    // A handled grant counts as work whether or not its result arrived.
    const auto delay = cadence.record(report.polled.outcome);
    if (delay > AdaptivePoll::Duration::zero()) wait_interruptible(stop, delay, sleeper);
  }
}

}  // namespace ostrel::core::remote_command
