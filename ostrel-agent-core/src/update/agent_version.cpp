// Alone in its file, so that a program linking its own definition never
// pulls this one in beside it.
#include "update/agent_version.hpp"

namespace ostrel::core {

constexpr std::string_view kAgentVersion = "0.2.132";

}  // namespace ostrel::core
