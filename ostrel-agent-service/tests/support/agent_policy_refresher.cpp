#include "support/agent_policy_refresher.hpp"

#include <utility>

#include "base/clock.hpp"
#include "eventually.hpp"

namespace ostrel::service::testing {

AgentPolicyRefresher::AgentPolicyRefresher(core::remote_agent_policy::RuntimeSettings settings,
                                           const core::AgentCredentials& credentials)
    : runtime_(std::make_unique<core::remote_agent_policy::Runtime>(std::move(settings), credentials, transport_,
                                                                    core::system_clocks(), [](std::string_view) {})) {}

AgentPolicyRefresher::~AgentPolicyRefresher() {
  core::request_stop(stop_);
  if (thread_.joinable()) thread_.join();
}

bool AgentPolicyRefresher::start() {
  // A loaded machine can let one fetch run past its time-out; the service
  // would try again too.
  if (!ostrel::testing::eventually([&] { return runtime_->run_pass().ok(); }, std::chrono::seconds(60))) return false;
  thread_ = std::thread([this] { runtime_->run(stop_); });
  return true;
}

}  // namespace ostrel::service::testing
