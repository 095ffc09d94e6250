// The host-independent part of service control: the system's texts, the
// stop that waits for Stopped, and the service's environment from its
// registry entry.
#include <algorithm>
#include <thread>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/utf16.hpp"
#include "service_control_shared.hpp"

namespace ostrel::platform::service_control {

std::u16string registry_key_path(std::string_view name) {
  return u"SYSTEM\\CurrentControlSet\\Services\\" + utf16::from_utf8_lossy(name);
}

ScmError from_registry(registry::RegError error) {
  return ScmError{registry::code(error), std::string(registry::message(error))};
}

std::string_view system_message(std::uint32_t code) {
  switch (code) {
    case kNoError: return "The operation completed successfully.";
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    case kErrorInvalidData: return "The data is invalid.";
    case kErrorInvalidParameter: return "The parameter is incorrect.";
    case kErrorCallNotImplemented: return "This function is not supported on this system.";
    case kErrorInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrorBadExeFormat: return "%1 is not a valid Win32 application.";
    case kErrorInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrorServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrorServiceDatabaseLocked: return "The service database is locked.";
    case kErrorServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrorServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case kErrorServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrorServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrorServiceNotActive: return "The service has not been started.";
    case kErrorFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrorProcessAborted: return "The process terminated unexpectedly.";
    case kErrorServiceExists: return "The specified service already exists.";
    case kErrorServiceNotInExe:
      return "The executable program that this service is configured to run in does not implement "
             "the service.";
    case kErrorIoDevice: return "The request could not be performed because of an I/O device error.";
    default: return "";
  }
}

ScmError ScmError::of(std::uint32_t code) {
  std::string_view text = system_message(code);
  if (text.empty()) return ScmError{code, "Unknown error " + std::to_string(code) + "."};
  return ScmError{code, std::string(text)};
}

Result<ServiceStatusProcess, ScmError> stop_service(std::string_view service_name,
                                                    std::chrono::milliseconds timeout,
                                                    std::chrono::milliseconds poll) {
  auto sent = control_service(service_name, kServiceControlStop);
  if (!sent) return sent;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto status = query_service_status(service_name);
    if (!status) return status;
    if (status->status.current_state == kServiceStopped) return status;
    if (std::chrono::steady_clock::now() >= deadline) return fail(ScmError::of(kErrorServiceRequestTimeout));
    std::this_thread::sleep_for(poll);
  }
}

std::vector<std::string> merge_service_environment(std::vector<std::string> system,
                                                   std::span<const std::uint8_t> multi_sz) {
  auto name_of = [](const std::string& entry) {
    const std::size_t eq = entry.find('=', 1);
    return ascii_lowercase(std::string_view(entry).substr(0, eq == std::string::npos ? entry.size() : eq));
  };
  const std::u16string units = utf16::units_from_le_bytes(multi_sz);
  std::size_t start = 0;
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) end = units.size();
    if (end == start) break;  // the empty string ends the list
    std::string entry = utf16::to_utf8_lossy(std::u16string_view(units).substr(start, end - start));
    start = end + 1;
    if (entry.size() < 2 || entry.find('=', 1) == std::string::npos) continue;
    const std::string name = name_of(entry);
    auto same = std::find_if(system.begin(), system.end(),
                             [&](const std::string& existing) { return name_of(existing) == name; });
    if (same != system.end()) *same = std::move(entry);
    else system.push_back(std::move(entry));
  }
  return system;
}

Result<std::vector<std::string>, ScmError> service_environment(std::string_view name) {
  std::vector<std::string> system = system_environment();
  auto key = registry::open_key(registry::local_machine(), registry_key_path(name), 0,
                                registry::kKeyQueryValue);
  if (!key) {
    if (key.error() == registry::RegError::kFileNotFound) return system;
    return fail(from_registry(key.error()));
  }
  auto value = registry::read_value(*key, u"Environment");
  if (!value) {
    if (value.error() == registry::RegError::kFileNotFound) return system;
    return fail(from_registry(value.error()));
  }
  if (value->type != registry::kRegMultiSz) return system;
  return merge_service_environment(std::move(system), value->data);
}

}  // namespace ostrel::platform::service_control
