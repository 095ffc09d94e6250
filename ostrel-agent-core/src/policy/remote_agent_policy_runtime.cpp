#include "policy/remote_agent_policy_runtime.hpp"

#include <memory>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::remote_agent_policy {

namespace {

constexpr std::string_view kIdentityInvalid = "Agent policy identity invalid";
constexpr std::string_view kSignatureRejected = "Agent policy signature or lease rejected";
constexpr std::string_view kLeaseInvalid = "Agent policy lease invalid";
constexpr std::string_view kBodyMissing = "Agent policy body missing";
constexpr std::string_view kCacheUnavailable = "Agent policy cache unavailable";
constexpr std::string_view kCacheMetadataUnavailable = "Agent policy cache metadata unavailable";
constexpr std::string_view kCacheOversized = "Agent policy cache oversized";
constexpr std::string_view kCacheReadFailed = "Agent policy cache read failed";
constexpr std::string_view kCacheInvalid = "Agent policy cache invalid";
constexpr std::string_view kCacheReplaceFailed = "Agent policy cache replace failed";
constexpr std::string_view kDeviceIdentityMissing = "Agent policy device identity missing";
constexpr std::string_view kIdentityMissing = "Agent policy identity missing";

// A variable that is set and holds valid text.
std::optional<std::string> text_env(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || !platform::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

// ---- Record, verification, cache file ----

Result<Record, json::Error> parse_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  Record record;
  json::RecordReader r(*parsed, json::Unknown::kRefuse);
  r.required("accepted_at_ms", record.accepted_at_ms)
      .required("envelope", record.envelope, SignedEnvelope::from_json_value);
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return record;
}

Result<std::string, json::Error> write_record(const Record& record) {
  json::Writer w(json::Layout::kCompact);
  w.begin_object().field("accepted_at_ms", record.accepted_at_ms).key("envelope");
  record.envelope.write_to(w);
  w.end_object();
  return std::move(w).finish();
}

Result<VerifiedPolicy, std::string> verify(const Record& record, std::string_view device_id,
                                           std::string_view admin_signing_key_id,
                                           std::string_view admin_signing_public_key, std::uint64_t now_ms) {
  // No replay ledger: the same stored envelope is checked again at every load.
  auto verifier = AdminMessageVerifier::create(std::string(admin_signing_key_id), admin_signing_public_key,
                                               std::string(device_id));
  if (!verifier) return fail(std::string(kIdentityInvalid));
  auto payload = (*verifier)->verify(record.envelope, now_ms);
  if (!payload) return fail(std::string(kSignatureRejected));

  const bool lease_ok = payload->kind == kAgentPolicyKind && !payload->session_id &&
                        payload->expires_at_ms > now_ms &&
                        payload->expires_at_ms <= saturating_add(payload->issued_at_ms, kLeaseMs) &&
                        record.accepted_at_ms <= saturating_add(now_ms, kAcceptedSkewMs) &&
                        now_ms < saturating_add(record.accepted_at_ms, kLeaseMs);
  if (!lease_ok) return fail(std::string(kLeaseInvalid));

  const json::Value* body = payload->find_extra("body");
  if (body == nullptr) return fail(std::string(kBodyMissing));
  auto policy = read_checked_policy(*body);
  if (!policy) return fail(std::string(message(policy.error())));
  return VerifiedPolicy{std::move(policy).value(), payload->expires_at_ms};
}

Result<std::optional<Record>, std::string> read_record(const std::filesystem::path& path) {
  return read_record(path, kMaxCacheBytes);
}

Result<std::optional<Record>, std::string> read_record(const std::filesystem::path& path, std::uint64_t max_bytes) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.follow_final_link = true;
  auto file = platform::open_file(path, options);
  if (!file) {
    if (file.error().kind == platform::IoErrorKind::kNotFound) return std::optional<Record>{};
    return fail(std::string(kCacheUnavailable));
  }
  auto size = file->size();
  if (!size) return fail(std::string(kCacheMetadataUnavailable));
  if (*size > max_bytes) return fail(std::string(kCacheOversized));
  // One bounded read: a file that grew since the size was taken still stops here.
  auto text = file->read_to_end(max_bytes);
  if (!text) {
    if (text.error().kind == platform::IoErrorKind::kTooLarge) return fail(std::string(kCacheOversized));
    return fail(std::string(kCacheReadFailed));
  }
  auto record = parse_record(*text);
  if (!record) return fail(std::string(kCacheInvalid));
  return std::optional<Record>(std::move(record).value());
}

