// Everything the agent loop does to the outside world, behind one interface:
// the loop's decisions are written against it, the service runs it with the
// real environment and the tests with a fake. Every call comes from the agent
// loop's thread; worker bodies it hands out run on their own threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_loop/service_config.hpp"
#include "agent_loop/worker_generation.hpp"
#include "base/clock.hpp"
#include "identity/heartbeat_error.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy.hpp"
#include "reports/inventory/inventory.hpp"

namespace ostrel::service {

// The start-up Gateway selection as the loop uses it.
struct SelectedGateway {
  std::string id;
  std::string public_url;
  std::optional<std::uint64_t> revision;  // none: bootstrap selection
  // The Agent policy's revision when the Gateway was taken from its Gateway
  // component; none for the stored signed Gateway policy and the bootstrap.
  std::optional<std::uint64_t> agent_policy_revision;
};

class AgentLoopEnvironment {
 public:
  virtual ~AgentLoopEnvironment() = default;

  virtual core::Clocks clocks() = 0;
  virtual void log_event(std::string_view line) = 0;

  // True when "server-retired.json" exists in the data directory or its
  // metadata (links not followed) cannot be read for a reason other than
  // absence.
  virtual bool retirement_tombstone_present(const std::filesystem::path& data_directory) = 0;
  virtual Status<std::string> resume_retired_cleanup(const std::filesystem::path& data_directory) = 0;
  virtual Status<std::string> finalize_verified_retirement(const std::filesystem::path& data_directory) = 0;

  // The durable Admin verifier, kept by the environment and shared from here on.
  virtual Status<std::string> build_verifier(const ServiceConfig& config) = 0;
  // Opens the credentials and configures their Admin HPKE key and verifier.
  virtual Status<std::string> open_credentials(const ServiceConfig& config) = 0;
  // The support runtime's error code on failure.
  virtual Status<std::string> init_support_runtime(const ServiceConfig& config) = 0;
  // The status window's manager, stopped and joined when the guard goes.
  virtual std::optional<SupportStatusGuard> start_support_status_manager() = 0;
  virtual std::optional<AgentPolicyWorkerGuard> start_agent_policy_worker(const std::string& api_base,
                                                                           const ServiceConfig& config) = 0;
  // The running service executable, nothing when unknown.
  virtual std::optional<std::filesystem::path> executable_path() = 0;
  virtual std::optional<TraySupervisorGuard> start_tray_supervisor(const std::filesystem::path& admin_program,
                                                                   const ServiceConfig& config) = 0;

  // (Re)builds the heartbeat publisher for the endpoints of `config`; the
  // identity-sync origin stays the configured API origin.
  virtual Status<std::string> create_publisher(const ServiceConfig& config) = 0;
  virtual bool has_agent_token() = 0;
  virtual Status<std::string> reconcile_identity_state() = 0;

  virtual Result<core::inventory::HostInventory, core::inventory::InventoryError> collect_inventory() = 0;
  // The revision of the Agent policy when configured_policy reports it Active.
  virtual std::optional<std::uint64_t> active_agent_policy_revision() = 0;
  virtual Status<std::string> mark_agent_policy_component(
      core::remote_agent_policy::AgentPolicyComponent component, std::uint64_t revision,
      core::remote_agent_policy::AgentPolicyComponentState state,
      std::optional<core::remote_agent_policy::AgentPolicyComponentReason> reason) = 0;
  // Driver presence check handed to the computer-use capability check.
  virtual bool desktop_cua_capability_available() = 0;
  virtual Status<core::HeartbeatError> enroll(const core::inventory::HostInventory& inventory) = 0;
  virtual Status<core::HeartbeatError> publish(const core::inventory::HostInventory& inventory) = 0;
  virtual Status<std::string> write_update_readiness(const std::filesystem::path& data_directory) = 0;

  virtual Result<SelectedGateway, std::string> resolve_startup_gateway(const ServiceConfig& config) = 0;
  // True only when the server confirms a retirement the Admin verified.
  virtual bool check_server_retirement() = 0;
  // The revision of the Agent policy's Gateway component, none without one.
  virtual Result<std::optional<std::uint64_t>, std::string> configured_agent_gateway_policy_revision() = 0;

  // The body of the slot's worker bound to the endpoints of `config`, or
  // nothing when its control cannot be built (the slot stays empty).
  virtual std::optional<ThreadBody> worker_body(WorkerSlot slot, const ServiceConfig& config) = 0;
};

// The environment of the running service.
std::unique_ptr<AgentLoopEnvironment> make_service_environment();

}  // namespace ostrel::service
