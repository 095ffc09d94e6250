// Service control on Win32: the service control manager's own calls.
#include "ostrel/platform/service_control.hpp"

#include <windows.h>

#include <shellapi.h>
#include <userenv.h>

#include <map>
#include <mutex>

#include "ostrel/platform/environment.hpp"
#include "win32.hpp"

namespace ostrel::platform::service_control {

struct StatusHandleAccess {
  static StatusHandle make(std::string name) {
    StatusHandle handle;
    handle.service_name_ = std::move(name);
    return handle;
  }
};

namespace {

// A service manager or service handle, closed with CloseServiceHandle.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    if (this != &other) {
      if (handle_ != nullptr) ::CloseServiceHandle(handle_);
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_ = nullptr;
};

ScmError last_scm_error() { return ScmError::of(::GetLastError()); }

Result<ScHandle, ScmError> open_manager(DWORD access) {
  ScHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return fail(last_scm_error());
  return manager;
}

// One connection to the manager for the whole process, opened with what
// this account may have: Wine's manager finds a service only through the
// connection that created it, and a connection per call costs a round trip.
Result<SC_HANDLE, ScmError> shared_manager() {
  struct Shared {
    SC_HANDLE handle = nullptr;
    DWORD error = 0;
  };
  static const Shared shared = [] {
    Shared s;
    s.handle = ::OpenSCManagerW(nullptr, nullptr,
                                SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_ENUMERATE_SERVICE);
    if (s.handle == nullptr) s.handle = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE);
    if (s.handle == nullptr) s.error = ::GetLastError();
    return s;
  }();
  if (shared.handle == nullptr) return fail(ScmError::of(shared.error));
  return shared.handle;
}

Result<ScHandle, ScmError> open_service(std::string_view name, DWORD access) {
  auto manager = shared_manager();
  if (!manager) return fail(std::move(manager).error());
  ScHandle service(::OpenServiceW(*manager, win32::wide(name).c_str(), access));
  if (!service) return fail(last_scm_error());
  return service;
}

// The ImagePath command line: the program quoted, then the arguments.
std::wstring image_path(std::string_view binary, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + win32::wide(binary) + L"\"";
  for (const auto& a : arguments) win32::append_argument(line, win32::wide(a));
  return line;
}

void split_image_path(std::wstring_view line, ServiceConfig& config) {
  int count = 0;
  const std::wstring text(line);
  wchar_t** argv = ::CommandLineToArgvW(text.c_str(), &count);
  if (argv == nullptr) {
    config.binary_path = win32::narrow(line);
    return;
  }
  for (int i = 0; i < count; ++i) {
    if (i == 0) {
      config.binary_path = win32::narrow(argv[i]);
    } else {
      config.arguments.push_back(win32::narrow(argv[i]));
    }
  }
  ::LocalFree(argv);
}

Status<ScmError> set_delayed(SC_HANDLE service, bool delayed) {
  SERVICE_DELAYED_AUTO_START_INFO info{delayed ? TRUE : FALSE};
  if (!::ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) return fail(last_scm_error());
  return {};
}

ServiceStatusProcess from_native(const SERVICE_STATUS_PROCESS& s) {
  return ServiceStatusProcess{ServiceStatus{s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted,
                                            s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint,
                                            s.dwWaitHint},
                              s.dwProcessId};
}

Result<ServiceStatusProcess, ScmError> status_of(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
    return fail(last_scm_error());
  }
  return from_native(status);
}

// The one service this process's dispatcher runs.
struct Dispatcher {
  std::mutex mu;
  std::wstring name;
  ServiceMain main;
  std::map<std::string, SERVICE_STATUS_HANDLE> status_handles;
  std::map<std::string, ControlHandler> handlers;
};
Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void WINAPI service_main_entry(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(win32::narrow(argv[i]));
  ServiceMain main;
  {
    std::lock_guard lock(dispatcher().mu);
    main = dispatcher().main;
  }
  if (main) main(arguments);
}

DWORD WINAPI control_entry(DWORD control, DWORD, void*, void* context) {
  const std::string name(static_cast<const char*>(context));
  ControlHandler handler;
  {
    std::lock_guard lock(dispatcher().mu);
    auto it = dispatcher().handlers.find(name);
    if (it != dispatcher().handlers.end()) handler = it->second;
  }
  return handler ? handler(control) : static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED);
}

