#include "policy/remote_console_policy.hpp"

#include <system_error>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/named_thread.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "identity/heartbeat_transport.hpp"
#include "identity/identity.hpp"
#include "ostrel/platform/environment.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::remote_console_policy {

namespace rap = remote_agent_policy;
using rap::FailureCategory;

namespace {

constexpr std::string_view kUnsupportedVersion = "unsupported console policy version";
constexpr std::string_view kIdentityInvalid = "console policy identity invalid";
constexpr std::string_view kSignatureRejected = "console policy signature or lease rejected";
constexpr std::string_view kLeaseInvalid = "console policy lease invalid";
constexpr std::string_view kBodyMissing = "console policy body missing";
constexpr std::string_view kBodyInvalid = "console policy body invalid";
constexpr std::string_view kOutboxFull = "desktop audit outbox full; current state will retry";
constexpr std::string_view kEventExpired = "desktop audit event expired before delivery";
constexpr std::string_view kEventUnassociated = "desktop audit event could not be associated with an active session";
constexpr std::uint64_t kLeaseMs = 120000;
constexpr std::uint64_t kAcceptedSkewMs = 30000;

LogSink or_event_log(LogSink log) {
  if (log) return log;
  return [](std::string_view line) { log_agent_event(line); };
}

constexpr std::string_view kAlreadyStarted = "console management runtime already started";
constexpr std::string_view kCouldNotStart = "could not start console management runtime";
constexpr std::string_view kThreadName = "ostrel-console-policy-audit";

// The runtime of this process, on the shared HTTP transport and the system
// clocks. Never destroyed: report_event may run on any thread during exit.
RuntimeHost& process_host() {
  static auto* const host = new RuntimeHost(nullptr, system_clocks());
  return *host;
}

}  // namespace

// ---- The policy -----------------------------------------------------------------------

Result<RemoteConsolePolicy, std::string> RemoteConsolePolicy::read(const json::Value& body) {
  RemoteConsolePolicy p;
  json::RecordReader r(body, json::Unknown::kRefuse);
  r.required("schema_version", p.schema_version)
      .required("revision", p.revision)
      .required("allow_login_input", p.allow_login_input)
      .required("allow_secure_desktop_input", p.allow_secure_desktop_input);
  if (!r.finish()) return fail(std::string(kBodyInvalid));
  if (auto valid = p.validate(); !valid) return fail(valid.error());
  return p;
}

Status<std::string> RemoteConsolePolicy::validate() const {
  if (schema_version != 1 || revision < 1 || revision > kMaxIdentifier) return fail(std::string(kUnsupportedVersion));
  return {};
}

RemoteConsolePolicy from_configured(const Result<rap::ConfiguredPolicy, std::string>& configured) {
  RemoteConsolePolicy out;
  if (!configured || configured->state != rap::ConfiguredPolicyState::kActive || !configured->policy) {
    return out;
  }
  out.revision = configured->policy->revision;
  out.allow_login_input = configured->policy->effective.console.allow_login_input;
  out.allow_secure_desktop_input = configured->policy->effective.console.allow_secure_desktop_input;
  return out;
}

RemoteConsolePolicy configured_policy(const WallClock& clock) {
  return from_configured(rap::configured_policy(clock));
}

RemoteConsolePolicy configured_policy() { return configured_policy(*system_clocks().wall); }

Result<VerifiedConsolePolicy, std::string> verify(const rap::Record& record, std::string_view device_id,
                                                  std::string_view signing_key_id,
                                                  std::string_view signing_public_key, std::uint64_t now_ms) {
  auto verifier = AdminMessageVerifier::create(std::string(signing_key_id), signing_public_key, std::string(device_id));
  if (!verifier) return fail(std::string(kIdentityInvalid));
  auto payload = (*verifier)->verify(record.envelope, now_ms);
  if (!payload) return fail(std::string(kSignatureRejected));
  const bool lease_ok = payload->kind == kConsolePolicyKind && !payload->session_id &&
                        now_ms < payload->expires_at_ms &&
                        payload->expires_at_ms <= saturating_add(payload->issued_at_ms, kLeaseMs) &&
                        record.accepted_at_ms <= saturating_add(now_ms, kAcceptedSkewMs) &&
                        now_ms < saturating_add(record.accepted_at_ms, kLeaseMs);
  if (!lease_ok) return fail(std::string(kLeaseInvalid));
  const json::Value* body = payload->find_extra("body");
  if (!body) return fail(std::string(kBodyMissing));
  auto policy = RemoteConsolePolicy::read(*body);
  if (!policy) return fail(policy.error());
  return VerifiedConsolePolicy{*policy, payload->expires_at_ms};
}

// ---- Events -------------------------------------------------------------------------------

json::Value Event::to_json() const {
  return json::Object{
      {"event_id", event_id},
      {"session_id", session_id},
      {"generation", generation},
      {"operator_connection_id", operator_connection_id},
      {"state", state},
      {"input_available", input_available},
      {"occurred_at_ms", occurred_at_ms},
  };
}

