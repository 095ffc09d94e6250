// The body of the service: start-up checks, then pass after pass of Gateway
// activation, enrollment, worker generations and heartbeats until the service
// stops or the installation retires. Runs on the service worker thread and
// returns only when the service must stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_loop/service_config.hpp"
#include "base/clock.hpp"

namespace ostrel::service {

class AgentLoopEnvironment;

inline constexpr std::uint8_t kFailureThreshold = 3;
inline constexpr std::chrono::seconds kPolicyCheckPeriod{300};
inline constexpr std::chrono::seconds kBackoffFloor{1};
inline constexpr std::chrono::seconds kBackoffCeiling{60};
inline constexpr std::chrono::seconds kInitialOffsetBound{3};
inline constexpr std::chrono::seconds kPeriodicOffsetBound{3};
inline constexpr std::chrono::seconds kMinimumPeriodicWait{1};
inline constexpr std::chrono::milliseconds kWaitSlice{250};

inline constexpr std::string_view kInitialPhaseName = "heartbeat-initial";
inline constexpr std::string_view kPeriodicPhaseName = "heartbeat-periodic";

inline constexpr std::string_view kSupportRoomCapability = "support_room_v1";
inline constexpr std::string_view kAgentPolicyCapability = "agent_policy_v1";
inline constexpr std::string_view kDesktopCuaCapability = "desktop_cua_v1";

inline constexpr std::string_view kAdminProgramName = "ostrel-agent-admin.exe";

// Runs the agent until `stop` is seen set or the loop ends on its own.
void run_agent(const ServiceConfig& config, const std::atomic<bool>& stop);
// The same against a given environment (tests pass a fake).
void run_agent_with(const ServiceConfig& config, const std::atomic<bool>& stop, AgentLoopEnvironment& env);

// Sleeps `duration` unless `stop` is set: true as soon as it is seen set,
// false once the duration has passed. The system sleeper wakes when the flag
// is set (core::request_stop); another looks at it every 250 ms.
bool wait_or_stop(const std::atomic<bool>& stop, std::chrono::nanoseconds duration, core::Sleeper& sleeper);

// The API base of the Agent policy thread: the frame-control endpoint when
// configured, otherwise the control endpoint without its trailing
// "/agents/heartbeat" (every repetition removed).
std::string agent_policy_api_base(const ServiceConfig& config);

// The heartbeat interval clamped to 1 s .. 60 s.
std::chrono::nanoseconds initial_backoff(std::chrono::seconds heartbeat_interval);

// Interval minus the device's "heartbeat-periodic" offset (bound: a tenth of
// the interval, at most 3 s), at least 1 s.
std::chrono::nanoseconds periodic_wait(std::string_view device_id, std::chrono::seconds heartbeat_interval);

}  // namespace ostrel::service
