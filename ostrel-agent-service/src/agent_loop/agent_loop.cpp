#include "agent_loop/agent_loop.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent_loop/agent_loop_environment.hpp"
#include "agent_loop/worker_generation.hpp"
#include "base/encoding.hpp"
#include "base/polling.hpp"
#include "base/saturating.hpp"
#include "policy/gateway_policy.hpp"
#include "reports/inventory/windows_inventory.hpp"
#include "update/installer_monitor.hpp"

namespace ostrel::service {

namespace rap = core::remote_agent_policy;
using std::chrono::nanoseconds;

bool wait_or_stop(const std::atomic<bool>& stop, nanoseconds duration, core::Sleeper& sleeper) {
  return sleeper.sleep_watching(stop, duration, kWaitSlice);
}

std::string agent_policy_api_base(const ServiceConfig& config) {
  if (config.frame_control_endpoint) return *config.frame_control_endpoint;
  constexpr std::string_view kSuffix = "/agents/heartbeat";
  std::string_view base = config.control_endpoint;
  while (base.size() >= kSuffix.size() && base.substr(base.size() - kSuffix.size()) == kSuffix) {
    base.remove_suffix(kSuffix.size());
  }
  return std::string(base);
}

nanoseconds initial_backoff(std::chrono::seconds heartbeat_interval) {
  return std::clamp<nanoseconds>(heartbeat_interval, kBackoffFloor, kBackoffCeiling);
}

nanoseconds periodic_wait(std::string_view device_id, std::chrono::seconds heartbeat_interval) {
  nanoseconds interval = heartbeat_interval;
  nanoseconds bound = std::min<nanoseconds>(interval / 10, kPeriodicOffsetBound);
  nanoseconds offset = core::AdaptivePoll::phase(device_id, kPeriodicPhaseName, bound);
  nanoseconds wait = interval > offset ? interval - offset : nanoseconds::zero();
  return std::max<nanoseconds>(wait, kMinimumPeriodicWait);
}

namespace {

// Whole milliseconds between two monotonic readings.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

class AgentLoop {
 public:
  AgentLoop(const ServiceConfig& config, const std::atomic<bool>& stop, AgentLoopEnvironment& env)
      : config_(config),
        stop_(stop),
        env_(env),
        clocks_(env.clocks()),
        generation_([this](std::string_view line) { log(line); }) {}

  // The passes; returns when the loop ends.
  void run(bool support_initialised, bool support_available);

 private:
  enum class Activation { kActive, kNextPass, kEnd };

  void log(std::string_view line) { env_.log_event(line); }
  std::chrono::steady_clock::time_point now() const { return clocks_.monotonic->now(); }
  bool wait(nanoseconds duration) { return wait_or_stop(stop_, duration, *clocks_.sleeper); }
  nanoseconds doubled_backoff() const { return std::min<nanoseconds>(backoff_ * 2, kBackoffCeiling); }

  bool ensure_worker(WorkerSlot slot);
  void ensure_generation_workers();
  Activation activate_gateway(bool token_held);
  void retire(bool log_line);
  void after_successful_heartbeat();
  // True when the check stopped the generation and the next pass starts now.
  bool check_policy_revision();
  // Ends a failure episode of the active Gateway: stops the generation and
  // waits the back-off before the Gateway is resolved again.
  void stop_generation_for_recovery(bool token_held);
  void mark(rap::AgentPolicyComponent component, std::uint64_t revision, rap::AgentPolicyComponentState state,
            std::optional<rap::AgentPolicyComponentReason> reason, std::string_view failure_line);

