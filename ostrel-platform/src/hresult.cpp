#include "ostrel/platform/hresult.hpp"

#include <cstdio>

namespace ostrel::platform {

std::optional<std::string> hresult_system_message(HResult hr) {
  switch (hr) {
    case hresult::kOk: return "The operation completed successfully.";
    case hresult::kNoInterface: return "The object does not support the requested interface.";
    case hresult::kFail: return "The operation failed for an unspecified reason.";
    case hresult::kAccessDenied: return "Access is denied.";
    case hresult::kOutOfMemory: return "There is not enough memory to complete the operation.";
    case hresult::kInvalidArg: return "One or more arguments are not valid.";
    case hresult::kCoNotInitialized: return "CoInitialize has not been called.";
    case hresult::kRpcChangedMode: return "Cannot change thread mode after it is set.";
    case hresult::kClassNotRegistered: return "Class not registered";
    case hresult::kDxgiInvalidCall: return "The graphics call is not valid in the current state.";
    case hresult::kDxgiNotFound: return "The requested graphics object was not found.";
    case hresult::kDxgiMoreData: return "The buffer supplied is too small for the requested data.";
    case hresult::kDxgiUnsupported: return "The device or driver does not support the requested functionality.";
    case hresult::kDxgiDeviceRemoved: return "The graphics device was removed.";
    case hresult::kDxgiWasStillDrawing: return "The graphics device is still busy with the resource.";
    case hresult::kDxgiAccessLost: return "Access to the desktop duplication interface was lost.";
    case hresult::kDxgiWaitTimeout: return "The wait for a new desktop frame timed out.";
    default: return std::nullopt;
  }
}

std::string hresult_hex(HResult hr) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(hr)));
  return buffer;
}

std::string windows_error_text(HResult hr) {
  auto text = hresult_system_message(hr);
  if (!text) return hresult_hex(hr);
  return *text + " (" + hresult_hex(hr) + ")";
}

}  // namespace ostrel::platform
