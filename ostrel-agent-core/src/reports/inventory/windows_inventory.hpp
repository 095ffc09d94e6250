// The Windows half of the host inventory: the three cached PowerShell
// reports (system report, licence snapshot, update scan), the BIOS labels,
// the processor-load meter and the host calls the collection makes.
//
// The process-wide report caches and the load meter are safe to use from any
// thread; the collection calls them from the agent loop's thread. Background
// refreshes run on detached threads named "ostrel-system-report".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/io_error.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_metrics.hpp"

namespace ostrel::core::inventory::windows_inventory {

// ---- Report records, each read from one script's JSON output -------------

struct WindowsReportMetadata {
  std::optional<std::string> cpu_name;
  std::string caption;
  std::string version;
  std::string architecture;
  std::optional<std::string> edition;
  std::optional<bool> reboot_required;
  friend bool operator==(const WindowsReportMetadata&, const WindowsReportMetadata&) = default;
};

struct WindowsLicenseSnapshot {
  std::string activation_state;
  std::optional<std::string> license_name;
  friend bool operator==(const WindowsLicenseSnapshot&, const WindowsLicenseSnapshot&) = default;
};

struct WindowsUpdateScan {
  std::uint32_t pending_count = 0;
  friend bool operator==(const WindowsUpdateScan&, const WindowsUpdateScan&) = default;
};

// Script output to record: white space at both ends is trimmed, then the
// rest must be one JSON object of the record (unknown keys ignored, repeated
// keys and missing or mistyped required keys refused). Nothing otherwise.
std::optional<WindowsReportMetadata> read_report_metadata(std::string_view output);
std::optional<WindowsLicenseSnapshot> read_license_snapshot(std::string_view output);
std::optional<WindowsUpdateScan> read_update_scan(std::string_view output);

// ---- Running a report script ----------------------------------------------

// Runs one fixed report script and gives its standard output when it exited
// with 0 within `timeout`; nothing on any failure.
using ScriptRunner = std::function<std::optional<std::string>(std::string_view script, std::chrono::milliseconds timeout)>;

// The real runner: the system's powershell.exe by its absolute path with
// "-NoLogo -NoProfile -NonInteractive -Command <script>" as a program_runner
// run (in a job, looked at every 100 ms, killed at the time-out), standard
// output read while it runs (64 KiB at most, more is a failure), standard
// error and input the null device.
std::optional<std::string> run_powershell_script(std::string_view script, std::chrono::milliseconds timeout);

// run_powershell_script and the record's reader together.
std::optional<WindowsReportMetadata> run_powershell_report_metadata(std::string_view script,
                                                                    std::chrono::milliseconds timeout);
std::optional<WindowsLicenseSnapshot> run_powershell_license_snapshot(std::string_view script,
                                                                      std::chrono::milliseconds timeout);
std::optional<WindowsUpdateScan> run_powershell_update_scan(std::string_view script,
                                                            std::chrono::milliseconds timeout);

// ---- Report caches ----------------------------------------------------------

inline constexpr std::chrono::seconds kFreshness{1800};
inline constexpr std::chrono::seconds kSystemReportTimeout{5};
inline constexpr std::chrono::seconds kBackgroundReportTimeout{30};
inline constexpr std::string_view kRefreshThreadName = "ostrel-system-report";

// A cached background record with the wall-clock time it was stored.
template <typename T>
struct StoredReport {
  std::uint64_t stored_at_ms = 0;
  T record;
  friend bool operator==(const StoredReport&, const StoredReport&) = default;
};

// What the collection asks of the reports, once each per collection.
class ReportSource {
 public:
  virtual ~ReportSource() = default;
  // May run the system report on the calling thread (at most 5 s).
  virtual std::optional<WindowsReportMetadata> system_report() = 0;
  // Never wait for PowerShell; may start a background refresh.
  virtual std::optional<StoredReport<WindowsLicenseSnapshot>> license_snapshot() = 0;
  virtual std::optional<StoredReport<WindowsUpdateScan>> update_scan() = 0;
};

// Starts `body` on a thread named "ostrel-system-report"; false when the
// thread cannot be started.
using ThreadStarter = std::function<bool(std::function<void()> body)>;

struct ReportCachesOptions {
  Clocks clocks = system_clocks();
  ScriptRunner runner = run_powershell_script;
  ThreadStarter start_thread;  // empty: a real named thread
};

// The three caches. One process-wide instance serves the service
// (process_report_caches()); tests make their own with fake clocks and
// runners. A refresh thread keeps what it needs alive on its own; the
// object joins its refresh threads when it goes or is told to.
class ReportCaches final : public ReportSource {
 public:
  explicit ReportCaches(ReportCachesOptions options = {});
  ~ReportCaches() override;
  ReportCaches(const ReportCaches&) = delete;
  ReportCaches& operator=(const ReportCaches&) = delete;