EventQueue::Offer EventQueue::offer(Event event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return Offer::kClosed;
    if (events_.size() >= capacity_) return Offer::kFull;
    events_.push_back(std::move(event));
  }
  ready_.notify_one();
  return Offer::kAccepted;
}

std::optional<Event> EventQueue::pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return !events_.empty() || closed_; });
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void EventQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

EventReporter::EventReporter(std::shared_ptr<EventQueue> queue, const WallClock& wall, LogSink log)
    : queue_(std::move(queue)), wall_(wall), log_(or_event_log(std::move(log))) {}

void EventReporter::report(std::string_view session_id, std::uint64_t operator_connection_id,
                           std::uint64_t generation, std::string_view state, bool input_available) {
  if (operator_connection_id == 0 || operator_connection_id > kMaxIdentifier || generation == 0 ||
      generation > kMaxIdentifier) {
    return;
  }
  Last current{std::string(session_id), operator_connection_id, generation, std::string(state), input_available};
  std::lock_guard lock(mutex_);  // held across the offer
  if (last_ == current) return;
  auto id = identity::random_uuid_v4();
  if (!id) return;
  Event event{*id,       current.session_id, generation, operator_connection_id, current.state, input_available,
              unix_now_ms(wall_)};
  switch (queue_->offer(std::move(event))) {
    case EventQueue::Offer::kAccepted: last_ = std::move(current); break;
    case EventQueue::Offer::kFull: log_(kOutboxFull); break;
    case EventQueue::Offer::kClosed: break;
  }
}

void report_event(std::string_view session_id, std::uint64_t operator_connection_id, std::uint64_t generation,
                  std::string_view state, bool input_available) {
  process_host().report(session_id, operator_connection_id, generation, state, input_available);
}

// ---- The runtime ----------------------------------------------------------------------------

bool local_consent_present() { return platform::get_env(kConsentVariable) == "1"; }

json::Value status_report(const RemoteConsolePolicy& accepted, const RemoteConsolePolicy& enforced,
                          bool local_consent, std::uint64_t applied_at_ms) {
  // The server is told what input admission does, not what the document
  // asks: a console policy that differs from the Agent policy's console
  // component shows as such.
  std::string_view reason = "admin_denied";
  if (enforced.allow_secure_desktop_input) reason = local_consent ? "allowed" : "local_consent_missing";
  return json::Object{
      {"schema_version", 1},
      {"desired_revision", accepted.revision},
      {"applied_revision", accepted.revision},
      {"allow_login_input", accepted.allow_login_input},
      {"allow_secure_desktop_input", accepted.allow_secure_desktop_input},
      {"effective_login_input", enforced.allow_login_input},
      {"effective_secure_desktop_input", reason == "allowed"},
      {"secure_desktop_reason", reason},
      {"applied_at_ms", applied_at_ms},
  };
}

Runtime::Runtime(RuntimeSettings settings, const AgentCredentials& credentials, HeartbeatTransport& transport,
                 Clocks clocks, LogSink log, EnforcedPolicy enforced)
    : settings_(std::move(settings)),
      credentials_(credentials),
      transport_(transport),
      clocks_(clocks),
      log_(or_event_log(std::move(log))),
      enforced_(std::move(enforced)) {
  if (!enforced_) enforced_ = [wall = clocks_.wall] { return configured_policy(*wall); };
  const std::string base =
      std::string(encoding::without_trailing_slashes(settings_.api_base)) + "/agents/" + settings_.device_id;
  policy_url_ = base + "/console-policy";
  status_url_ = base + "/console-policy/status";
  events_url_ = base + "/desktop-events";
  cache_path_ = settings_.data_directory / std::string(kCacheFileName);
}

Status<FailureCategory> Runtime::refresh() {
  auto attempt = [&]() -> Status<FailureCategory> {
    auto reply = rap::post(transport_, policy_url_, settings_.device_id, json::Object{}, credentials_);
    if (!reply) return fail(reply.error());
    if (reply->status != 200) return fail(FailureCategory::kValidation);
    auto envelope = SignedEnvelope::from_text(reply->body);
    if (!envelope) return fail(FailureCategory::kValidation);
    const std::uint64_t now = unix_now_ms(*clocks_.wall);
    const rap::Record candidate{now, std::move(envelope).value()};
    auto verified =
        remote_console_policy::verify(candidate, settings_.device_id, settings_.signing_key_id, settings_.signing_public_key, now);
    if (!verified) return fail(FailureCategory::kValidation);

    auto cached = rap::read_record(cache_path_, kMaxCacheBytes);
    if (!cached) return fail(FailureCategory::kCache);
    if (cached->has_value()) {
      auto stored = remote_console_policy::verify(**cached, settings_.device_id, settings_.signing_key_id, settings_.signing_public_key,
                           (*cached)->accepted_at_ms);
      if (!stored) return fail(FailureCategory::kCache);
      // The cache moves only forward; one revision names one set of values.
      if (verified->policy.revision < stored->policy.revision ||
          (verified->policy.revision == stored->policy.revision && !(verified->policy == stored->policy))) {
        return fail(FailureCategory::kValidation);
      }
    }
    auto text = rap::write_record(candidate);
    if (!text || text->size() > kMaxCacheBytes) return fail(FailureCategory::kCache);
    // One step over the old file, never a delete first.
    const StateFileWrite write{cache_path_, pid_temporary_path(cache_path_), TemporaryCreation::kCreateNewRemovingStale,
                               true};
    if (!replace_atomically(write, *text)) return fail(FailureCategory::kCache);

    auto again = remote_console_policy::verify(candidate, settings_.device_id, settings_.signing_key_id, settings_.signing_public_key,
                        unix_now_ms(*clocks_.wall));
    if (!again) return fail(FailureCategory::kValidation);
    json::Value report =
        status_report(again->policy, enforced_(), local_consent_present(), unix_now_ms(*clocks_.wall));
    auto answer = rap::post(transport_, status_url_, settings_.device_id, std::move(report), credentials_);
    if (!answer) return fail(answer.error());
    if (answer->status != 200) return fail(FailureCategory::kTransport);
    return {};
  };
  auto result = attempt();
  if (!result) {
    log_("console policy refresh failed (category=" + std::string(rap::to_string(result.error())) +
         "); no expired grant is used");
  }
  return result;
}

