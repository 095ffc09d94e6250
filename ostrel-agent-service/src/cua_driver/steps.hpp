// The body of the computer-use worker: one request, start to end. It starts
// the pinned driver, resolves the target window, and runs the steps one by
// one: observe, act, then wait for the expected text or observe again. The
// target's desktop context is computed again before every observation and
// every action, every driver call is permitted by the service first, and
// the first problem ends the request with a result that says how far it got
// and whether anything on the desktop may have changed. Once a mutating
// call was permitted, every later problem gives a partial result: the
// caller must know that the desktop may have changed.
//
// Runs on the worker's main thread; the only other thread is the MCP
// client's reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "computer_use/desktop_cua.hpp"
#include "cua_driver/actions.hpp"
#include "cua_driver/mcp.hpp"
#include "cua_driver/observation.hpp"
#include "cua_driver/worker.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kTargetUnavailable = "target_unavailable";
inline constexpr std::string_view kObservationUnavailable = "observation_unavailable";
inline constexpr std::string_view kExpectationNotMet = "expectation_not_met";

// Longest wait for one expected text, within the request's time.
inline constexpr std::chrono::milliseconds kExpectationLimit{8000};
// Pause between two looks for an expected text.
inline constexpr std::chrono::milliseconds kExpectationPoll{100};
// Shortest time left for which an observation after an action is started,
// and the longest such an observation asks of the driver.
inline constexpr std::chrono::milliseconds kShortestObservation{1100};
inline constexpr std::chrono::milliseconds kLongestObservation{3000};

// What a run consults besides the worker's streams and world; the real one
// starts the pinned driver and asks this machine.
struct StepWorld {
  std::function<Result<std::unique_ptr<Mcp>, std::string>()> start_driver;
  EligibleProcess eligible;
  std::function<SafeEditNames(std::uint32_t pid, std::uint64_t window_id)> safe_edit_names;
};
StepWorld system_step_world();

// The earlier of now + kExpectationLimit and the request deadline.
Mcp::Clock::time_point expectation_deadline(Mcp::Clock::time_point now, Mcp::Clock::time_point deadline);

// The "timeout_ms" of an observation after an action: with r the whole
// milliseconds from now to the earlier of the two limits (0 once passed),
// nothing when r < 1,100, else min(r - 1,000, 3,000).
std::optional<std::uint32_t> expectation_read_timeout_ms(Mcp::Clock::time_point now, Mcp::Clock::time_point a,
                                                         Mcp::Clock::time_point b);

// Rebuilds `observation` from a "get_window_state" value, keeping its
// windows. An Edit row needs a non-mutating permission before the native
// check; its refusal is returned as its code.
std::optional<std::string> refresh_observation(const core::json::Value& value, std::uint32_t pid,
                                               std::uint64_t window_id,
                                               core::desktop_cua::DesktopCuaObservation& observation,
                                               ParentAuthorization& authorization, const StepWorld& world);

// Status "failed" with what was gathered; effect_may_have_committed is
// `a || b`.
core::desktop_cua::DesktopCuaResult partial_result(std::string code, std::string context,
                                                   core::desktop_cua::DesktopCuaObservation observation,
                                                   std::vector<core::desktop_cua::DesktopCuaStepResult> steps,
                                                   bool a, bool b);

// One request with the given step world; always a result.
core::desktop_cua::DesktopCuaResult execute_request_in(std::uint64_t control_epoch,
                                                       const core::desktop_cua::DesktopCuaRequest& request,
                                                       WorkerIo io, const StepWorld& world);

// execute_request_in with the system's step world.
std::optional<core::desktop_cua::DesktopCuaResult> execute_request(
    std::uint64_t control_epoch, const core::desktop_cua::DesktopCuaRequest& request, WorkerIo io);

}  // namespace ostrel::service::cua_driver
