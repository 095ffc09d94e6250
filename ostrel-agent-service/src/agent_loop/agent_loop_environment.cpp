#include "agent_loop/agent_loop_environment.hpp"


#include <span>
#include <utility>

#include "trust/admin_verifier.hpp"
#include "base/agent_logging.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "trust/credentials.hpp"
#include "base/encoding.hpp"
#include "policy/gateway_policy.hpp"
#include "policy/gateway_selection.hpp"
#include "identity/heartbeat.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"
#include "reports/performance.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "operations/remote_command/channel.hpp"
#include "identity/retirement.hpp"
#include "agent_loop/retirement_completion.hpp"
#include "session_host/capture_supervisor.hpp"
#include "cua_process/executor.hpp"
#include "cua_driver/driver_pin.hpp"
#include "file_transfer/transfer_worker.hpp"
#include "input/input_commands.hpp"
#include "support_runtime/status_window.hpp"
#include "support_runtime/runtime_config.hpp"
#include "tray_runtime/supervisor.hpp"
#include "update/update_worker.hpp"
#include "trust/secure_protocol.hpp"
#include "update/update_readiness.hpp"

namespace ostrel::service {

namespace {

namespace rap = core::remote_agent_policy;
namespace gp = core::gateway_policy;

constexpr std::string_view kSigningKeyInvalid = "Admin signing public key is invalid";


// The heartbeat publisher for the endpoints of `config`; the identity-sync
// context keeps the configured API origin, which the identity record names.
Result<core::HeartbeatPublisher, std::string> create_publisher(
    const ServiceConfig& config, const core::AgentCredentials& credentials,
    std::shared_ptr<const core::AdminMessageVerifier> verifier) {
  auto fingerprint = core::admin_signing_fingerprint(config.admin_signing_public_key);
  if (!fingerprint) return fail(std::string(kSigningKeyInvalid));

  auto created = core::HeartbeatPublisher::create(config.control_endpoint, config.device_id, credentials);
  if (!created.ok()) return fail(created.error().message());
  core::HeartbeatPublisher publisher = std::move(*created);
  if (config.agent_id) {
    auto with_id = publisher.with_agent_id(*config.agent_id);
    if (!with_id.ok()) return fail(with_id.error().message());
    publisher = std::move(*with_id);
  }
  publisher = publisher.with_identity_sync_context(core::IdentitySyncContext{
      config.api_origin, config.admin_signing_key_id, config.admin_signing_public_key, *fingerprint,
      config.admin_hpke_key_id, config.admin_hpke_public_key});
  return publisher.with_e2e_security(config.admin_hpke_key_id, config.admin_hpke_public_key, std::move(verifier));
}

class ServiceEnvironment final : public AgentLoopEnvironment {
 public:
  core::Clocks clocks() override { return core::system_clocks(); }
  void log_event(std::string_view line) override { core::log_agent_event(line); }

  bool retirement_tombstone_present(const std::filesystem::path& data_directory) override {
    auto entry = platform::query_entry(data_directory / std::string(core::identity::kTombstoneFileName));
    return !entry.ok() || entry->exists();
  }
  Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory) override {
    return service::resume_retired_cleanup(data_directory);
  }
  Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory) override {
    return service::finalize_verified_retirement(data_directory);
  }

