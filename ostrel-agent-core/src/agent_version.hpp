// The one build version of the agent's programs: what the service reports
// about itself and what its diagnostic bundles are labelled with.
#pragma once

#include <string_view>

namespace ostrel::core {

inline constexpr std::string_view kAgentVersion = "0.2.132";

}  // namespace ostrel::core
