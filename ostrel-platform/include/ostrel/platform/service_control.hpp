// The Service Control Manager (StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW, SetServiceStatus on the service side;
// CreateServiceW, QueryServiceStatusEx, StartServiceW, ControlService,
// ChangeServiceConfigW, EnumServicesStatusExW on the manager side).
//
// Every function may be called from any thread of any process that shares the
// host root.
//
// Stand-in model on this host:
// - The service table is a folder, host_root()/services/. Each service is one
//   text file "<name in ASCII lower case>.svc" holding its configuration and
//   its last reported status. Every change rewrites the file through a
//   temporary file, fsync and rename, under flock of "services/.lock", so a
//   reader in another process never sees a partial entry. Service names
//   compare case-insensitively (ASCII) and keep the case they were created
//   with; being file names here, they are at most 240 bytes and hold no
//   control characters, "/" or "\" and are not "." or "..".
// - The dispatcher runs the service main on the calling thread. SIGTERM and
//   SIGINT reach the registered handler as Stop, on the dispatcher's control
//   thread; other controls come through the socket "services/<lower>.control"
//   that the dispatcher listens on.
// - `start_service` forks and executes the configured binary with its
//   arguments, in a new session, standard input from /dev/null and both
//   output streams appended to "services/<lower>.output". It records the pid
//   and Start Pending; the service itself reports Running.
// - A service whose recorded process has gone (or whose pid now names another
//   process) without reporting Stopped reads as Stopped with Win32 exit code
//   1067, as the real manager reports a crashed service.
// - `delete_service` removes the entry at once (there is no marked-for-delete
//   state); a service still running then fails its next status report.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/result.hpp"

namespace ostrel::platform::service_control {

// Win32 error codes the manager answers with.
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorBadExeFormat = 193;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr std::uint32_t kErrorServiceDatabaseLocked = 1055;
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorServiceNotInExe = 1083;
// The table could not be read or written; the text names the cause.
inline constexpr std::uint32_t kErrorIoDevice = 1117;

// The system's fixed text for a code ("" for codes not listed above).
std::string_view system_message(std::uint32_t code);

struct ScmError {
  std::uint32_t code = 0;
  std::string text;

  const std::string& message() const { return text; }
  // An error with the system's text for `code`.
  static ScmError of(std::uint32_t code);
};

// Service types.
inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;

// Current states.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

// Control codes.
inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlPause = 2;
inline constexpr std::uint32_t kServiceControlContinue = 3;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;
inline constexpr std::uint32_t kServiceControlParamChange = 6;
inline constexpr std::uint32_t kServiceControlPreshutdown = 0xF;
// 128..255 are the service's own controls.

// Accepted-control bits.
inline constexpr std::uint32_t kServiceAcceptStop = 0x1;
inline constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
inline constexpr std::uint32_t kServiceAcceptShutdown = 0x4;
inline constexpr std::uint32_t kServiceAcceptParamChange = 0x8;
inline constexpr std::uint32_t kServiceAcceptPreshutdown = 0x100;

// Start types.
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;

// SERVICE_STATUS.
struct ServiceStatus {
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t current_state = kServiceStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// SERVICE_STATUS_PROCESS: the status and the service's process id (0 while stopped).
struct ServiceStatusProcess {
  ServiceStatus status;
  std::uint32_t process_id = 0;
};

// ---------------------------------------------------------------- service side

// Called by the dispatcher with the start arguments; the first is the
// service name.
using ServiceMain = std::function<void(const std::vector<std::string>& arguments)>;

// HandlerEx reduced to the control code: returns kNoError, or
// kErrorCallNotImplemented for a control the service does not handle. Runs on
// the dispatcher's control thread, one control at a time; not called once the
// service has reported Stopped (a call already running then still finishes).
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// SERVICE_STATUS_HANDLE: names the registered service; never closed.
class StatusHandle {
 public:
  StatusHandle() = default;
  bool valid() const { return !service_name_.empty(); }
  const std::string& service_name() const { return service_name_; }

