// Execution of the mutation and file tools: "files.list", "files.read",
// "files.write", "registry.write" and "commands.run".
//
// execute runs on the agent-operation worker's thread after the grant passed
// its checks and the server's first authorization. It asks the server again
// right before acting (the callback blocks for one request), repeats the
// scope check of scoped mode on the exact target, hands the work to one
// Windows primitive or to an approved command and shapes the outcome. No
// state survives between calls; a call performs at most one effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "operations/agent_lookup/registry_batch.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "operations/agent_mutation/windows_mutation.hpp"
#include "operations/remote_command/records.hpp"

namespace ostrel::core::agent_mutation {

// What execute calls to act. The defaults are the Windows primitives, the
// approved-command runner and the system wall clock.
struct Primitives {
  std::function<Outcome(const json::Value& arguments, const std::vector<std::string>& file_roots,
                        bool device, const Reauthorize& reauthorize)>
      file;
  std::function<Outcome(const json::Value& arguments, const Reauthorize& reauthorize)> list;
  std::function<Outcome(const json::Value& arguments, const Reauthorize& reauthorize)> read;
  std::function<Outcome(const json::Value& arguments, const Reauthorize& reauthorize)> registry;
  std::function<remote_command::CommandResult(std::string_view command, std::uint64_t timeout_seconds,
                                              const std::atomic<bool>& stop,
                                              const Reauthorize& reauthorize)>
      command;
  const WallClock* wall = nullptr;
};

const Primitives& windows_primitives();

// (status, result): "completed" with the primitive's result, or "failed" /
// "cancelled" with {"error": code}.
agent_lookup::BatchOutcome execute(const agent_lookup::AgentOperationGrant& grant,
                                   const std::atomic<bool>& stop, const Reauthorize& reauthorize,
                                   const Primitives& primitives = windows_primitives());

// The time-out of "commands.run": the requested seconds cut to the whole
// seconds (rounded up) left before `expires_at_ms`; nothing once expired.
std::optional<std::uint64_t> command_timeout_seconds(std::optional<std::uint64_t> requested,
                                                     std::uint64_t now_ms, std::uint64_t expires_at_ms);

// The entries of a write batch whose validation failed, one per item in
// order: "skipped" with "batch_validation_failed" for an item that passed,
// "failed" with its code for one that did not.
json::Array batch_validation_entries(const std::vector<std::optional<std::string>>& codes);

}  // namespace ostrel::core::agent_mutation