Status<std::string> atomic_replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (auto s = platform::replace_file(source, target); !s) return fail(std::string(kCacheReplaceFailed));
  return {};
}

// ---- configured_policy ----

Result<ConfiguredPolicy, std::string> configured_policy(const WallClock& clock) {
  auto data_text = platform::get_env("OSTREL_DATA_DIRECTORY");
  auto data_directory = data_text ? platform::drives::host_path_of(*data_text) : std::nullopt;
  if (!data_directory) return ConfiguredPolicy{};
  auto record = read_record(*data_directory / kCacheFileName);
  // An unreadable cache is no policy: failing every consumer on it would
  // keep, among others, the Gateway selection from ever running.
  if (!record || !record->has_value()) return ConfiguredPolicy{};

  auto device_id = text_env("OSTREL_DEVICE_ID");
  if (!device_id) return fail(std::string(kDeviceIdentityMissing));
  auto key_id = text_env("OSTREL_ADMIN_SIGNING_KEY_ID");
  auto public_key = text_env("OSTREL_ADMIN_SIGNING_PUBLIC_KEY");
  if (!key_id || !public_key) return fail(std::string(kIdentityMissing));

  const std::uint64_t now = unix_ms_saturating(clock.now());
  const Record& cached = **record;
  auto verified = verify(cached, *device_id, *key_id, *public_key, now);
  ConfiguredPolicy out;
  if (verified) {
    out.state = ConfiguredPolicyState::kActive;
    out.expires_at_ms = verified->expires_at_ms;
    out.policy = std::move(verified).value().policy;
    return out;
  }
  out.state = now >= saturating_add(cached.accepted_at_ms, kLeaseMs) ? ConfiguredPolicyState::kLapsed
                                                                     : ConfiguredPolicyState::kRejected;
  return out;
}

Result<ConfiguredPolicy, std::string> configured_policy() { return configured_policy(*system_clocks().wall); }

// ---- post ----

std::string_view to_string(FailureCategory category) {
  switch (category) {
    case FailureCategory::kSeal:
      return "seal";
    case FailureCategory::kOpen:
      return "open";
    case FailureCategory::kTransport:
      return "transport";
    case FailureCategory::kValidation:
      return "validation";
    case FailureCategory::kCache:
      return "cache";
  }
  return "validation";
}

Result<PostReply, FailureCategory> post(HeartbeatTransport& transport, std::string_view url,
                                        std::string_view device_id, json::Value payload,
                                        const AgentCredentials& credentials) {
  auto token = credentials.agent_token();
  if (!token) return fail(FailureCategory::kSeal);
  auto sealed = credentials.seal_http_request_with_id("POST", url, device_id, std::move(payload));
  if (!sealed) return fail(FailureCategory::kSeal);
  auto reply = transport.post_json(url, sealed->body, *token);
  if (!reply) return fail(FailureCategory::kTransport);
  if (reply->body.empty()) return fail(FailureCategory::kOpen);
  auto opened = credentials.open_http_response("POST", url, reply->body);
  if (!opened) return fail(FailureCategory::kOpen);
  std::string text(opened->body.begin(), opened->body.end());
  if (!platform::is_valid_utf8(text)) return fail(FailureCategory::kOpen);
  return PostReply{opened->status, std::move(text)};
}

std::string policy_url(std::string_view api_base, std::string_view device_id) {
  return std::string(encoding::without_trailing_slashes(api_base)) + "/agents/" + std::string(device_id) + "/policy";
}

