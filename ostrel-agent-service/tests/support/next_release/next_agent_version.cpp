// The build version of ostrel-agent-service-host-next: the same service host
// as the next release, which the update tests install over this one.
#include "update/agent_version.hpp"

namespace ostrel::core {

constexpr std::string_view kAgentVersion = OSTREL_NEXT_AGENT_VERSION;

}  // namespace ostrel::core
