#include <windows.h>
// After windows.h:
#include <winevt.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "ostrel/platform/windows_event_log.hpp"
#include "win32.hpp"

namespace ostrel::platform::windows_event_log {

struct EvtObject {
  explicit EvtObject(EVT_HANDLE h, bool result_set) : handle(h), is_result_set(result_set) {}
  ~EvtObject() { ::EvtClose(handle); }
  EvtObject(const EvtObject&) = delete;
  EvtObject& operator=(const EvtObject&) = delete;

  EVT_HANDLE handle;
  bool is_result_set;
  // Result set: how many events were handed out, for the timeout switch.
  std::uint32_t next = 0;
  std::optional<std::uint32_t> timeout_at;
};

namespace {

std::mutex switches_mutex;
std::map<std::string, ChannelSwitches, std::less<>> channel_switches;

std::uint32_t last_error_or(std::uint32_t otherwise) {
  const DWORD error = ::GetLastError();
  return error == 0 ? otherwise : static_cast<std::uint32_t>(error);
}

}  // namespace

Result<EvtHandle, std::uint32_t> evt_query(std::string_view channel, std::string_view query, std::uint32_t flags) {
  // Only channel paths: a log file path would read any file the caller names.
  if ((flags & kEvtQueryChannelPath) == 0 || (flags & EvtQueryFilePath) != 0) return fail(kErrorInvalidParameter);
  ChannelSwitches switches;
  {
    std::lock_guard lock(switches_mutex);
    if (auto it = channel_switches.find(channel); it != channel_switches.end()) switches = it->second;
  }
  const std::wstring path = win32::wide(channel);
  const std::wstring text = win32::wide(query);
  EVT_HANDLE handle = ::EvtQuery(nullptr, path.c_str(), text.c_str(), flags);
  if (handle == nullptr) return fail(last_error_or(kErrorEvtInvalidQuery));
  auto object = std::make_shared<EvtObject>(handle, true);
  if (switches.stale_query) return fail(kErrorEvtQueryResultStale);
  object->timeout_at = switches.timeout_at;
  return EvtHandle(std::move(object));
}

Result<EvtHandle, std::uint32_t> evt_next(const EvtHandle& results, std::chrono::milliseconds timeout) {
  EvtObject* set = results.get();
  if (set == nullptr || !set->is_result_set) return fail(kErrorInvalidHandle);
  if (set->timeout_at && *set->timeout_at == set->next) {
    set->timeout_at.reset();
    return fail(kErrorTimeout);
  }
  const auto bounded = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
  EVT_HANDLE event = nullptr;
  DWORD returned = 0;
  if (!::EvtNext(set->handle, 1, &event, static_cast<DWORD>(bounded), 0, &returned)) {
    return fail(last_error_or(kErrorNoMoreItems));
  }
  if (returned != 1 || event == nullptr) {
    if (event != nullptr) ::EvtClose(event);
    return fail(kErrorNoMoreItems);
  }
  ++set->next;
  return EvtHandle(std::make_shared<EvtObject>(event, false));
}

std::uint32_t evt_render(const EvtHandle& event, std::uint32_t flags, std::span<std::uint8_t> buffer,
                         std::uint32_t& buffer_used) {
  EvtObject* e = event.get();
  if (e == nullptr || e->is_result_set) return kErrorInvalidHandle;
  if (flags != kEvtRenderEventXml) return kErrorInvalidParameter;
  DWORD used = 0, properties = 0;
  const BOOL rendered = ::EvtRender(nullptr, e->handle, EvtRenderEventXml, static_cast<DWORD>(buffer.size()),
                                    buffer.empty() ? nullptr : buffer.data(), &used, &properties);
  buffer_used = used;
  if (!rendered) return last_error_or(kErrorInsufficientBuffer);
  return 0;
}

bool report_event(std::string_view source, std::uint16_t type, std::uint32_t event_id, std::string_view text) {
  const std::wstring name = win32::wide(source);
  HANDLE log = ::RegisterEventSourceW(nullptr, name.c_str());
  if (log == nullptr) return false;
  const std::wstring message = win32::wide(text);
  const wchar_t* strings[] = {message.c_str()};
  const BOOL reported = ::ReportEventW(log, type, 0, event_id, nullptr, 1, 0, strings, nullptr);
  const BOOL deregistered = ::DeregisterEventSource(log);
  return reported != FALSE && deregistered != FALSE;
}

void set_channel_switches(std::string_view channel, const ChannelSwitches& switches) {
  std::lock_guard lock(switches_mutex);
  channel_switches[std::string(channel)] = switches;
}

void clear_channel_switches() {
  std::lock_guard lock(switches_mutex);
  channel_switches.clear();
}

}  // namespace ostrel::platform::windows_event_log