std::string policy_status_url(std::string_view api_base, std::string_view device_id) {
  return std::string(encoding::without_trailing_slashes(api_base)) + "/agents/" + std::string(device_id) +
         "/policy/status";
}

// ---- status report ----

namespace {

struct ComponentOutcome {
  AgentPolicyComponentState state;
  std::optional<AgentPolicyComponentReason> reason;
};

ComponentOutcome outcome_of(AgentPolicyComponent component, const ResolvedAgentPolicy& policy,
                            const ApplicationMarkers* markers) {
  using State = AgentPolicyComponentState;
  using Reason = AgentPolicyComponentReason;
  if (component == AgentPolicyComponent::kGateway && !policy.effective.gateway) {
    return {State::kUnsupported, Reason::kUnsupported};
  }
  if (markers != nullptr) {
    auto it = markers->components.find(component);
    if (it != markers->components.end() && it->second.revision == policy.revision) {
      const ComponentMarker& m = it->second;
      switch (m.state) {
        case State::kApplied:
          return {State::kApplied, std::nullopt};
        case State::kPending:
          return {State::kPending, m.reason.value_or(Reason::kAwaitingRuntime)};
        case State::kUnsupported:
          return {State::kUnsupported, m.reason.value_or(Reason::kUnsupported)};
        case State::kError:
          return {State::kError, m.reason.value_or(Reason::kApplyFailed)};
      }
    }
  }
  return {State::kPending, Reason::kAwaitingRuntime};
}

}  // namespace

json::Value status_report(const ResolvedAgentPolicy& policy, const ApplicationMarkers* markers,
                          std::uint64_t reported_at_ms) {
  json::Object components;
  json::Object reasons;
  bool all_applied = true;
  bool any_failed = false;
  for (AgentPolicyComponent component : kAllAgentPolicyComponents) {
    const ComponentOutcome outcome = outcome_of(component, policy, markers);
    const std::string name(to_string(component));
    components.push_back({name, std::string(to_string(outcome.state))});
    if (outcome.state != AgentPolicyComponentState::kApplied) {
      all_applied = false;
      reasons.push_back({name, std::string(to_string(*outcome.reason))});
    }
    if (outcome.state == AgentPolicyComponentState::kUnsupported ||
        outcome.state == AgentPolicyComponentState::kError) {
      any_failed = true;
    }
  }
  components.push_back({"ai_sessions", "applied"});
  const char* status = all_applied ? "applied" : any_failed ? "partial" : "pending";
  return json::Object{
      {"schema_version", 1},
      {"desired_revision", policy.revision},
      {"applied_revision", all_applied ? json::Value(policy.revision) : json::Value(nullptr)},
      {"components", std::move(components)},
      {"component_reasons", std::move(reasons)},
      {"effective", to_json(policy.effective)},
      {"status", status},
      {"reported_at_ms", reported_at_ms},
  };
}

// ---- the runtime ----

Runtime::Runtime(RuntimeSettings settings, const AgentCredentials& credentials, HeartbeatTransport& transport,
                 Clocks clocks, LogSink log)
    : settings_(std::move(settings)),
      credentials_(credentials),
      transport_(transport),
      clocks_(clocks),
      log_(log ? std::move(log) : LogSink([](std::string_view line) { log_agent_event(line); })),
      policy_url_(policy_url(settings_.api_base, settings_.device_id)),
      status_url_(policy_status_url(settings_.api_base, settings_.device_id)),
      cache_path_(settings_.data_directory / kCacheFileName) {}

Status<FailureCategory> Runtime::run_pass() {
  auto result = refresh();
  if (result) {
    failure_line_.reset();
  } else {
    note_failure(result.error());
  }
  return result;
}

void Runtime::note_unusable_cache(std::string line) {
  if (unusable_cache_logged_ == line) return;
  log_(line);
  unusable_cache_logged_ = std::move(line);
}

void Runtime::note_failure(FailureCategory category) {
  if (!failure_line_.due(clocks_.monotonic->now(), to_string(category))) return;
  log_("Agent policy refresh failed (category=" + std::string(to_string(category)) +
       "); authorization-sensitive actions fail closed");
}

