// The registry batches "registry.write_batch" and "registry.lookup_batch":
// up to 16 items checked before any runs, authorized one by one with the batch
// grant, reported as one entry per item with a resume position on
// cancellation. The lookup batch trims its result to the response limit.
//
// Called by the tool dispatch on the agent-operation worker's thread; the
// callbacks are called synchronously on that thread. Nothing is kept between
// calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "operations/agent_lookup/access_scope.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup {

inline constexpr std::size_t kBatchItemLimit = 16;
inline constexpr std::size_t kBatchByteLimit = 65536;
inline constexpr std::size_t kLookupBatchResultLimit = 114688;

// A tool's outcome: status "completed", "failed" or "cancelled", and its
// result value (objects with members in ascending key order).
struct BatchOutcome {
  std::string status;
  json::Value result;
};

// What a batch takes from its grant and the worker.
struct BatchRequest {
  const json::Value& arguments;   // the grant's arguments: {"items": [...]}
  const OperationScope& scope;    // the grant's access mode and roots
  const std::atomic<bool>& stop;  // the worker's stop flag, only read
  // AgentLookupControl::authorize with the batch grant.
  std::function<bool()> authorize;
  const DelegatedRules& rules;  // the mutation rules for "registry.write" items
};

// Runs one written item: agent_mutation::execute with the item grant (the
// batch grant with `tool` "registry.write" and `arguments` the item), the
// stop flag, and `reauthorize`, which the batch hands in (it authorizes the
// batch grant, never the item grant).
using WriteItemRunner =
    std::function<BatchOutcome(const json::Value& item, const std::function<bool()>& reauthorize)>;

// Reads one lookup item for the access mode: a result value, or an error code
// text. The default is windows_collect::registry.
using LookupItemRunner = std::function<Result<json::Value, std::string>(
    const json::Value& item, std::string_view access_mode)>;

BatchOutcome execute_registry_write_batch(const BatchRequest& request,
                                          const WriteItemRunner& run_item);

BatchOutcome execute_registry_lookup_batch(const BatchRequest& request);
BatchOutcome execute_registry_lookup_batch(const BatchRequest& request,
                                           const LookupItemRunner& run_item);

// Removes elements from the end of the last non-empty "entries" arrays of a
// lookup-batch result, marking every listing "truncated", until its compact
// JSON text is at most `limit` bytes or no entries remain.
void trim_lookup_batch_result(json::Value& result, std::size_t limit = kLookupBatchResultLimit);

}  // namespace ostrel::core::agent_lookup
