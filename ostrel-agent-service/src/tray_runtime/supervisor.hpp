// The tray supervisor thread "ostrel-tray-supervisor": it publishes the
// public tray status about every 2 s and reports whether the Agent policy's
// tray component could be applied. Starting trays in the user sessions is
// not part of this build: the supervisor publishes the status the trays
// will read.
//
// run() belongs to its own thread and returns once its stop flag is seen
// set (within about 100 ms plus the current pass), after removing the
// status it published.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "policy/tray.hpp"
#include "tray_runtime/update_flag.hpp"

namespace ostrel::service::tray_runtime {

inline constexpr std::chrono::milliseconds kPassInterval{2000};
// Lines about one subject are written at most this often.
inline constexpr std::chrono::seconds kDiagnosticInterval{30};

// What one status pass reads and calls; the defaults are the real ones.
struct SupervisorHooks {
  std::function<Result<core::remote_agent_policy::ConfiguredPolicy, std::string>()> configured_policy;
  std::function<Status<std::string>(const Result<core::remote_agent_policy::ConfiguredPolicy, std::string>& active,
                                    std::uint64_t revision, core::remote_agent_policy::AgentPolicyComponentState,
                                    std::optional<core::remote_agent_policy::AgentPolicyComponentReason>)>
      mark_tray_component;
  std::function<void(std::string_view)> log;
};
SupervisorHooks default_hooks(const core::WallClock& clock);

// One supervisor's status duty: the pass that writes the status and the
// tray marker, remembering the last marker accepted. Owned by one thread.
class StatusPublisher {
 public:
  StatusPublisher(std::filesystem::path program_data, std::filesystem::path data_directory, core::Clocks clocks,
                  SupervisorHooks hooks);

  // Builds and writes the status, then reports the tray component while a
  // policy is active: only when revision, state or reason differ from the
  // last accepted report. The write's own result.
  Status<std::string> publish();
  // Removes the published status; the result is the caller's to drop.
  Status<std::string> remove();

  // The last status built (tests).
  const std::optional<core::tray::TrayPublicStatus>& last_status() const { return last_status_; }

 private:
  struct Marker {
    std::uint64_t revision = 0;
    core::remote_agent_policy::AgentPolicyComponentState state{};
    std::optional<core::remote_agent_policy::AgentPolicyComponentReason> reason;
    friend bool operator==(const Marker&, const Marker&) = default;
  };

  std::filesystem::path program_data_;
  std::filesystem::path data_directory_;
  core::Clocks clocks_;
  SupervisorHooks hooks_;
  std::optional<Marker> last_marker_;
  std::optional<std::chrono::steady_clock::time_point> last_marker_log_;
  std::optional<core::tray::TrayPublicStatus> last_status_;
};

// The thread body: finds ProgramData once (a failure is logged and ends it
// at once), then a status pass every 2 s until `stop`, then removes the
// status.
void run(const std::atomic<bool>& stop, std::filesystem::path admin_program, std::filesystem::path data_directory);
// The same with the caller's clocks and hooks (tests).
void run(const std::atomic<bool>& stop, const std::filesystem::path& data_directory, core::Clocks clocks,
         SupervisorHooks hooks);

}  // namespace ostrel::service::tray_runtime