Status<FailureCategory> Runtime::refresh() {
  auto reply = post(transport_, policy_url_, settings_.device_id, json::Object{}, credentials_);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(FailureCategory::kValidation);
  auto envelope = SignedEnvelope::from_text(reply->body);
  if (!envelope) return fail(FailureCategory::kValidation);

  const std::uint64_t now = unix_ms_saturating(clocks_.wall->now());
  Record candidate{now, std::move(envelope).value()};
  auto verified = verify(candidate, settings_.device_id, settings_.admin_signing_key_id,
                         settings_.admin_signing_public_key, now);
  if (!verified) return fail(FailureCategory::kValidation);

  auto cached = read_record(cache_path_);
  if (!cached) {
    // Left in place, a cache that cannot be read would block every later
    // policy: it counts as absent, and this verified policy replaces it.
    note_unusable_cache("Agent policy cache cannot be read (" + cached.error() + "); replacing it");
  } else if (cached->has_value()) {
    auto stored = verify(**cached, settings_.device_id, settings_.admin_signing_key_id,
                         settings_.admin_signing_public_key, (*cached)->accepted_at_ms);
    if (stored) {
      // Revisions only move forward, and one revision names one document.
      const ResolvedAgentPolicy& old_policy = stored->policy;
      if (verified->policy.revision < old_policy.revision) return fail(FailureCategory::kValidation);
      if (verified->policy.revision == old_policy.revision && !(verified->policy == old_policy)) {
        return fail(FailureCategory::kValidation);
      }
    } else {
      // A cache that no longer verifies (rotated Admin key, new device id)
      // would otherwise block every later policy: it no longer counts, and
      // this verified policy replaces it.
      note_unusable_cache("Agent policy cache no longer verifies (" + stored.error() + "); replacing it");
    }
  }

  auto text = write_record(candidate);
  if (!text || text->size() > kMaxCacheBytes) return fail(FailureCategory::kCache);
  const std::filesystem::path temporary = pid_temporary_path(cache_path_);
  const StateFileLock lock(temporary);
  if (auto s = write_temporary_file(temporary, *text, TemporaryCreation::kCreateNewRemovingStale); !s) {
    (void)platform::remove_file(temporary);
    return fail(FailureCategory::kCache);
  }
  if (auto s = atomic_replace(temporary, cache_path_); !s) {
    (void)platform::remove_file(temporary);
    return fail(FailureCategory::kCache);
  }
  unusable_cache_logged_.reset();

  auto markers = read_application_markers(cache_path_.parent_path() / kApplicationMarkersFileName,
                                          settings_.device_id);
  json::Value report = status_report(verified->policy, markers ? &markers.value() : nullptr,
                                     unix_ms_saturating(clocks_.wall->now()));
  auto answer = post(transport_, status_url_, settings_.device_id, std::move(report), credentials_);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return fail(FailureCategory::kValidation);
  return {};
}

void Runtime::run(const std::atomic<bool>& stop) {
  auto due = clocks_.monotonic->now();
  while (!stop.load()) {
    const auto now = clocks_.monotonic->now();
    if (now >= due) {
      // Passes start 30 s apart whatever their outcome; no back-off.
      due = now + kRefreshInterval;
      (void)run_pass();
    }
    if (stop.load()) break;
    // Until the next pass is due; a stop ends the wait at once.
    (void)clocks_.sleeper->sleep_watching(stop, due - clocks_.monotonic->now(), kRefreshSlice);
  }
}

void run_runtime(std::string api_base, std::string device_id, std::string data_directory,
                 AgentCredentials credentials, std::string admin_signing_key_id,
                 std::string admin_signing_public_key, const std::atomic<bool>& stop) {
  HttpHeartbeatTransport transport;
  Runtime runtime(RuntimeSettings{std::move(api_base), std::move(device_id), std::filesystem::path(data_directory),
                                  std::move(admin_signing_key_id), std::move(admin_signing_public_key)},
                  credentials, transport, system_clocks());
  runtime.run(stop);
}

}  // namespace ostrel::core::remote_agent_policy