class ScmManager final : public ServiceManager {
 public:
  explicit ScmManager(ScHandle manager) : manager_(std::move(manager)) {}
  EnumServicesAnswer enumerate(std::uint32_t service_type, std::uint32_t service_state, std::span<std::uint8_t> buffer,
                               std::uint32_t& resume_handle) override {
    EnumServicesAnswer answer;
    DWORD needed = 0;
    DWORD returned = 0;
    DWORD resume = resume_handle;
    answer.succeeded = ::EnumServicesStatusExW(manager_.get(), SC_ENUM_PROCESS_INFO, service_type, service_state,
                                               buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &returned,
                                               &resume, nullptr) != FALSE;
    if (!answer.succeeded) answer.error = ::GetLastError();
    answer.bytes_needed = needed;
    answer.services_returned = returned;
    resume_handle = resume;
    return answer;
  }

 private:
  ScHandle manager_;
};

}  // namespace

Status<ScmError> run_service_dispatcher(std::string_view service_name, ServiceMain service_main) {
  std::wstring name = win32::wide(service_name);
  {
    std::lock_guard lock(dispatcher().mu);
    if (dispatcher().main) return fail(ScmError::of(kErrorServiceAlreadyRunning));
    dispatcher().name = name;
    dispatcher().main = std::move(service_main);
  }
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main_entry}, {nullptr, nullptr}};
  const BOOL ran = ::StartServiceCtrlDispatcherW(table);
  const DWORD error = ::GetLastError();
  {
    std::lock_guard lock(dispatcher().mu);
    dispatcher().main = nullptr;
  }
  if (!ran) return fail(ScmError::of(error));
  return {};
}

Result<StatusHandle, ScmError> register_control_handler(std::string_view service_name, ControlHandler handler) {
  std::string name(service_name);
  const char* context = nullptr;
  {
    std::lock_guard lock(dispatcher().mu);
    dispatcher().handlers[name] = std::move(handler);
    // The map's key lives as long as the process: the handler's context.
    context = dispatcher().handlers.find(name)->first.c_str();
  }
  SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(win32::wide(service_name).c_str(), control_entry,
                                                                 const_cast<char*>(context));
  if (status == nullptr) return fail(last_scm_error());
  std::lock_guard lock(dispatcher().mu);
  dispatcher().status_handles[name] = status;
  return StatusHandleAccess::make(std::move(name));
}

Status<ScmError> set_service_status(const StatusHandle& handle, const ServiceStatus& status) {
  SERVICE_STATUS_HANDLE native = nullptr;
  {
    std::lock_guard lock(dispatcher().mu);
    auto it = dispatcher().status_handles.find(handle.service_name());
    if (it == dispatcher().status_handles.end()) return fail(ScmError::of(kErrorInvalidHandle));
    native = it->second;
  }
  SERVICE_STATUS s{status.service_type,     status.current_state, status.controls_accepted,
                   status.win32_exit_code,  status.service_specific_exit_code,
                   status.check_point,      status.wait_hint};
  if (!::SetServiceStatus(native, &s)) return fail(last_scm_error());
  return {};
}

Status<ScmError> create_service(const ServiceConfig& config) {
  auto manager = shared_manager();
  if (!manager) return fail(std::move(manager).error());
  const std::wstring path = image_path(config.binary_path, config.arguments);
  ScHandle service(::CreateServiceW(*manager, win32::wide(config.service_name).c_str(),
                                    win32::wide(config.display_name).c_str(), SERVICE_ALL_ACCESS, config.service_type,
                                    config.start_type, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  if (!service) return fail(last_scm_error());
  if (config.delayed_auto_start) return set_delayed(service.get(), true);
  return {};
}

Status<ScmError> delete_service(std::string_view service_name) {
  auto service = open_service(service_name, DELETE);
  if (!service) return fail(std::move(service).error());
  if (!::DeleteService(service->get())) return fail(last_scm_error());
  return {};
}

Status<ScmError> change_service_config(std::string_view service_name, const ServiceConfigChange& change) {
  auto service = open_service(service_name, SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG);
  if (!service) return fail(std::move(service).error());
  std::wstring path;
  if (change.binary_path || change.arguments) {
    auto current = query_service_config(service_name);
    if (!current) return fail(std::move(current).error());
    path = image_path(change.binary_path.value_or(current->binary_path), change.arguments.value_or(current->arguments));
  }
  const std::wstring display = change.display_name ? win32::wide(*change.display_name) : std::wstring();
  if (!::ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, change.start_type.value_or(SERVICE_NO_CHANGE),
                              SERVICE_NO_CHANGE, path.empty() ? nullptr : path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, change.display_name ? display.c_str() : nullptr)) {
    return fail(last_scm_error());
  }
  if (change.delayed_auto_start) return set_delayed(service->get(), *change.delayed_auto_start);
  return {};
}

Result<ServiceConfig, ScmError> query_service_config(std::string_view service_name) {
  auto service = open_service(service_name, SERVICE_QUERY_CONFIG);
  if (!service) return fail(std::move(service).error());
  DWORD needed = 0;
  ::QueryServiceConfigW(service->get(), nullptr, 0, &needed);
  std::vector<std::uint8_t> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
  auto* native = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service->get(), native, static_cast<DWORD>(buffer.size()), &needed)) {
    return fail(last_scm_error());
  }
  ServiceConfig config;
  config.service_name = std::string(service_name);
  config.display_name = native->lpDisplayName != nullptr ? win32::narrow(native->lpDisplayName) : std::string();
  config.service_type = native->dwServiceType;
  config.start_type = native->dwStartType;
  if (native->lpBinaryPathName != nullptr) split_image_path(native->lpBinaryPathName, config);
  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  if (::QueryServiceConfig2W(service->get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                             sizeof delayed, &needed)) {
    config.delayed_auto_start = delayed.fDelayedAutostart != FALSE;
  }
  return config;
}