  Status<std::string> build_verifier(const ServiceConfig& config) override {
    auto built = core::AdminMessageVerifier::new_with_replay_store(
        config.admin_signing_key_id, config.admin_signing_public_key, config.device_id,
        config.data_directory / std::string(core::kReplayDirectoryName));
    if (!built.ok()) return fail(std::string(core::message(built.error())));
    verifier_ = std::move(*built);
    return {};
  }
  Status<std::string> open_credentials(const ServiceConfig& config) override {
    auto opened = core::AgentCredentials::open(config.data_directory);
    if (!opened.ok()) return fail(opened.error().message());
    credentials_ = std::move(*opened);
    credentials_->configure_admin_hpke(config.admin_hpke_key_id, config.admin_hpke_public_key);
    credentials_->configure_admin_verifier(verifier_);
    return {};
  }
  Status<std::string> init_support_runtime(const ServiceConfig& config) override {
    return support_runtime::init(config.data_directory, config.device_id, config.admin_signing_key_id,
                                 config.admin_signing_public_key, support_runtime::RuntimeHost::kService);
  }
  std::optional<SupportStatusGuard> start_support_status_manager() override {
    return SupportStatusGuard::start([](const std::atomic<bool>& stop) { support_runtime::run_status_manager(stop); });
  }
  std::optional<AgentPolicyWorkerGuard> start_agent_policy_worker(const std::string& api_base,
                                                                   const ServiceConfig& config) override {
    return AgentPolicyWorkerGuard::start(
        [api_base, config, credentials = *credentials_](const std::atomic<bool>& stop) {
          rap::run_runtime(api_base, config.device_id, config.data_directory.string(), credentials,
                           config.admin_signing_key_id, config.admin_signing_public_key, stop);
        });
  }
  std::optional<std::filesystem::path> executable_path() override {
    auto path = platform::current_executable_path();
    if (!path.ok()) return std::nullopt;
    return *path;
  }
  std::optional<TraySupervisorGuard> start_tray_supervisor(const std::filesystem::path& admin_program,
                                                           const ServiceConfig& config) override {
    return TraySupervisorGuard::start(
        [admin_program, data_directory = config.data_directory](const std::atomic<bool>& stop) {
          tray_runtime::run(stop, admin_program, data_directory);
        });
  }

  Status<std::string> create_publisher(const ServiceConfig& config) override {
    auto built = service::create_publisher(config, *credentials_, verifier_);
    if (!built.ok()) return fail(std::move(built).error());
    publisher_ = std::move(*built);
    return {};
  }
  bool has_agent_token() override { return credentials_->has_agent_token(); }
  Status<std::string> reconcile_identity_state() override {
    auto reconciled = publisher_->reconcile_identity_state();
    if (!reconciled.ok()) return fail(reconciled.error().message());
    return {};
  }

  Result<core::inventory::HostInventory, core::inventory::InventoryError> collect_inventory() override {
    return core::inventory::SystemInventoryCollector().collect();
  }
  std::optional<std::uint64_t> active_agent_policy_revision() override {
    auto configured = rap::configured_policy();
    if (!configured.ok() || configured->state != rap::ConfiguredPolicyState::kActive || !configured->policy) {
      return std::nullopt;
    }
    return configured->policy->revision;
  }
  Status<std::string> mark_agent_policy_component(rap::AgentPolicyComponent component, std::uint64_t revision,
                                                  rap::AgentPolicyComponentState state,
                                                  std::optional<rap::AgentPolicyComponentReason> reason) override {
    return rap::mark_agent_policy_component_applied(component, revision, state, reason);
  }
  bool desktop_cua_capability_available() override {
    return cua_process::desktop_cua_capability_available(cua_driver::bundled_driver_available());
  }
  Status<core::HeartbeatError> enroll(const core::inventory::HostInventory& inventory) override {
    return publisher_->enroll(inventory);
  }
  Status<core::HeartbeatError> publish(const core::inventory::HostInventory& inventory) override {
    return publisher_->publish(inventory);
  }
  Status<std::string> write_update_readiness(const std::filesystem::path& data_directory) override {
    return service::write_update_readiness(data_directory);
  }

