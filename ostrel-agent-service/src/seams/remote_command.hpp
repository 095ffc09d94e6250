// Remote commands are not built into this agent yet: the control is built
// with its real refusal rules, and the worker only waits for its stop flag.
// The worker runs on "ostrel-remote-command"; the control is owned by it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "admin_verifier.hpp"
#include "credentials.hpp"

namespace ostrel::service::remote_command {

class CommandControl {
 public:
  // Nothing when the endpoint does not split into origin and API route or
  // the device id is not 1 to 128 letters, digits, "-" and "_".
  static std::optional<CommandControl> create(std::string_view control_endpoint, std::string_view device_id,
                                              core::AgentCredentials credentials,
                                              std::shared_ptr<const core::AdminMessageVerifier> verifier);

  const std::string& control_endpoint() const { return control_endpoint_; }
  const std::string& device_id() const { return device_id_; }

 private:
  CommandControl(std::string control_endpoint, std::string device_id, core::AgentCredentials credentials,
                 std::shared_ptr<const core::AdminMessageVerifier> verifier)
      : control_endpoint_(std::move(control_endpoint)),
        device_id_(std::move(device_id)),
        credentials_(std::move(credentials)),
        verifier_(std::move(verifier)) {}
  std::string control_endpoint_;
  std::string device_id_;
  core::AgentCredentials credentials_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
};

// Returns once `stop` is set; polls nothing.
void run_command_worker(CommandControl control, const std::atomic<bool>& stop);

}  // namespace ostrel::service::remote_command
