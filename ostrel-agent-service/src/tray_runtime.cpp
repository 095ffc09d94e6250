#include "tray_runtime.hpp"

#include "agent_logging.hpp"
#include "json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "polling.hpp"

namespace ostrel::service::tray_runtime {
namespace {

namespace pf = platform;
namespace rap = core::remote_agent_policy;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

struct Lease {
  std::uint64_t active_until_ms = 0;
  std::uint32_t schema_version = 0;
};

}  // namespace

std::atomic<bool> UPDATING{false};
std::atomic<std::uint64_t> UPDATING_SINCE_MS{0};

void set_updating(bool updating) { set_updating(updating, *core::system_clocks().wall); }

void set_updating(bool updating, const core::WallClock& clock) {
  if (!updating) {
    UPDATING_SINCE_MS.store(0);
    UPDATING.store(false);
    return;
  }
  const std::uint64_t now = core::unix_now_ms(clock);
  std::uint64_t since = UPDATING_SINCE_MS.load();
  for (;;) {
    const std::uint64_t elapsed = now >= since ? now - since : 0;
    if (since != 0 && elapsed <= kUpdatingWindowMs) break;
    if (UPDATING_SINCE_MS.compare_exchange_weak(since, now)) break;
  }
  UPDATING.store(true);
}

bool updating_in_effect(std::uint64_t now_ms) {
  if (!UPDATING.load()) return false;
  const std::uint64_t since = UPDATING_SINCE_MS.load();
  return since != 0 && since <= now_ms && now_ms - since <= kUpdatingWindowMs;
}

std::optional<std::uint64_t> read_session_lease(const std::filesystem::path& data_directory, std::uint64_t now_ms) {
  pf::OpenOptions options;
  options.follow_final_link = true;
  auto file = pf::open_file(data_directory / kSessionLeaseFileName, options);
  if (!file) return std::nullopt;
  auto bytes = file->read_to_end(kMaxSessionLeaseBytes);
  if (!bytes) return std::nullopt;
  auto lease = core::json::read_text(*bytes, [](const core::json::Value& value) -> Result<Lease, core::json::Error> {
    Lease l;
    core::json::RecordReader r(value, core::json::Unknown::kRefuse);
    r.required("active_until_ms", l.active_until_ms).required("schema_version", l.schema_version);
    if (auto s = r.finish(); !s) return fail(s.error());
    return l;
  });
  if (!lease || lease->schema_version != 1) return std::nullopt;
  if (lease->active_until_ms < now_ms || lease->active_until_ms > saturating_add(now_ms, kSessionLeaseAheadMs)) {
    return std::nullopt;
  }
  return lease->active_until_ms;
}

SupervisorHooks default_hooks(const core::WallClock& clock) {
  SupervisorHooks hooks;
  hooks.configured_policy = [&clock] { return rap::configured_policy(clock); };
  hooks.mark_tray_component = [](const Result<rap::ConfiguredPolicy, std::string>& active, std::uint64_t revision,
                                 rap::AgentPolicyComponentState state,
                                 std::optional<rap::AgentPolicyComponentReason> reason) {
    return rap::mark_agent_policy_component_applied(active, rap::AgentPolicyComponent::kTray, revision, state, reason);
  };
  hooks.log = [](std::string_view line) { core::log_agent_event(line); };
  return hooks;
}

StatusPublisher::StatusPublisher(std::filesystem::path program_data, std::filesystem::path data_directory,
                                 core::Clocks clocks, SupervisorHooks hooks)
    : program_data_(std::move(program_data)),
      data_directory_(std::move(data_directory)),
      clocks_(clocks),
      hooks_(std::move(hooks)) {}

Status<std::string> StatusPublisher::publish() {
  core::tray::TrayPublicStatus status;
  status.local_enabled = core::tray::local_enabled(data_directory_).value_or(false);
  const std::uint64_t now = core::unix_now_ms(*clocks_.wall);
  status.updating = updating_in_effect(now);

  auto active = hooks_.configured_policy();
  std::optional<std::uint64_t> revision;
  if (active && active->state == rap::ConfiguredPolicyState::kActive && active->policy) {
    status.policy = active->policy->effective.tray.mode;
    revision = active->policy->revision;
  }
  status.active_until_ms = read_session_lease(data_directory_, now);
  status.updated_at_ms = now;
  last_status_ = status;
  auto written = core::tray::write_public_status(program_data_, status);

  if (revision) {
    Marker marker{*revision, written ? rap::AgentPolicyComponentState::kApplied : rap::AgentPolicyComponentState::kError,
                  written ? std::nullopt : std::optional(rap::AgentPolicyComponentReason::kApplyFailed)};
    if (!last_marker_ || *last_marker_ != marker) {
      if (hooks_.mark_tray_component(active, marker.revision, marker.state, marker.reason)) {
        last_marker_ = marker;
      } else {
        const auto at = clocks_.monotonic->now();
        if (!last_marker_log_ || at - *last_marker_log_ >= kDiagnosticInterval) {
          last_marker_log_ = at;
          hooks_.log("Tray policy application marker could not be updated");
        }
      }
    }
  }
  return written;
}

Status<std::string> StatusPublisher::remove() { return core::tray::remove_public_status(program_data_); }

void run(const std::atomic<bool>& stop, std::filesystem::path, std::filesystem::path data_directory) {
  const core::Clocks clocks = core::system_clocks();
  run(stop, data_directory, clocks, default_hooks(*clocks.wall));
}

void run(const std::atomic<bool>& stop, const std::filesystem::path& data_directory, core::Clocks clocks,
         SupervisorHooks hooks) {
  auto program_data = core::tray::program_data_directory();
  if (!program_data) {
    hooks.log("Tray launch failure session=0 stage=program_data_directory");
    return;
  }
  StatusPublisher publisher(*program_data, data_directory, clocks, std::move(hooks));
  while (!stop.load()) {
    (void)publisher.publish();  // a failed write shows only in the marker
    core::wait_interruptible(stop, kPassInterval, *clocks.sleeper);
  }
  (void)publisher.remove();
}

}  // namespace ostrel::service::tray_runtime