  Result<SelectedGateway, std::string> resolve_startup_gateway(const ServiceConfig& config) override {
    // With a Gateway component in the Agent policy the selection takes its
    // candidates from there alone; otherwise any revision is the stored
    // signed Gateway policy's.
    std::optional<std::uint64_t> agent_policy_revision;
    const gp::AgentPolicyGatewaySource agent_policy_gateway = [&agent_policy_revision] {
      auto policy = gp::configured_agent_gateway_policy();
      if (policy.ok() && policy->has_value()) agent_policy_revision = (*policy)->revision;
      return policy;
    };
    auto selected = gp::resolve_startup_gateway_with_health(
        config.control_endpoint, config.device_id, config.admin_signing_key_id, config.admin_signing_public_key,
        config.data_directory, *credentials_, *verifier_, transport_,
        [](std::string_view origin) { return gp::gateway_health(origin); }, agent_policy_gateway,
        *core::system_clocks().wall);
    if (!selected.ok()) return fail(std::move(selected).error());
    return SelectedGateway{selected->id, selected->public_url, selected->policy_revision, agent_policy_revision};
  }
  bool check_server_retirement() override {
    auto retired = publisher_->check_server_retirement();
    return retired.ok() && *retired;
  }
  Result<std::optional<std::uint64_t>, std::string> configured_agent_gateway_policy_revision() override {
    auto policy = gp::configured_agent_gateway_policy();
    if (!policy.ok()) return fail(std::move(policy).error());
    if (!policy->has_value()) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>((*policy)->revision);
  }

  std::optional<ThreadBody> worker_body(WorkerSlot slot, const ServiceConfig& config) override {
    const core::AgentCredentials credentials = *credentials_;
    const std::shared_ptr<const core::AdminMessageVerifier> verifier = verifier_;
    const std::string control = config.control_endpoint;
    const std::string device_id = config.device_id;
    switch (slot) {
      case WorkerSlot::kRemoteCommand: {
        auto control_built = core::remote_command::CommandControl::create(control, device_id, credentials, verifier);
        if (!control_built) return std::nullopt;
        return [command = std::move(*control_built)](const std::atomic<bool>& stop) {
          core::remote_command::run_command_worker(command, stop);
        };
      }
      case WorkerSlot::kPerformance:
        return [=](const std::atomic<bool>& stop) {
          core::performance::run_performance_worker(control, device_id, credentials, stop);
        };
      case WorkerSlot::kInput:
        return [=](const std::atomic<bool>& stop) {
          run_input_command_worker(control, device_id, credentials, credentials, verifier, stop);
        };
      case WorkerSlot::kFileTransfer:
        // The file-transfer start re-installs the durable verifier: a
        // retirement check may have installed a ledger-less one meanwhile.
        credentials.configure_admin_verifier(verifier);
        return [=](const std::atomic<bool>& stop) {
          file_transfer::run(control, device_id, credentials, verifier, stop);
        };
      case WorkerSlot::kAgentLookup: {
        auto lookup = core::agent_lookup::AgentLookupControl::create(control, device_id, credentials, verifier);
        if (!lookup) return std::nullopt;
        auto shared = std::make_shared<core::agent_lookup::AgentLookupControl>(std::move(*lookup));
        return [shared, executor = cua_executor_](const std::atomic<bool>& stop) {
          core::agent_lookup::run_agent_lookup_worker_with_desktop_cua(*shared, stop, executor);
        };
      }
      case WorkerSlot::kUpdate:
        return [=, data_directory = config.data_directory](const std::atomic<bool>& stop) {
          run_update_worker(control, device_id, data_directory, credentials, verifier, stop);
        };
      case WorkerSlot::kCapture: {
        if (!config.frame_control_endpoint) return std::nullopt;
        return [frame = *config.frame_control_endpoint](const std::atomic<bool>& stop) {
          supervise_interactive_capture_helper(stop, frame);
        };
      }
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::optional<core::AgentCredentials> credentials_;
  std::optional<core::HeartbeatPublisher> publisher_;
  core::HttpHeartbeatTransport transport_;
  // One for every generation's agent-operation thread: it keeps nothing
  // between runs, which the barrier serialises.
  std::shared_ptr<core::desktop_cua::DesktopCuaExecutor> cua_executor_ =
      std::make_shared<cua_process::CuaProcessExecutor>();
};

}  // namespace

std::unique_ptr<AgentLoopEnvironment> make_service_environment() { return std::make_unique<ServiceEnvironment>(); }

}  // namespace ostrel::service
