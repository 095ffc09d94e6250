// What the process and performance collectors need of the operation they run
// for: the grant's expiry, the re-authorization callback (the dispatcher
// binds AgentLookupControl::authorize to the grant) and the worker's stop
// flag, with the clocks they measure time on.
//
// Built by the tool dispatch on the agent-operation worker's thread and only
// borrowed by a collector for the length of one call; `authorize` and `stop`
// must outlive that call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/clock.hpp"

namespace ostrel::core::agent_lookup::windows_collect {

struct OperationWatch {
  std::uint64_t expires_at_ms = 0;  // the grant's expires_at_ms
  std::function<bool()> authorize;  // true while the operation stays authorized
  const std::atomic<bool>* stop = nullptr;
  Clocks clocks = system_clocks();

  bool stop_requested() const { return stop != nullptr && stop->load(std::memory_order_relaxed); }
  // Wall-clock Unix milliseconds (0 before the epoch).
  std::uint64_t now_ms() const { return unix_now_ms(*clocks.wall); }
  bool expired() const { return now_ms() >= expires_at_ms; }
  bool still_authorized() const { return authorize && authorize(); }
};

}  // namespace ostrel::core::agent_lookup::windows_collect
