#include "tray_runtime/supervisor.hpp"

#include <algorithm>

#include "base/agent_logging.hpp"
#include "base/polling.hpp"
#include "tray_runtime/session_activity.hpp"

namespace ostrel::service::tray_runtime {

namespace rap = core::remote_agent_policy;

bool DiagnosticSlots::available(std::uint32_t key, std::chrono::steady_clock::time_point now) {
  auto it = last_.find(key);
  if (it != last_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second) < kDiagnosticInterval) {
    return false;
  }
  last_[key] = now;
  return true;
}

SupervisorHooks default_hooks(const core::WallClock& clock, std::filesystem::path admin_program) {
  SupervisorHooks hooks;
  hooks.configured_policy = [&clock] { return rap::configured_policy(clock); };
  hooks.mark_tray_component = [](const Result<rap::ConfiguredPolicy, std::string>& active, std::uint64_t revision,
                                 rap::AgentPolicyComponentState state,
                                 std::optional<rap::AgentPolicyComponentReason> reason) {
    return rap::mark_agent_policy_component_applied(active, rap::AgentPolicyComponent::kTray, revision, state, reason);
  };
  hooks.log = [](std::string_view line) { core::log_agent_event(line); };
  hooks.enumerate_sessions = [] { return platform::sessions::enumerate_sessions(0, 0, 1); };
  hooks.launch = [admin = std::move(admin_program)](std::uint32_t session) { return launch_tray(session, admin); };
  hooks.post_close = [](std::uint32_t process_id) { post_close_to_process_windows(process_id); };
  return hooks;
}

StatusPublisher::StatusPublisher(std::filesystem::path program_data, std::filesystem::path data_directory,
                                 core::Clocks clocks, SupervisorHooks hooks, DiagnosticSlots* slots)
    : program_data_(std::move(program_data)),
      data_directory_(std::move(data_directory)),
      clocks_(clocks),
      hooks_(std::move(hooks)),
      slots_(slots != nullptr ? slots : &own_slots_) {}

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
        if (slots_->available(kMarkerKey, clocks_.monotonic->now())) {
          hooks_.log("Tray policy application marker could not be updated");
        }
      }
    }
  }
  return written;
}

Status<std::string> StatusPublisher::remove() { return core::tray::remove_public_status(program_data_); }

TraySupervisor::TraySupervisor(core::Clocks clocks, SupervisorHooks hooks, DiagnosticSlots& slots)
    : clocks_(clocks), hooks_(std::move(hooks)), slots_(slots) {}

void TraySupervisor::log_if_free(std::uint32_t key, std::chrono::steady_clock::time_point now,
                                 const std::string& line) {
  if (slots_.available(key, now)) hooks_.log(line);
}

void TraySupervisor::pass() {
  std::vector<std::uint32_t> active;
  if (hooks_.enumerate_sessions) {
    auto listed = hooks_.enumerate_sessions();
    if (listed) {
      for (const auto& entry : *listed) {
        if (entry.state == platform::sessions::ConnectState::kActive && entry.session_id != 0) {
          active.push_back(entry.session_id);
        }
      }
    } else {
      LaunchFailure f;
      f.stage = LaunchStage::kWtsEnumerateSessions;
      if (static_cast<std::int32_t>(listed.error()) >= 0) f.win32_error = listed.error();
      log_if_free(kEnumerationKey, clocks_.monotonic->now(), launch_failure_line(0, f));
    }
  }
  const std::set<std::uint32_t> active_set(active.begin(), active.end());

  // Reap the trays that ended.
  const auto now = clocks_.monotonic->now();
  for (auto it = running_.begin(); it != running_.end();) {
    if (!it->second->exited()) {
      ++it;
      continue;
    }
    const std::uint32_t session = it->first;
    auto code = it->second->exit_code();
    if (code) {
      log_if_free(session, now,
                  "Tray child exited session=" + std::to_string(session) + " exit_code=" + std::to_string(*code));
    } else {
      LaunchFailure f;
      f.stage = LaunchStage::kChildExitCode;
      if (static_cast<std::int32_t>(code.error()) >= 0) f.win32_error = code.error();
      log_if_free(session, now, launch_failure_line(session, f));
    }
    next_launch_[session] = now + kRelaunchDelay;
    it = running_.erase(it);
  }
  std::erase_if(next_launch_, [&](const auto& entry) { return active_set.count(entry.first) == 0; });

  for (const std::uint32_t session : active) {
    if (running_.count(session) != 0) continue;
    if (auto held = next_launch_.find(session); held != next_launch_.end() && now < held->second) continue;
    launch(session, now);
  }
}

void TraySupervisor::launch(std::uint32_t session, std::chrono::steady_clock::time_point now) {
  if (!hooks_.launch) return;
  auto started = hooks_.launch(session);
  if (!started) {
    next_launch_[session] = now + kRelaunchDelay;
    failed_.insert(session);
    log_if_free(session, now, launch_failure_line(session, started.error()));
    return;
  }
  next_launch_.erase(session);
  if (failed_.erase(session) != 0) log_if_free(session, now, "Tray launch recovered session=" + std::to_string(session));
  running_[session] = std::move(started).value();
}

void TraySupervisor::close_all() {
  if (hooks_.post_close) {
    for (const auto& [session, child] : running_) hooks_.post_close(child->id());
  }
  const auto deadline = clocks_.monotonic->now() + kCloseWait;
  while (clocks_.monotonic->now() < deadline) {
    const bool all_ended =
        std::all_of(running_.begin(), running_.end(), [](const auto& entry) { return entry.second->exited(); });
    if (all_ended) break;
    clocks_.sleeper->sleep_for(kCloseTestInterval);
  }
  for (const auto& [session, child] : running_) {
    if (!child->exited()) child->terminate(0);
  }
  running_.clear();
}

std::vector<std::uint32_t> TraySupervisor::running_sessions() const {
  std::vector<std::uint32_t> out;
  for (const auto& [session, child] : running_) out.push_back(session);
  return out;
}

void run(const std::atomic<bool>& stop, std::filesystem::path admin_program, std::filesystem::path data_directory) {
  const core::Clocks clocks = core::system_clocks();
  run(stop, data_directory, clocks, default_hooks(*clocks.wall, std::move(admin_program)));
}

void run(const std::atomic<bool>& stop, const std::filesystem::path& data_directory, core::Clocks clocks,
         SupervisorHooks hooks) {
  auto program_data = core::tray::program_data_directory();
  if (!program_data) {
    hooks.log("Tray launch failure session=0 stage=program_data_directory");
    return;
  }
  adopt_session_activity_directory(data_directory);
  DiagnosticSlots slots;
  StatusPublisher publisher(*program_data, data_directory, clocks, hooks, &slots);
  TraySupervisor trays(clocks, std::move(hooks), slots);
  while (!stop.load()) {
    trays.pass();
    (void)publisher.publish();  // a failed write shows only in the marker
    core::wait_interruptible(stop, kPassInterval, *clocks.sleeper);
  }
  (void)publisher.remove();  // the trays see that nobody publishes
  trays.close_all();
  record_rtc_session_activity(false);
}

}  // namespace ostrel::service::tray_runtime