Runtime::Delivery Runtime::deliver(const Event& event) {
  if (auto now = unix_now_ms_since_epoch(*clocks_.wall); now && *now > saturating_add(event.occurred_at_ms, kEventExpiryMs)) {
    log_(kEventExpired);
    return Delivery::kExpired;
  }
  auto reply = rap::post(transport_, events_url_, settings_.device_id, event.to_json(), credentials_);
  if (!reply) return Delivery::kRetry;
  if (reply->status == 200) return Delivery::kDelivered;
  if (reply->status == 404 || reply->status == 409) {
    log_(kEventUnassociated);
    return Delivery::kUnassociated;
  }
  return Delivery::kRetry;
}

void Runtime::step(EventQueue& queue, const std::atomic<bool>& stop) {
  const auto now = clocks_.monotonic->now();
  if (!next_refresh_ || now >= *next_refresh_) {
    next_refresh_ = now + kRefreshInterval;
    (void)refresh();
  }
  if (stop.load()) return;
  if (!pending_) {
    pending_ = queue.pop(kEventWait);
    if (!pending_ || stop.load()) return;
  }
  if (deliver(*pending_) == Delivery::kRetry) {
    (void)clocks_.sleeper->sleep_watching(stop, kRetryDelay, kEventWait);
    return;
  }
  pending_.reset();
}

void Runtime::run(EventQueue& queue, const std::atomic<bool>& stop) {
  while (!stop.load()) step(queue, stop);
}

// ---- The lifecycle -----------------------------------------------------------------

RuntimeHost::RuntimeHost(HeartbeatTransport* transport, Clocks clocks, LogSink log, Runtime::EnforcedPolicy enforced)
    : transport_(transport), clocks_(clocks), log_(std::move(log)), enforced_(std::move(enforced)) {}

RuntimeHost::~RuntimeHost() { (void)stop(); }

Status<std::string> RuntimeHost::start(RuntimeSettings settings, AgentCredentials credentials) {
  std::lock_guard order(lifecycle_);
  if (stop_) return fail(std::string(kAlreadyStarted));
  auto queue = std::make_shared<EventQueue>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    thread_ = NamedThread(std::string(kThreadName), [this, settings = std::move(settings),
                                                     credentials = std::move(credentials), queue, stop] {
      std::optional<HttpHeartbeatTransport> shared;
      HeartbeatTransport* transport = transport_;
      if (!transport) transport = &shared.emplace();
      Runtime runtime(settings, credentials, *transport, clocks_, log_, enforced_);
      runtime.run(*queue, *stop);
    });
  } catch (const std::system_error&) {
    return fail(std::string(kCouldNotStart));
  }
  stop_ = std::move(stop);
  queue_ = queue;
  std::lock_guard producer(producer_);
  reporter_ = std::make_shared<EventReporter>(std::move(queue), *clocks_.wall, log_);
  return {};
}

bool RuntimeHost::stop() {
  std::lock_guard order(lifecycle_);
  if (!stop_) return false;
  {
    std::lock_guard producer(producer_);
    reporter_.reset();
  }
  request_stop(*stop_);
  // Wakes the wait for an event; a report that took the reporter before it
  // went finds the queue closed.
  queue_->close();
  (void)thread_.join();
  thread_ = NamedThread();
  queue_.reset();
  stop_.reset();
  return true;
}

void RuntimeHost::report(std::string_view session_id, std::uint64_t operator_connection_id,
                         std::uint64_t generation, std::string_view state, bool input_available) {
  std::shared_ptr<EventReporter> reporter;
  {
    std::lock_guard producer(producer_);
    reporter = reporter_;
  }
  if (!reporter) return;
  reporter->report(session_id, operator_connection_id, generation, state, input_available);
}

Status<std::string> start_runtime(RuntimeSettings settings, AgentCredentials credentials) {
  return process_host().start(std::move(settings), std::move(credentials));
}

bool stop_runtime() { return process_host().stop(); }

}  // namespace ostrel::core::remote_console_policy