Result<ServiceStatusProcess, ScmError> query_service_status(std::string_view service_name) {
  auto service = open_service(service_name, SERVICE_QUERY_STATUS);
  if (!service) return fail(std::move(service).error());
  return status_of(service->get());
}

Result<std::vector<ServiceEntry>, ScmError> enum_services() {
  auto manager = shared_manager();
  if (!manager) return fail(std::move(manager).error());
  std::vector<ServiceEntry> entries;
  std::vector<std::uint8_t> buffer(64 * 1024);
  DWORD resume = 0;
  for (;;) {
    DWORD needed = 0;
    DWORD returned = 0;
    const BOOL done = ::EnumServicesStatusExW(*manager, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
                                              buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &returned,
                                              &resume, nullptr);
    const DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
    if (!done && error != ERROR_MORE_DATA) return fail(ScmError::of(error));
    const auto* records = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < returned; ++i) {
      entries.push_back(ServiceEntry{win32::narrow(records[i].lpServiceName), win32::narrow(records[i].lpDisplayName),
                                     from_native(records[i].ServiceStatusProcess)});
    }
    if (done) return entries;
    if (returned == 0) buffer.resize(std::max<std::size_t>(needed, buffer.size() * 2));
  }
}

Result<std::unique_ptr<ServiceManager>, ScmError> open_service_manager(std::uint32_t access) {
  auto manager = open_manager(access);
  if (!manager) return fail(std::move(manager).error());
  return std::unique_ptr<ServiceManager>(std::make_unique<ScmManager>(std::move(manager).value()));
}

// The switches shape the stand-in's answers; the manager answers for itself.
void set_enumeration_switches(const EnumerationSwitches&) {}

Status<ScmError> start_service(std::string_view service_name) {
  auto service = open_service(service_name, SERVICE_START);
  if (!service) return fail(std::move(service).error());
  if (!::StartServiceW(service->get(), 0, nullptr)) return fail(last_scm_error());
  return {};
}

Result<ServiceStatusProcess, ScmError> control_service(std::string_view service_name, std::uint32_t control) {
  DWORD access = SERVICE_QUERY_STATUS;
  switch (control) {
    case kServiceControlStop: access |= SERVICE_STOP; break;
    case kServiceControlPause: case kServiceControlContinue: case kServiceControlParamChange:
      access |= SERVICE_PAUSE_CONTINUE; break;
    case kServiceControlInterrogate: access |= SERVICE_INTERROGATE; break;
    default: access |= SERVICE_USER_DEFINED_CONTROL; break;
  }
  auto service = open_service(service_name, access);
  if (!service) return fail(std::move(service).error());
  SERVICE_STATUS status{};
  if (!::ControlService(service->get(), control, &status)) return fail(last_scm_error());
  return status_of(service->get());
}

std::vector<std::string> system_environment() {
  // The machine's variables, as the service control manager gives a service.
  void* block = nullptr;
  std::vector<std::string> entries;
  if (!::CreateEnvironmentBlock(&block, nullptr, FALSE) || block == nullptr) return environment_entries();
  for (const wchar_t* p = static_cast<const wchar_t*>(block); *p != L'\0';) {
    const std::wstring_view entry(p);
    entries.push_back(win32::narrow(entry));
    p += entry.size() + 1;
  }
  ::DestroyEnvironmentBlock(block);
  return entries;
}

}  // namespace ostrel::platform::service_control
