// The tray supervisor thread "ostrel-tray-supervisor": it keeps one tray
// (the administration program with `--tray`) in every active user session,
// starting it again 5 s after it exits, publishes the public tray status
// about every 2 s and reports whether the Agent policy's tray component
// could be applied. It closes trays only when it stops.
//
// run() belongs to its own thread and returns once its stop flag is seen
// set (within about 100 ms plus the current pass), after removing the
// status it published, closing the trays (WM_CLOSE, then after 3 s
// TerminateProcess) and clearing the live-session lease.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "policy/tray.hpp"
#include "ostrel/platform/sessions.hpp"
#include "tray_runtime/tray_launch.hpp"
#include "tray_runtime/update_flag.hpp"

namespace ostrel::service::tray_runtime {

inline constexpr std::chrono::milliseconds kPassInterval{2000};
// Lines about one subject are written at most this often.
inline constexpr std::chrono::seconds kDiagnosticInterval{30};
// A session whose tray exited or failed to start waits this long.
inline constexpr std::chrono::seconds kRelaunchDelay{5};
// At stop, trays get this long to close after WM_CLOSE, tested this often.
inline constexpr std::chrono::seconds kCloseWait{3};
inline constexpr std::chrono::milliseconds kCloseTestInterval{50};
// Diagnostic keys besides the session ids: enumeration failures and
// marker failures.
inline constexpr std::uint32_t kEnumerationKey = 0;
inline constexpr std::uint32_t kMarkerKey = 0xFFFFFFFF;

// The 30 s slots of the diagnostic lines, one per key, shared by every kind
// of line.
class DiagnosticSlots {
 public:
  // False when a line under `key` was let through less than 30 whole
  // seconds ago; else records `now` for the key.
  bool available(std::uint32_t key, std::chrono::steady_clock::time_point now);

 private:
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> last_;
};

// What one pass reads and calls; the defaults are the real ones. Session
// hooks left empty see no session and start nothing.
struct SupervisorHooks {
  std::function<Result<core::remote_agent_policy::ConfiguredPolicy, std::string>()> configured_policy;
  std::function<Status<std::string>(const Result<core::remote_agent_policy::ConfiguredPolicy, std::string>& active,
                                    std::uint64_t revision, core::remote_agent_policy::AgentPolicyComponentState,
                                    std::optional<core::remote_agent_policy::AgentPolicyComponentReason>)>
      mark_tray_component;
  std::function<void(std::string_view)> log;
  std::function<Result<std::vector<platform::sessions::SessionListEntry>, std::uint32_t>()> enumerate_sessions;
  std::function<Result<std::unique_ptr<TrayChild>, LaunchFailure>(std::uint32_t session)> launch;
  std::function<void(std::uint32_t process_id)> post_close;
};
SupervisorHooks default_hooks(const core::WallClock& clock, std::filesystem::path admin_program);

// One supervisor's status duty: the pass that writes the status and the
// tray marker, remembering the last marker accepted. Owned by one thread.
class StatusPublisher {
 public:
  StatusPublisher(std::filesystem::path program_data, std::filesystem::path data_directory, core::Clocks clocks,
                  SupervisorHooks hooks, DiagnosticSlots* slots = nullptr);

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
  DiagnosticSlots own_slots_;
  DiagnosticSlots* slots_;
  std::optional<core::tray::TrayPublicStatus> last_status_;
};

// The trays: one pass starts and reaps them, the stop sequence closes them.
// Owned by the supervisor thread.
class TraySupervisor {
 public:
  TraySupervisor(core::Clocks clocks, SupervisorHooks hooks, DiagnosticSlots& slots);
  TraySupervisor(const TraySupervisor&) = delete;
  TraySupervisor& operator=(const TraySupervisor&) = delete;

  // Enumerates the active sessions, reaps exited trays and starts a tray
  // where none runs and none is held back.
  void pass();
  // WM_CLOSE to every tray, up to 3 s for them to end, then
  // TerminateProcess with 0 for the rest; the handles are closed.
  void close_all();

  std::vector<std::uint32_t> running_sessions() const;

 private:
  void launch(std::uint32_t session, std::chrono::steady_clock::time_point now);
  void log_if_free(std::uint32_t key, std::chrono::steady_clock::time_point now, const std::string& line);

  core::Clocks clocks_;
  SupervisorHooks hooks_;
  DiagnosticSlots& slots_;
  std::map<std::uint32_t, std::unique_ptr<TrayChild>> running_;
  std::map<std::uint32_t, std::chrono::steady_clock::time_point> next_launch_;
  std::set<std::uint32_t> failed_;
};

// The thread body: finds ProgramData once (a failure is logged and ends it
// at once), then a status pass every 2 s until `stop`, then removes the
// status.
void run(const std::atomic<bool>& stop, std::filesystem::path admin_program, std::filesystem::path data_directory);
// The same with the caller's clocks and hooks (tests).
void run(const std::atomic<bool>& stop, const std::filesystem::path& data_directory, core::Clocks clocks,
         SupervisorHooks hooks);

}  // namespace ostrel::service::tray_runtime
