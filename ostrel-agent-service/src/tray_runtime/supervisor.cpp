#include "tray_runtime/supervisor.hpp"

#include "base/agent_logging.hpp"
#include "base/polling.hpp"
#include "tray_runtime/session_activity.hpp"

namespace ostrel::service::tray_runtime {

namespace rap = core::remote_agent_policy;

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
