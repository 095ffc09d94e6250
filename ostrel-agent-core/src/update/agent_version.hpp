// The one build version of the agent's programs: what the service reports
// about itself and what its diagnostic bundles are labelled with.
#pragma once

#include <string_view>

namespace ostrel::core {

// Defined once, in agent_version.cpp; a program that links a definition of
// its own (the update tests' build of the next release) reports that one.
extern const std::string_view kAgentVersion;

}  // namespace ostrel::core
