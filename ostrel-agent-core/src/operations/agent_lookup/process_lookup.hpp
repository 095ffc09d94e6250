// The process collector of "processes.lookup": the processes of the machine in
// snapshot order, optionally narrowed to one id or one executable name, with
// parent, creation time, image path and session of each.
//
// Runs on the agent-operation worker's thread after the arguments passed
// validation. It re-authorizes whenever 250 ms of scanning have passed and
// once more at the end, and stops at the next entry when the stop flag is
// set or the grant expires. Holds at most one process handle at a time;
// nothing survives the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "operations/agent_lookup/operation_watch.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_lookup::windows_collect {

enum class ProcessLookupError : std::uint8_t {
  kCancelled,
  kAuthorizationExpiredOrRevoked,
  kUnavailable,
};

// The code text, e.g. "authorization_expired_or_revoked".
std::string_view message(ProcessLookupError error);

inline constexpr std::uint64_t kMaxProcessEntries = 100;

// One lookup over the machine's process table.
Result<json::Value, ProcessLookupError> processes(const json::Value& arguments,
                                                  const OperationWatch& watch);
// The same over the given table (tests hand in a FakeProcessTable).
Result<json::Value, ProcessLookupError> processes(const json::Value& arguments,
                                                  const OperationWatch& watch,
                                                  platform::ProcessTable& table);

// A snapshot entry's executable name: the units up to the first NUL (all of
// the field when there is none), unpaired surrogates replaced by U+FFFD.
std::string snapshot_name(std::span<const char16_t> exe_file);

}  // namespace ostrel::core::agent_lookup::windows_collect