 private:
  friend struct StatusHandleAccess;
  std::string service_name_;
};

// StartServiceCtrlDispatcherW for one service, called from the process's main
// thread: runs `service_main` on the calling thread and returns once it has
// returned. The service must be in the table (kErrorServiceDoesNotExist), no
// other dispatcher may be running in the process (kErrorServiceAlreadyRunning),
// and no other live process may hold the service (kErrorServiceAlreadyRunning).
// The entry is marked Start Pending with this process's id until the service
// reports. SIGTERM and SIGINT are taken over while it runs; one that arrives
// before a handler is registered is delivered at registration.
Status<ScmError> run_service_dispatcher(std::string_view service_name, ServiceMain service_main);

// RegisterServiceCtrlHandlerExW: only inside a running dispatcher
// (kErrorFailedServiceControllerConnect) and for its service
// (kErrorServiceNotInExe). A later registration replaces the handler.
Result<StatusHandle, ScmError> register_control_handler(std::string_view service_name,
                                                       ControlHandler handler);

// SetServiceStatus: writes the status and this process's id into the table.
// A state outside 1..7 gives kErrorInvalidData, an invalid handle
// kErrorInvalidHandle, a deleted entry kErrorServiceDoesNotExist.
Status<ScmError> set_service_status(const StatusHandle& handle, const ServiceStatus& status);

// ---------------------------------------------------------------- manager side

// Configuration of one entry (QUERY_SERVICE_CONFIGW with the delayed
// auto-start flag). `binary_path` is an absolute program path and
// `arguments` follow it; no command-line string is parsed here.
struct ServiceConfig {
  std::string service_name;
  std::string display_name;
  std::string binary_path;
  std::vector<std::string> arguments;
  std::uint32_t service_type = kServiceWin32OwnProcess;
  std::uint32_t start_type = kServiceDemandStart;
  bool delayed_auto_start = false;
};

// CreateServiceW. Also creates the key HKLM\SYSTEM\CurrentControlSet\Services\<name>
// that holds the service's registry values (its "Environment" among them).
// Errors: kErrorInvalidName, kErrorServiceExists, kErrorInvalidParameter
// (empty or relative binary path, unknown start type).
Status<ScmError> create_service(const ServiceConfig& config);

// DeleteService: removes the entry and, when it has no subkeys, its registry key.
Status<ScmError> delete_service(std::string_view service_name);

// ChangeServiceConfigW plus the delayed auto-start flag; fields left empty keep
// their values.
struct ServiceConfigChange {
  std::optional<std::uint32_t> start_type;
  std::optional<bool> delayed_auto_start;
  std::optional<std::string> display_name;
  std::optional<std::string> binary_path;
  std::optional<std::vector<std::string>> arguments;
};
Status<ScmError> change_service_config(std::string_view service_name,
                                       const ServiceConfigChange& change);

Result<ServiceConfig, ScmError> query_service_config(std::string_view service_name);

// QueryServiceStatusEx.
Result<ServiceStatusProcess, ScmError> query_service_status(std::string_view service_name);

// EnumServicesStatusExW over the whole table, ordered by name (case-insensitive).
struct ServiceEntry {
  std::string service_name;
  std::string display_name;
  ServiceStatusProcess status;
};
Result<std::vector<ServiceEntry>, ScmError> enum_services();

// ---------------------------------------------------------------- enumeration

// OpenSCManagerW access rights.
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kScManagerEnumerateService = 0x0004;
// EnumServicesStatusExW filters: SERVICE_TYPE_ALL and the state masks.
inline constexpr std::uint32_t kServiceTypeAll = 0x13F;
inline constexpr std::uint32_t kServiceActive = 0x1;
inline constexpr std::uint32_t kServiceInactive = 0x2;
inline constexpr std::uint32_t kServiceStateAll = 0x3;
inline constexpr std::uint32_t kErrorMoreData = 234;

// One ENUM_SERVICE_STATUS_PROCESSW record of the 64-bit platform as it lies
// in the caller's buffer: the addresses of the NUL-terminated UTF-16 service
// name and display name (both stored further on in the same buffer), then
// SERVICE_STATUS_PROCESS as nine 32-bit fields (type, current state,
// controls accepted, Win32 exit code, service exit code, check point, wait
// hint, process id, flags), padded to 8 bytes. Native byte order.
inline constexpr std::size_t kEnumServiceRecordBytes = 56;
inline constexpr std::size_t kEnumServiceNameOffset = 0;
inline constexpr std::size_t kEnumServiceDisplayNameOffset = 8;
inline constexpr std::size_t kEnumServiceStatusOffset = 16;

// What one EnumServicesStatusExW call reports.
struct EnumServicesAnswer {
  bool succeeded = false;              // the call returned TRUE: no entries follow
  std::uint32_t error = 0;             // GetLastError when it did not
  std::uint32_t bytes_needed = 0;      // with kErrorMoreData: what the remaining entries need
  std::uint32_t services_returned = 0;
};

// An open SC_HANDLE of the manager (OpenSCManagerW), closed when destroyed.
// One thread at a time.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // EnumServicesStatusExW with SC_ENUM_PROCESS_INFO and no group name into
  // `buffer`: records from its start, their names after them. With more
  // entries than fit, the call fails with kErrorMoreData, returns the
  // records that fitted (possibly none) and the bytes the rest would need.
  // `resume_handle` is 0 for the first call and then what the previous call
  // left there; a call that returned the last entries sets it to 0.
  virtual EnumServicesAnswer enumerate(std::uint32_t service_type, std::uint32_t service_state,
                                       std::span<std::uint8_t> buffer, std::uint32_t& resume_handle) = 0;
};

// OpenSCManagerW for the local machine's active database.
Result<std::unique_ptr<ServiceManager>, ScmError> open_service_manager(std::uint32_t access);

// Tests only (nothing of the kind exists on Windows): ways in which the
// enumeration misbehaves, so that a caller's defences can be seen to work.
struct EnumerationSwitches {
  // At most this many records per call, however large the buffer.
  std::optional<std::uint32_t> entries_per_call;
  // A call that leaves entries for later hands back the resume handle it
  // was given.
  bool resume_stalls = false;
  // A call whose buffer is smaller than `satisfied_by` bytes fails with
  // kErrorMoreData, no records and `bytes_needed`.
  struct Demand {
    std::uint32_t bytes_needed = 0;
    std::uint32_t satisfied_by = 0;
  };
  std::optional<Demand> demand;
};
// For the service table of this host, in this process, from the next call on.
void set_enumeration_switches(const EnumerationSwitches& switches);

// An in-memory manager for tests: `entries` in order, laid out exactly like
// the service table's answer, under `switches`. Counts its calls.
class FakeServiceManager final : public ServiceManager {
 public:
  std::vector<ServiceEntry> entries;
  EnumerationSwitches switches;
  std::vector<std::size_t> buffer_sizes;      // of every call, in order
  std::vector<std::uint32_t> resume_handles;  // as every call was given it

