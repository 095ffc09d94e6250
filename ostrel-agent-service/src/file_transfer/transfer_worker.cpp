#include "file_transfer/transfer_worker.hpp"

#include <gst/gst.h>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/polling.hpp"
#include "file_transfer/remote_path.hpp"
#include "file_transfer/transfer_signal.hpp"
#include "file_transfer/windows_file_system.hpp"
#include "frame_relay/gstreamer_runtime.hpp"
#include "policy/gateway_policy.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;
using core::log_agent_event;

Result<std::string, std::string> control_base_endpoint(std::string_view endpoint) {
  auto parts = core::gateway_policy::heartbeat_endpoint_parts(endpoint);
  if (!parts) return fail(std::string(kEndpointRejected));
  return parts->origin + std::string(parts->api_route);
}

Result<std::optional<Grant>, std::string> read_grant_body(std::string_view body) {
  if (body.empty()) return std::optional<Grant>();
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::string(kInvalidSignedGrantResponse));
  if (parsed->is_null()) return std::optional<Grant>();
  Grant grant;
  json::RecordReader r(*parsed, json::Unknown::kSkip);
  r.required("transfer_id", grant.transfer_id)
      .required("device_id", grant.device_id)
      .required("expires_at_ms", grant.expires_at_ms);
  if (!r.finish()) return fail(std::string(kInvalidSignedGrantResponse));
  return std::optional<Grant>(std::move(grant));
}

Result<std::optional<Grant>, std::string> poll_transfer_grant(std::string_view grant_url, std::string_view device_id,
                                                              const core::AgentCredentials& credentials,
                                                              core::HeartbeatHttpAgent& client) {
  auto sealed = credentials.seal_http_request("POST", grant_url, device_id, json::Value());
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = client.post_json(grant_url, *sealed, kGrantPollTimeout);
  if (!reply) {
    constexpr std::string_view kStatusPrefix = "HTTP status ";
    const std::string& error = reply.error();
    if (error.rfind(kStatusPrefix, 0) == 0) return fail("HTTP " + error.substr(kStatusPrefix.size()));
    if (error == kInvalidEncryptedGrant) return fail(error);
    return fail(std::string("transport error"));
  }
  // A bare 204 is idle, as it is on every other poll of the agent.
  if (reply->status == 204 && reply->body.empty()) return std::optional<Grant>();
  auto opened = credentials.open_http_response("POST", grant_url, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status < 200 || opened->status > 299) return fail("grant poll HTTP " + std::to_string(opened->status));
  auto grant = read_grant_body(core::encoding::as_chars(opened->body));
  if (!grant) return fail(std::move(grant).error());
  if (*grant && ((*grant)->device_id != device_id || !valid_transfer_id((*grant)->transfer_id))) {
    return fail(std::string(kGrantNotBound));
  }
  return grant;
}

namespace {

bool start_gstreamer() {
  configure_gstreamer_runtime();
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return true;
  log_agent_event(std::string(kGstInitFailedPrefix) +
                  (error != nullptr && error->message != nullptr ? error->message : "unknown error"));
  if (error != nullptr) g_error_free(error);
  return false;
}

core::HeartbeatHttpOptions poll_client_options() {
  core::HeartbeatHttpOptions options;
  options.connect_timeout = kGrantPollTimeout;
  options.read_timeout = kGrantPollTimeout;
  options.write_timeout = kGrantPollTimeout;
  options.request_timeout = kGrantPollTimeout;
  options.max_idle_connections = 1;
  options.max_idle_per_host = 1;
  options.reply_too_large_text = std::string(kInvalidEncryptedGrant);
  options.invalid_reply_text = std::string(kInvalidEncryptedGrant);
  return options;
}

}  // namespace

void run(std::string endpoint, std::string device_id, core::AgentCredentials credentials,
         std::shared_ptr<const core::AdminMessageVerifier> verifier, const std::atomic<bool>& stop,
         const TransferWorkerSeams& seams) {
  auto base = control_base_endpoint(endpoint);
  if (!base) {
    log_agent_event(kEndpointRejected);
    return;
  }
  const std::string grant_url = *base + "/agents/" + device_id + "/file-transfers/next";
  const core::WallClock& wall = seams.wall != nullptr ? *seams.wall : *core::system_clocks().wall;
  const auto wait = [&](std::chrono::nanoseconds duration) {
    if (seams.wait) {
      seams.wait(duration);
    } else {
      core::wait_interruptible(stop, duration);
    }
  };
  wait(core::AdaptivePoll::phase(device_id, "file-transfer-grant-initial", kFirstPollSpread));
  auto cadence = core::AdaptivePoll::long_poll(device_id, "file-transfer-grant");
  std::vector<RemoteRoot> roots = seams.roots ? *seams.roots : accessible_roots();
  WindowsFileSystem(roots, &wall).cleanup_stale_uploads_on_roots();
  log_agent_event(kWorkerStarted);

  GrantRunOptions grant_options = seams.grant_options;
  if (!grant_options.root_notice) grant_options.root_notice = std::make_shared<RootListNotice>();
  if (grant_options.wall == nullptr) grant_options.wall = &wall;
  core::HeartbeatHttpAgent client(poll_client_options());

  // GStreamer starts with the first grant, not with the worker: an idle
  // service loads none of the media libraries (they are delay-loaded). If it
  // cannot start, the generation has no file transfer from then on.
  bool gstreamer_started = seams.skip_gstreamer;
  while (!stop.load()) {
    auto polled = seams.poll ? seams.poll() : poll_transfer_grant(grant_url, device_id, credentials, client);
    core::PollOutcome outcome = core::PollOutcome::Idle;
    if (!polled) {
      log_agent_event(std::string(kPollFailedPrefix) + polled.error());
      outcome = core::PollOutcome::Failure;
    } else if (*polled && (*polled)->expires_at_ms <= unix_time_ms(wall)) {
      log_agent_event(kExpiredGrantIgnored);
    } else if (*polled) {
      if (!gstreamer_started && !start_gstreamer()) break;
      gstreamer_started = true;
      const Grant& grant = **polled;
      GrantRun served = seams.serve ? seams.serve(grant)
                                    : run_grant(*base, device_id, credentials, verifier, grant, roots, stop,
                                                grant_options);
      if (!served.result) log_agent_event(std::string(kSessionEndedPrefix) + served.result.error());
      // A session that never got as far as readiness did no work: the same
      // grant handed out again waits out the failure back-off.
      outcome = served.reached_readiness ? core::PollOutcome::Work : core::PollOutcome::Failure;
    }
    const auto delay = cadence.record(outcome);
    if (delay.count() > 0 && !stop.load()) wait(delay);
  }
  log_agent_event(kWorkerStopped);
}

}  // namespace ostrel::service::file_transfer
