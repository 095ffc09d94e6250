#include "frame_relay/screenshot_control.hpp"

#include <algorithm>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/polling.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/random.hpp"
#include "policy/gateway_policy.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/support_grant.hpp"
#include "trust/e2e_crypto.hpp"
#include "trust/secure_protocol.hpp"
#include "webrtc/data_channels/input_fence.hpp"

namespace ostrel::service::screenshot_control {
namespace {

namespace json = core::json;
using K = ScreenshotErrorKind;
using namespace std::chrono_literals;

constexpr std::string_view kApiV2 = "/api/v2";
constexpr std::string_view kHttpStatusPrefix = "HTTP status ";

Err<ScreenshotError> error(K kind) { return fail(ScreenshotError::of(kind)); }
Err<ScreenshotError> status_error(K kind, std::uint16_t status) { return fail(ScreenshotError{kind, status, {}}); }

bool ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool dot_segment(std::string_view text) { return text == "." || text == ".."; }

// The agent's pooled client answers a status of 400 or more as this text;
// here it is an answer like any other.
std::optional<std::uint16_t> status_of_failure(std::string_view failure) {
  if (!failure.starts_with(kHttpStatusPrefix)) return std::nullopt;
  const std::string_view digits = failure.substr(kHttpStatusPrefix.size());
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  std::uint16_t status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

class HttpsTransport final : public ScreenshotTransport {
 public:
  Result<HttpAnswer, std::string> post(std::string_view url, std::string_view body,
                                       std::chrono::milliseconds timeout) override {
    auto reply = client_->post_json(url, body, timeout);
    if (!reply) {
      if (auto status = status_of_failure(reply.error())) return HttpAnswer{*status, {}};
      return fail(std::move(reply).error());
    }
    return HttpAnswer{reply->status, std::move(reply->body)};
  }

 private:
  // One pool for the poll and the results, each request with its own
  // time-out: the result of a taken order goes over the connection its poll
  // has just used instead of a new TLS connection.
  static std::shared_ptr<core::HeartbeatHttpAgent> make_client() {
    core::HeartbeatHttpOptions o;
    o.connect_timeout = o.read_timeout = o.write_timeout = o.request_timeout = kResultTimeout;
    o.max_reply_bytes = kMaxReplyBytes;
    o.reply_too_large_text = "screenshot reply is too large";
    o.invalid_reply_text = "screenshot reply could not be read";
    return std::make_shared<core::HeartbeatHttpAgent>(o);
  }

  std::shared_ptr<core::HeartbeatHttpAgent> client_ = make_client();
};

bool side_in_range(std::uint32_t side) { return side >= 1 && side <= kMaxSide; }

}  // namespace

Result<ScreenshotCaptureRequest, json::Error> read_screenshot_capture_request(const json::Value& body) {
  ScreenshotCaptureRequest r;
  json::RecordReader reader(body, json::Unknown::kSkip, json::Form::kObjectOrArray);
  reader.required("request_id", r.request_id)
      .required("device_id", r.device_id)
      .required("issued_at_ms", r.issued_at_ms)
      .required("expires_at_ms", r.expires_at_ms)
      .required("max_width", r.max_width)
      .required("max_height", r.max_height)
      .defaulted("poll_request_id", r.poll_request_id);
  if (auto s = reader.finish(); !s) return fail(std::move(s).error());
  return r;
}

std::string ScreenshotError::text() const {
  switch (kind) {
    case K::kInvalidEndpoint:
      return "screenshot control endpoint is invalid";
    case K::kPollTransport:
      return "screenshot poll HTTP transport failed";
    case K::kPollStatus:
      return "screenshot poll returned HTTP status " + std::to_string(status);
    case K::kInvalidEnvelope:
      return "screenshot poll envelope is invalid";
    case K::kPollAuthentication:
      return "screenshot poll authentication failed";
    case K::kInvalidGrant:
      return "screenshot poll grant is invalid";
    case K::kResultTransport:
      return "screenshot result HTTP transport failed";
    case K::kResultStatus:
      return "screenshot result returned HTTP status " + std::to_string(status);
    case K::kResultAuthentication:
      return "screenshot result response authentication failed";
    case K::kInvalidMessage:
      return "screenshot control message is invalid";
    case K::kResultTooLarge:
      return "screenshot result is too large";
    case K::kFrameTransform:
      return "screenshot frame transformation failed: " + (frame_error ? frame_error->message() : std::string());
  }
  return {};
}

bool valid_device_id(std::string_view text) {
  if (text.empty() || dot_segment(text)) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

bool valid_request_id(std::string_view text) {
  return support_runtime::safe_identifier(text, kMaxRequestIdBytes) && !dot_segment(text);
}

Result<std::string, ScreenshotError> api_base(std::string_view b) {
  if (auto parts = core::gateway_policy::heartbeat_endpoint_parts(b)) {
    return parts->origin + std::string(parts->api_route);
  }
  if (b.ends_with(kApiV2) && b.size() > kApiV2.size()) {
    const std::string_view origin = b.substr(0, b.size() - kApiV2.size());
    if (origin.back() != '/' && core::gateway_policy::valid_public_origin(origin)) {
      return std::string(origin) + std::string(kApiV2);
    }
  }
  if (core::gateway_policy::valid_public_origin(b)) return std::string(core::encoding::without_trailing_slashes(b));
  return error(K::kInvalidEndpoint);
}

std::vector<std::uint32_t> candidate_sizes(const ScreenshotCaptureRequest& request) {
  const std::uint32_t largest = std::min(kMaxSide, std::max(request.max_width, request.max_height));
  std::vector<std::uint32_t> out;
  for (std::uint32_t c : {largest, 1280u, 960u, 640u}) {
    if (c <= largest && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

StreamProfile candidate_profile(std::uint32_t candidate, const ScreenshotCaptureRequest& request) {
  StreamProfile p;
  p.max_width = std::min({candidate, request.max_width, kMaxSide});
  p.max_height = std::min({candidate, request.max_height, kMaxProfileHeight});
  p.max_fps = 1;
  p.target_bitrate_bps = 512'000;
  p.codec = StreamCodec::kJpeg;
  p.adaptive_bitrate = false;
  return p;
}

Result<EncodedFrame, ScreenshotError> encode_picture(const Frame& frame, const ScreenshotCaptureRequest& request,
                                                     std::size_t max_bytes) {
  for (std::uint32_t candidate : candidate_sizes(request)) {
    auto encoded = transform_frame_with_sequence(frame, frame.sequence(), candidate_profile(candidate, request));
    if (!encoded) return fail(ScreenshotError{K::kFrameTransform, 0, std::move(encoded).error()});
    // Too large: a smaller size is the only recovery.
    if (!encoded->payload.empty() && encoded->payload.size() <= max_bytes) return std::move(encoded).value();
  }
  return error(K::kResultTooLarge);
}

std::string_view reported_refusal_code(std::string_view code, bool expired) {
  if (code == kConfirmationDenied || code == kPolicyUnavailable || code == kConfirmationUnavailable) {
    for (std::string_view known : kFailureCodes) {
      if (known == code) return known;
    }
  }
  return expired ? kConfirmationExpired : kCaptureUnavailable;
}

std::uint64_t unix_time_ms() { return core::unix_now_ms(*core::system_clocks().wall); }

std::shared_ptr<ScreenshotTransport> https_transport() {
  static auto* const shared = new std::shared_ptr<ScreenshotTransport>(std::make_shared<HttpsTransport>());
  return *shared;
}

Result<std::shared_ptr<const ScreenshotControl>, ScreenshotError> ScreenshotControl::create(
    std::string_view configured_base, std::string device_id, core::AgentCredentials credentials,
    std::shared_ptr<const core::AdminMessageVerifier> verifier, std::shared_ptr<ScreenshotTransport> transport,
    const core::WallClock* wall) {
  if (!valid_device_id(device_id)) return error(K::kInvalidEndpoint);
  auto base = api_base(configured_base);
  if (!base) return fail(std::move(base).error());
  std::shared_ptr<ScreenshotControl> c(new ScreenshotControl(std::move(credentials)));
  c->results_url_ = *base + "/agents/" + device_id + "/screenshots";
  c->poll_url_ = c->results_url_ + "/next";
  c->device_id_ = std::move(device_id);
  c->verifier_ = std::move(verifier);
  c->transport_ = transport ? std::move(transport) : https_transport();
  c->wall_ = wall != nullptr ? wall : core::system_clocks().wall;
  return std::shared_ptr<const ScreenshotControl>(std::move(c));
}

std::uint64_t ScreenshotControl::now_ms() const { return core::unix_now_ms(*wall_); }

Result<std::optional<ScreenshotCaptureRequest>, ScreenshotError> ScreenshotControl::poll() const {
  const std::vector<std::uint8_t> random = platform::random_bytes(16);
  if (random.size() != 16) return error(K::kInvalidMessage);
  const std::string poll_id = core::encoding::hex_lower(random);
  auto sealed = credentials_.seal_http_request("POST", poll_url_, device_id_, json::Object{{"request_id", poll_id}});
  if (!sealed) return error(K::kPollAuthentication);
  auto answer = transport_->post(poll_url_, *sealed, kPollTimeout);
  if (!answer) return error(K::kPollTransport);
  if (answer->status == 204) return std::optional<ScreenshotCaptureRequest>();
  if (answer->status != 200) return status_error(K::kPollStatus, answer->status);

  auto envelope = core::parse_hpke_envelope(answer->body);
  if (!envelope || envelope->version != core::kHpkeEnvelopeVersion || envelope->key_id != credentials_.e2e_key_id() ||
      envelope->device_id != device_id_ || envelope->kind != kRequestKind) {
    return error(K::kInvalidEnvelope);
  }
  auto plaintext = credentials_.open_e2e_message(*envelope);
  if (!plaintext) return error(K::kPollAuthentication);
  auto signed_envelope = core::SignedEnvelope::from_bytes(*plaintext);
  if (!signed_envelope || !verifier_) return error(K::kPollAuthentication);
  auto payload = verifier_->verify(*signed_envelope, now_ms());
  if (!payload) return error(K::kPollAuthentication);

  if (payload->kind != kRequestKind || payload->session_id) return error(K::kInvalidEnvelope);
  // As written: a member given twice must not pass merged.
  auto body = core::payload_member_as_written(*signed_envelope, "body");
  if (!body) return error(K::kInvalidEnvelope);
  auto request = read_screenshot_capture_request(*body);
  if (!request) return error(K::kInvalidEnvelope);
  const json::Value* echoed = nullptr;
  if (body->is_object()) {
    echoed = body->find("poll_request_id");
  } else if (body->as_array().size() == 7) {
    echoed = &body->as_array()[6];
  }
  if (echoed == nullptr || !echoed->is_string()) return error(K::kInvalidGrant);

  const ScreenshotCaptureRequest& r = *request;
  if (r.device_id != device_id_ || r.poll_request_id != poll_id || echoed->as_string() != poll_id ||
      !valid_request_id(r.request_id) || r.expires_at_ms <= now_ms() || !side_in_range(r.max_width) ||
      !side_in_range(r.max_height)) {
    return error(K::kInvalidGrant);
  }
  return std::optional<ScreenshotCaptureRequest>(std::move(request).value());
}

Status<ScreenshotError> ScreenshotControl::post_result(const ScreenshotCaptureRequest& request,
                                                       json::Value body) const {
  // Never a URL built from an id that could rewrite it.
  if (!valid_request_id(request.request_id)) return error(K::kInvalidMessage);
  const std::string url = results_url_ + "/" + request.request_id + "/result";
  auto sealed = credentials_.seal_http_request("POST", url, device_id_, std::move(body));
  if (!sealed) return error(K::kInvalidMessage);
  auto answer = transport_->post(url, *sealed, kResultTimeout);
  if (!answer) return error(K::kResultTransport);
  if (answer->status != 200) return status_error(K::kResultStatus, answer->status);
  auto opened = credentials_.open_http_response("POST", url, answer->body);
  if (!opened) return error(K::kResultAuthentication);
  if (opened->status < 200 || opened->status > 299) return status_error(K::kResultStatus, opened->status);
  return {};
}

Status<ScreenshotError> ScreenshotControl::submit_frame(const ScreenshotCaptureRequest& request,
                                                        const Frame& frame) const {
  if (request.device_id != device_id_ || request.expires_at_ms <= now_ms()) return error(K::kInvalidMessage);
  auto picture = encode_picture(frame, request, kMaxJpegBytes);
  if (!picture) return fail(std::move(picture).error());
  json::Object body{{"request_id", request.request_id},
                    {"mime_type", "image/jpeg"},
                    {"width", picture->width},
                    {"height", picture->height},
                    {"image_b64", core::encoding::base64_encode(picture->payload)}};
  return post_result(request, std::move(body));
}

Status<ScreenshotError> ScreenshotControl::submit_failure(const ScreenshotCaptureRequest& request,
                                                          std::string_view code) const {
  if (request.device_id != device_id_ ||
      std::find(kFailureCodes.begin(), kFailureCodes.end(), code) == kFailureCodes.end()) {
    return error(K::kInvalidMessage);
  }
  return post_result(request, json::Object{{"request_id", request.request_id}, {"error", code}});
}

bool PendingSlot::holds() const {
  std::lock_guard lock(mu_);
  return request_.has_value();
}

void PendingSlot::put(ScreenshotCaptureRequest request) {
  std::lock_guard lock(mu_);
  request_ = std::move(request);
}

std::optional<ScreenshotCaptureRequest> PendingSlot::take() {
  std::lock_guard lock(mu_);
  return std::exchange(request_, std::nullopt);
}

PollLoopWorld real_poll_loop_world() {
  PollLoopWorld w;
  w.confirmation_off = [] {
    auto flags = support_runtime::policy_flags();
    return flags.ok() && !flags->require_local_confirmation;
  };
  w.authorize = [](std::string_view id, std::uint64_t expires) {
    return support_runtime::authorize_screenshot(id, expires);
  };
  w.fenced_authorize = [](std::string_view id, std::uint64_t expires) {
    return webrtc::with_screenshot_input_fence(id, expires);
  };
  w.log = [](std::string_view line) { core::log_agent_event(line); };
  w.sleeper = core::system_clocks().sleeper;
  w.monotonic = core::system_clocks().monotonic;
  return w;
}

void poll_loop(std::shared_ptr<const ScreenshotControl> control, std::shared_ptr<PendingSlot> slot,
               const std::atomic<bool>& stop) {
  poll_loop(std::move(control), std::move(slot), stop, real_poll_loop_world());
}

void poll_loop(std::shared_ptr<const ScreenshotControl> control, std::shared_ptr<PendingSlot> slot,
               const std::atomic<bool>& stop, const PollLoopWorld& world) {
  const std::string device = control->device_id();
  core::wait_interruptible(stop, core::AdaptivePoll::phase(device, "screenshot-poll-initial", kInitialPhaseMax),
                           *world.sleeper);
  core::AdaptivePoll cadence = core::AdaptivePoll::background_control(device, "screenshot-poll");
  core::RepeatedLine error_line{kRepeatedErrorEvery};
  while (!stop.load()) {
    if (slot->holds()) {
      core::wait_interruptible(stop, kSlotWatchEvery, *world.sleeper);
      continue;
    }
    auto polled = control->poll();
    if (!polled) {
      const std::string text = polled.error().text();
      if (error_line.due(world.monotonic->now(), text)) world.log("Screenshot poll failed: " + text);
      core::wait_interruptible(stop, cadence.record(core::PollOutcome::Failure), *world.sleeper);
      continue;
    }
    error_line.reset();
    if (!polled->has_value()) {
      core::wait_interruptible(stop, cadence.record(core::PollOutcome::Idle), *world.sleeper);
      continue;
    }
    ScreenshotCaptureRequest request = std::move(polled).value().value();
    // Anything but a policy in force that asks nobody holds remote input
    // back while the console user may be asked.
    const auto& authorize = world.confirmation_off() ? world.authorize : world.fenced_authorize;
    auto authorized = authorize(request.request_id, request.expires_at_ms);
    if (authorized) {
      world.log("Screenshot grant passed local authorization policy");
      slot->put(std::move(request));
    } else {
      const bool expired = control->now_ms() >= request.expires_at_ms;
      const std::string_view code = reported_refusal_code(authorized.error(), expired);
      world.log(control->submit_failure(request, code)
                    ? "Screenshot request was safely rejected by local authorization"
                    : "Screenshot local-authorization failure could not be reported");
    }
    core::wait_interruptible(stop, cadence.record(core::PollOutcome::Work), *world.sleeper);
  }
}

}  // namespace ostrel::service::screenshot_control