  ServiceConfig config_;  // endpoints rewritten at Gateway activation
  const std::atomic<bool>& stop_;
  AgentLoopEnvironment& env_;
  core::Clocks clocks_;
  bool gateway_active_ = false;
  bool initial_offset_pending_ = true;
  std::uint8_t failures_ = 0;
  nanoseconds backoff_{initial_backoff(config_.heartbeat_interval)};
  std::chrono::steady_clock::time_point next_policy_check_{now() + kPolicyCheckPeriod};
  std::optional<std::uint64_t> known_revision_;
  WorkerGeneration generation_;
};

bool AgentLoop::ensure_worker(WorkerSlot slot) {
  std::string endpoint;
  if (slot == WorkerSlot::kCapture) {
    if (!config_.frame_control_endpoint) return false;  // no frame control: the slot stays empty
    endpoint = *config_.frame_control_endpoint;
  } else {
    endpoint = config_.control_endpoint;
  }
  return generation_.ensure(slot, std::move(endpoint), [&] { return env_.worker_body(slot, config_); });
}

void AgentLoop::ensure_generation_workers() {
  for (WorkerSlot slot : kGenerationStartOrder) ensure_worker(slot);
}

void AgentLoop::mark(rap::AgentPolicyComponent component, std::uint64_t revision,
                     rap::AgentPolicyComponentState state, std::optional<rap::AgentPolicyComponentReason> reason,
                     std::string_view failure_line) {
  if (!env_.mark_agent_policy_component(component, revision, state, reason).ok()) log(failure_line);
}

void AgentLoop::retire(bool log_line) {
  if (log_line) log("Ostrel Admin verified server retirement; stopping workers and clearing the owned local identity");
  generation_.stop_endpoint_workers();
  if (auto done = env_.finalize_verified_retirement(config_.data_directory); !done.ok()) {
    log("Verified retirement cleanup could not finish: " + done.error());
  }
}

void AgentLoop::after_successful_heartbeat() {
  failures_ = 0;
  if (auto written = env_.write_update_readiness(config_.data_directory); !written.ok()) {
    log("Ostrel update readiness marker could not be written: " + written.error());
  }
}

AgentLoop::Activation AgentLoop::activate_gateway(bool token_held) {
  std::string error;
  auto selection = env_.resolve_startup_gateway(config_);
  if (!selection.ok()) {
    error = selection.error();
  } else if (auto parts = core::gateway_policy::heartbeat_endpoint_parts(config_.control_endpoint); !parts.ok()) {
    error = std::string(core::gateway_policy::message(parts.error()));
  } else if (std::string origin(core::encoding::without_trailing_slashes(selection->public_url));
             !core::gateway_policy::valid_public_origin(origin)) {
    error = "selected Gateway origin is invalid";
  } else {
    std::string api_base = origin + std::string(parts->api_route);
    config_.control_endpoint = api_base + "/agents/heartbeat";
    if (config_.frame_control_endpoint) config_.frame_control_endpoint = api_base;

    const SelectedGateway& chosen = *selection;
    log("Ostrel selected Gateway " + chosen.id + " at " + chosen.public_url + " (policy revision " +
        (chosen.revision ? std::to_string(*chosen.revision) : std::string("bootstrap")) + ")");
    // Only an Agent-policy revision is the Agent policy's to compare and to
    // mark: a signed Gateway policy's revision counts another sequence.
    known_revision_ = chosen.agent_policy_revision;
    if (chosen.agent_policy_revision) {
      mark(rap::AgentPolicyComponent::kGateway, *chosen.agent_policy_revision,
           rap::AgentPolicyComponentState::kApplied, std::nullopt,
           "Gateway policy application marker could not be updated");
    }
    backoff_ = initial_backoff(config_.heartbeat_interval);
    next_policy_check_ = now() + kPolicyCheckPeriod;
    failures_ = 0;
    if (auto built = env_.create_publisher(config_); !built.ok()) {
      log("Ostrel service configuration rejected after Gateway selection: " + built.error());
      return Activation::kEnd;
    }
    gateway_active_ = true;

    // Workers started before this activation (file transfer, capture, input)
    // would otherwise keep polling the old origin until the next generation
    // stop: rebind them now.
    std::vector<WorkerSlot> rebound = generation_.stop_workers_rebound(
        config_.control_endpoint, config_.frame_control_endpoint.value_or(std::string()));
    for (WorkerSlot slot : rebound) ensure_worker(slot);
    return Activation::kActive;
  }

  if (token_held && env_.check_server_retirement()) {
    log("Ostrel Admin verified server retirement during Gateway resolution; stopping workers and clearing the owned "
        "local identity");
    retire(false);
    return Activation::kEnd;
  }
  log("No candidate in the saved Admin Gateway policy passed startup checks; endpoint-bound workers remain stopped: " +
      error);
  wait(backoff_);
  backoff_ = doubled_backoff();
  return Activation::kNextPass;
}

bool AgentLoop::check_policy_revision() {
  next_policy_check_ = now() + kPolicyCheckPeriod;
  auto policy = env_.configured_agent_gateway_policy_revision();
  if (!policy.ok()) {
    log("Aggregate Agent policy is unavailable; retaining the active Gateway lease until its existing fallback "
        "expires");
    return false;
  }
  if (!policy->has_value()) return false;
  std::uint64_t revision = **policy;
  if (known_revision_ == revision) return false;
  log("New aggregate Agent policy revision " + std::to_string(revision) +
      " is ready; stopping the active worker generation before applying it");
  mark(rap::AgentPolicyComponent::kGateway, revision, rap::AgentPolicyComponentState::kPending,
       rap::AgentPolicyComponentReason::kAwaitingRuntime, "Gateway policy pending marker could not be updated");
  generation_.stop_endpoint_workers();
  known_revision_ = revision;
  gateway_active_ = false;
  return true;
}

void AgentLoop::stop_generation_for_recovery(bool token_held) {
  log(token_held ? "Ostrel Gateway failure threshold reached; stopping the current endpoint worker generation "
                   "before re-resolution"
                 : "Ostrel agent authentication was rejected; stopping the current endpoint worker generation "
                   "before recovery");
  generation_.stop_endpoint_workers();
  failures_ = 0;
  wait(backoff_);
  backoff_ = doubled_backoff();
  gateway_active_ = false;
}

void AgentLoop::run(bool support_initialised, bool support_available) {
  for (;;) {
    // Stop check.
    if (stop_.load()) {
      log("Ostrel agent loop stopping");
      generation_.stop_endpoint_workers();
      return;
    }
    const bool token_held = env_.has_agent_token();

    // Gateway activation.
    if (token_held && !gateway_active_) {
      Activation activation = activate_gateway(token_held);
      if (activation == Activation::kEnd) return;
      if (activation == Activation::kNextPass) continue;
    }

    // One-time start offset.
    if (initial_offset_pending_ && token_held && gateway_active_) {
      nanoseconds offset = core::AdaptivePoll::phase(config_.device_id, kInitialPhaseName, kInitialOffsetBound);
      if (wait(offset)) continue;
      initial_offset_pending_ = false;
    }

    // Inventory; without one this pass sends nothing.
    auto collected = env_.collect_inventory();
    if (collected.ok()) {
      core::inventory::HostInventory& inventory = *collected;

      // Capabilities. The support room is announced only when its runtime
      // could be initialised: every grant would be refused otherwise.
      if (support_initialised) inventory.capabilities.emplace_back(kSupportRoomCapability);
      inventory.capabilities.emplace_back(kAgentPolicyCapability);
      if (support_available) {
        if (auto revision = env_.active_agent_policy_revision()) {
          mark(rap::AgentPolicyComponent::kRemoteSupport, *revision, rap::AgentPolicyComponentState::kApplied,
               std::nullopt, "Remote support policy application marker could not be updated");
        }
      }
      if (env_.desktop_cua_capability_available()) inventory.capabilities.emplace_back(kDesktopCuaCapability);

      // Enrollment.
      if (!token_held) {
        if (auto enrolled = env_.enroll(inventory); enrolled.ok()) {
          log("Ostrel agent enrolled with the Control Plane");
          continue;
        } else {
          log("Ostrel agent enrollment failed: " + enrolled.error().message());
        }
        // The token went while the loop waited between passes: the
        // generation bound to the Gateway stops as it would after a
        // generation heartbeat without a token.
        if (gateway_active_) {
          stop_generation_for_recovery(false);
          continue;
        }
      } else if (gateway_active_) {
        // Generation block.
        ensure_generation_workers();
        auto generation_heartbeat = env_.publish(inventory);
        if (generation_heartbeat.ok()) {
          after_successful_heartbeat();
        } else {
          failures_ = core::saturating_add(failures_, 1);
          log("Ostrel heartbeat failed (" + std::to_string(failures_) + "/3): " +
              generation_heartbeat.error().message());
          if (generation_heartbeat.error() == core::HeartbeatErrorKind::kRetirementVerified) {
            retire(true);
            return;
          }
        }
        const bool still_held = env_.has_agent_token();
        if (failures_ >= kFailureThreshold || !still_held) {
          stop_generation_for_recovery(still_held);
          continue;
        }
        if (generation_heartbeat.ok() && now() >= next_policy_check_ && check_policy_revision()) continue;
      }

      // Attempt block.
      if (ensure_worker(WorkerSlot::kFileTransfer)) log("Ostrel file-transfer worker started");
      if (ensure_worker(WorkerSlot::kCapture)) log("Ostrel interactive capture supervisor started");
      log("Ostrel heartbeat attempt started");
      const auto started = now();
      auto attempt = env_.publish(inventory);
      const std::uint64_t ms = elapsed_ms(started, now());
      if (attempt.ok()) {
        const bool recovered = failures_ != 0;
        log("Ostrel heartbeat succeeded in " + std::to_string(ms) + "ms" + (recovered ? " (recovered)" : ""));
        after_successful_heartbeat();
      } else {
        failures_ = core::saturating_add(failures_, 1);
        log("Ostrel heartbeat failed after " + std::to_string(ms) + "ms (consecutive failures=" +
            std::to_string(failures_) + "): " + attempt.error().message());
        if (attempt.error() == core::HeartbeatErrorKind::kRetirementVerified) {
          retire(true);
          return;
        }
      }

      // Input commands.
      if (ensure_worker(WorkerSlot::kInput)) log("Ostrel input command worker started");
    }

    // Periodic wait.
    if (stop_.load()) continue;
    wait(periodic_wait(config_.device_id, config_.heartbeat_interval));
  }
}

}  // namespace

void run_agent_with(const ServiceConfig& config, const std::atomic<bool>& stop, AgentLoopEnvironment& env) {
  // Tombstone.
  if (env.retirement_tombstone_present(config.data_directory)) {
    if (auto resumed = env.resume_retired_cleanup(config.data_directory); !resumed.ok()) {
      env.log_event("Retired installation cleanup remains pending: " + resumed.error());
    }
    env.log_event("Ostrel installation has a verified retirement tombstone; service will not re-enroll");
    return;
  }
  // Verifier.
  if (auto built = env.build_verifier(config); !built.ok()) {
    env.log_event("Ostrel admin signing key configuration rejected: " + built.error());
    return;
  }
  // Credentials, configured with the Admin HPKE key and the verifier.
  if (auto opened = env.open_credentials(config); !opened.ok()) {
    env.log_event("Ostrel credential storage could not be opened: " + opened.error());
    return;
  }
  // Remote support runtime.
  bool support_initialised = false;
  bool support_available = false;
  // Dropped last of the long-lived threads: it reads the support state
  // until it is stopped and joined here, before the service's exit.
  std::optional<SupportStatusGuard> status_guard;
  if (auto initialised = env.init_support_runtime(config); !initialised.ok()) {
    env.log_event("Remote support runtime unavailable: " + initialised.error());
  } else {
    support_initialised = true;
    status_guard = env.start_support_status_manager();
    if (status_guard) {
      support_available = true;
    } else {
      env.log_event("Remote support status window supervisor could not be started");
    }
  }
  // Long-lived threads; declared in this order so that the tray
  // supervisor is dropped first, after the loop's worker slots.
  std::optional<AgentPolicyWorkerGuard> policy_guard =
      env.start_agent_policy_worker(agent_policy_api_base(config), config);
  if (!policy_guard) env.log_event("Could not start the signed Agent policy worker");
  std::optional<TraySupervisorGuard> tray_guard;
  if (std::optional<std::filesystem::path> executable = env.executable_path(); !executable) {
    env.log_event("Could not locate the installed tray application");
  } else if (!executable->has_parent_path()) {
    env.log_event("Service executable has no install directory");
  } else {
    tray_guard = env.start_tray_supervisor(executable->parent_path() / std::string(kAdminProgramName), config);
    if (!tray_guard) env.log_event("Could not start the tray supervisor");
  }

  // Loop state (back-off and next policy check are set by its constructor).
  AgentLoop loop(config, stop, env);

  // Publisher.
  if (auto built = env.create_publisher(config); !built.ok()) {
    env.log_event("Ostrel service configuration rejected: " + built.error());
    return;
  }
  // Identity reconciliation.
  if (env.has_agent_token()) {
    if (auto reconciled = env.reconcile_identity_state(); !reconciled.ok()) {
      env.log_event("Ostrel protected identity reconciliation failed: " + reconciled.error());
      return;
    }
  }
  loop.run(support_initialised, support_available);
}

void run_agent(const ServiceConfig& config, const std::atomic<bool>& stop) {
  std::unique_ptr<AgentLoopEnvironment> env = make_service_environment();
  run_agent_with(config, stop, *env);
  // The inventory's background reports run a script each: done before the
  // service's exit tears down what they use.
  core::inventory::windows_inventory::process_report_caches().join_refreshes();
  stop_installer_monitors();
}

}  // namespace ostrel::service
