#include "support/plane_agent.hpp"

namespace ostrel::service::testing {

Result<PlaneAgent, std::string> make_plane_agent(ostrel::testing::ControlPlane& plane, const std::filesystem::path& data,
                                                 std::string_view device_id, const nlohmann::json& state) {
  auto creds = core::AgentCredentials::open(data);
  if (!creds) return fail(creds.error().message());
  auto verifier = core::AdminMessageVerifier::new_with_replay_store(
      plane.admin_signing_key_id(), plane.admin_signing_public_key(), std::string(device_id),
      data / core::kReplayDirectoryName);
  if (!verifier) return fail(std::string(core::message(verifier.error())));
  PlaneAgent agent{std::move(creds).value(), std::move(verifier).value()};
  agent.credentials.configure_admin_hpke(plane.admin_hpke_key_id(), plane.admin_hpke_public_key());
  agent.credentials.configure_admin_verifier(agent.verifier);
  if (!agent.credentials.store_agent_token(std::string(kPlaneAgentToken)).ok()) {
    return fail(std::string("could not store the agent token"));
  }
  nlohmann::json members = state;
  members["agent_public_key"] = agent.credentials.e2e_public_key();
  if (auto set = plane.set_state(members.dump()); !set) return fail(std::move(set).error());
  return agent;
}

}  // namespace ostrel::service::testing
