// The Admin's Agent policy fetched and cached as the service does, then
// refreshed on a thread of its own as the service's policy thread does, for
// tests whose consumers (support rooms, grants) read the cache for longer
// than one lease.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service::testing {

class AgentPolicyRefresher {
 public:
  AgentPolicyRefresher(core::remote_agent_policy::RuntimeSettings settings, const core::AgentCredentials& credentials);
  ~AgentPolicyRefresher();
  AgentPolicyRefresher(const AgentPolicyRefresher&) = delete;
  AgentPolicyRefresher& operator=(const AgentPolicyRefresher&) = delete;

  // The first pass, tried again for up to a minute; once it succeeds, the
  // refreshing thread starts.
  [[nodiscard]] bool start();

 private:
  core::HttpHeartbeatTransport transport_;
  std::unique_ptr<core::remote_agent_policy::Runtime> runtime_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ostrel::service::testing