  // cached_synchronous_snapshot: fresh, stale or nothing; refreshes (on this
  // thread, holding the entry lock) at most once per 1800 s.
  std::optional<WindowsReportMetadata> system_report() override;
  // cached_background_snapshot of each background report: the value as it
  // was before this call; starts at most one refresh at a time and at most
  // one per 1800 s.
  std::optional<StoredReport<WindowsLicenseSnapshot>> license_snapshot() override;
  std::optional<StoredReport<WindowsUpdateScan>> update_scan() override;

  // Tests: waits until neither background report has a refresh in flight;
  // false when `timeout` passed first.
  bool wait_until_idle(std::chrono::milliseconds timeout);
  // Starts no refresh from here on and waits for those that run (each ends
  // within its script's time limit): what a process does before it exits.
  void join_refreshes();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  // The default starter's threads; the last member, so joined first.
  core::ThreadGroup refreshes_;
};

ReportCaches& process_report_caches();

// The system report from the process-wide caches.
std::optional<WindowsReportMetadata> cached_synchronous_snapshot();

// ---- BIOS labels --------------------------------------------------------------

// The REG_SZ value `value_name` under HKLM\HARDWARE\DESCRIPTION\System\BIOS,
// trimmed; nothing when absent, longer than 256 units, empty or holding a
// control character.
std::optional<std::string> system_bios_label(std::string_view value_name);

// ---- Processor load ---------------------------------------------------------------

// Load in percent between two GetSystemTimes samples (deltas clamped at 0);
// nothing when no processor time passed or the value is not finite.
std::optional<float> cpu_load_between(const platform::SystemTimes& previous, const platform::SystemTimes& current);

// Keeps the previous sample; each sample gives the load since the one before.
// One process-wide instance (process_cpu_load_meter()); thread-safe.
class CpuLoadMeter {
 public:
  // A failed reading (nullopt) gives nothing and leaves the stored sample;
  // the first sample gives nothing.
  std::optional<float> sample(const std::optional<platform::SystemTimes>& current);

 private:
  std::mutex mutex_;
  std::optional<platform::SystemTimes> previous_;
};

CpuLoadMeter& process_cpu_load_meter();

// ---- Host calls ---------------------------------------------------------------------

// The host calls of one collection, in the shapes of their Windows
// counterparts. system_host_calls() maps them to the host layer; tests
// override single calls.
class HostCalls {
 public:
  virtual ~HostCalls() = default;
  // GetComputerNameExW(ComputerNamePhysicalDnsHostname): a Win32 error code.
  virtual std::uint32_t computer_name(std::span<char16_t> buffer, std::uint32_t& size) const;
  virtual std::optional<platform::OsVersionNumbers> os_version() const;  // RtlGetVersion
  virtual std::uint32_t active_processor_count() const;                 // 0: failure
  virtual std::optional<platform::MemoryStatus> memory_status() const;    // GlobalMemoryStatusEx
  virtual std::uint32_t logical_drives() const;
  virtual platform::drives::DriveType drive_type(std::string_view root_path) const;
  virtual std::optional<platform::drives::DiskSpace> disk_free_space(std::string_view root_path) const;
  virtual std::optional<platform::SystemTimes> system_times() const;
  virtual std::uint32_t active_console_session_id() const;
  // WTSQuerySessionInformationW(WTSUserName): the returned buffer's bytes.
  virtual std::optional<std::vector<std::uint8_t>> session_user_name(std::uint32_t session_id) const;
  // WTSQuerySessionInformationW of any class: the returned buffer's bytes.
  virtual std::optional<std::vector<std::uint8_t>> session_information(std::uint32_t session_id,
                                                                       platform::sessions::InfoClass info) const;
  virtual std::optional<std::string> bios_label(std::string_view value_name) const;
};

const HostCalls& system_host_calls();

}  // namespace ostrel::core::inventory::windows_inventory