  EnumServicesAnswer enumerate(std::uint32_t service_type, std::uint32_t service_state,
                               std::span<std::uint8_t> buffer, std::uint32_t& resume_handle) override;
};

// StartServiceW: starts the configured binary as a child of the caller with
// the service environment (below) and returns once it executes; the entry
// reads Start Pending until the service reports. Errors:
// kErrorServiceDoesNotExist, kErrorServiceDisabled,
// kErrorServiceAlreadyRunning (not stopped), kErrorFileNotFound /
// kErrorAccessDenied / kErrorBadExeFormat when the program cannot be
// executed (the entry stays Stopped), a registry error code when the
// "Environment" value cannot be read.
Status<ScmError> start_service(std::string_view service_name);

// ControlService. Stop is sent as SIGTERM to the service's process and
// returns at once; every other control goes through the dispatcher's control
// socket and fails with the handler's return value when that is not 0.
// Returns the status after the control. Refused like the real manager:
// kErrorServiceNotActive (stopped), kErrorServiceCannotAcceptCtrl (start
// pending, stop pending, or no control channel), kErrorInvalidServiceControl
// (a Stop, Pause, Continue or parameter change the service does not accept),
// kErrorInvalidParameter (Shutdown and other codes only the system sends).
Result<ServiceStatusProcess, ScmError> control_service(std::string_view service_name,
                                                      std::uint32_t control);

// Sends Stop and waits until the service reads Stopped, polling every
// `poll` (first poll at once); kErrorServiceRequestTimeout after `timeout`.
Result<ServiceStatusProcess, ScmError> stop_service(
    std::string_view service_name, std::chrono::milliseconds timeout,
    std::chrono::milliseconds poll = std::chrono::milliseconds(20));

// ---------------------------------------------------------------- environment

// The system environment a service starts with on this host: PATH (the
// caller's, else the standard directories), "ProgramData" and
// "ALLUSERSPROFILE" (program_data_directory() as a drive path,
// "C:\ProgramData"), "SystemRoot" (windows_directory() as a drive path,
// "C:\Windows"), "COMPUTERNAME",
// "OSTREL_HOST_ROOT" (host_root()), and the caller's TMPDIR and sanitizer
// options when set. Nothing else of the caller's environment passes.
std::vector<std::string> system_environment();

// The environment block of a service: `system` (NAME=value entries) merged
// with the NAME=value strings of a REG_MULTI_SZ "Environment" value given as
// raw bytes. Names compare case-insensitively (ASCII); a registry entry
// replaces a system entry of the same name in place, new names follow in
// their order, a later duplicate wins. The list ends at the first empty
// string or the end of the bytes (an odd final byte is ignored); entries with
// no "=" after their first character are skipped; text is converted from
// UTF-16LE with unpaired surrogates replaced.
std::vector<std::string> merge_service_environment(std::vector<std::string> system,
                                                   std::span<const std::uint8_t> multi_sz);

// What a service named `name` starts with: system_environment() merged with
// its key's "Environment" value. No key, no value or a value of another type
// gives the system environment alone; any other registry failure (a damaged
// or unreadable hive) is the error, with the registry's code and text.
[[nodiscard]] Result<std::vector<std::string>, ScmError> service_environment(std::string_view name);

}  // namespace ostrel::platform::service_control
