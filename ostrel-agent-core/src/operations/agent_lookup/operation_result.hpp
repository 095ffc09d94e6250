// Bringing an agent operation's result value within the response limit
// before it is posted: texts are halved, list elements dropped from the end,
// and the value says that it was cut.
//
// Called by the tool dispatch on the agent-operation worker's thread; keeps
// no state.
#pragma once

#include <cstddef>

#include "base/json.hpp"

namespace ostrel::core::agent_lookup {

// Largest compact JSON text of a result value, in bytes.
inline constexpr std::size_t kResponseLimit = 114688;

// A value whose compact JSON text is at most `limit` bytes: `stdout` and
// `stderr` (when both are texts) halved longer first with `output_truncated`
// set, then the last elements of `entries`, then of `samples`, removed with
// `truncated` set; a value that still does not fit (or cannot be written)
// becomes {"error": "result_exceeded_response_limit", "status": "truncated"}.
// Never fails.
json::Value bound_result(json::Value value, std::size_t limit = kResponseLimit);

}  // namespace ostrel::core::agent_lookup
