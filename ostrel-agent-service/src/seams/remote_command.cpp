#include "seams/remote_command.hpp"

#include <atomic>

#include "gateway_policy.hpp"

namespace ostrel::service::remote_command {

namespace {
constexpr std::size_t kMaxDeviceIdLength = 128;
}  // namespace

std::optional<CommandControl> CommandControl::create(std::string_view control_endpoint, std::string_view device_id,
                                                     core::AgentCredentials credentials,
                                                     std::shared_ptr<const core::AdminMessageVerifier> verifier) {
  if (!core::gateway_policy::heartbeat_endpoint_parts(control_endpoint).ok()) return std::nullopt;
  if (!core::gateway_policy::valid_identifier(device_id, kMaxDeviceIdLength)) return std::nullopt;
  return CommandControl(std::string(control_endpoint), std::string(device_id), std::move(credentials),
                        std::move(verifier));
}

void run_command_worker(CommandControl control, const std::atomic<bool>& stop) {
  (void)control;
  while (!stop.load()) stop.wait(false);  // the generation notifies the flag
}

}  // namespace ostrel::service::remote_command
