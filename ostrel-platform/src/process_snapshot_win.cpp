#include "ostrel/platform/process_snapshot.hpp"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <vector>

#include "win32.hpp"

namespace ostrel::platform {
namespace {

ProcessError last_process_error() { return ProcessError{::GetLastError()}; }

class WinProcessHandle final : public SynchronizedProcessHandle {
 public:
  explicit WinProcessHandle(win32::UniqueHandle process) : process_(std::move(process)) {}

  Result<ProcessTimes, ProcessError> times() override {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process_.get(), &creation, &exit, &kernel, &user)) return fail(last_process_error());
    ProcessTimes times;
    times.creation_100ns = win32::file_time(creation);
    times.kernel_100ns = win32::file_time(kernel);
    times.user_100ns = win32::file_time(user);
    // The exit time of a process that still runs is undefined: 0 then.
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return fail(last_process_error());
    if (code != STILL_ACTIVE) times.exit_100ns = win32::file_time(exit);
    return times;
  }

  Result<std::u16string, ProcessError> image_path() override {
    std::vector<wchar_t> buffer(kProcessImagePathUnits);
    DWORD units = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process_.get(), 0, buffer.data(), &units)) return fail(last_process_error());
    return win32::units(std::wstring_view(buffer.data(), units));
  }

  Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) override {
    // INFINITE is no bound: the longest finite wait at most.
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    switch (::WaitForSingleObject(process_.get(), static_cast<DWORD>(ms))) {
      case WAIT_OBJECT_0: return true;
      case WAIT_TIMEOUT: return false;
      default: return fail(last_process_error());
    }
  }

 private:
  win32::UniqueHandle process_;
};

Result<win32::UniqueHandle, ProcessError> open_process(DWORD access, std::uint32_t pid) {
  win32::UniqueHandle process(::OpenProcess(access, FALSE, pid));
  if (!process.valid()) return fail(last_process_error());
  return process;
}

class WinProcessTable final : public ProcessTable {
 public:
  Result<std::vector<ProcessEntry>, ProcessError> snapshot() override {
    win32::UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return fail(last_process_error());
    std::vector<ProcessEntry> entries;
    PROCESSENTRY32W item{};
    item.dwSize = sizeof item;
    for (BOOL more = ::Process32FirstW(snap.get(), &item); more; more = ::Process32NextW(snap.get(), &item)) {
      ProcessEntry entry;
      entry.pid = item.th32ProcessID;
      entry.parent_pid = item.th32ParentProcessID;
      entry.thread_count = item.cntThreads;
      static_assert(sizeof item.szExeFile / sizeof item.szExeFile[0] == kProcessExeFileUnits);
      std::copy(std::begin(item.szExeFile), std::end(item.szExeFile), entry.exe_file.begin());
      entries.push_back(entry);
      item.dwSize = sizeof item;
    }
    return entries;
  }

  Result<std::unique_ptr<ProcessHandle>, ProcessError> open_limited(std::uint32_t pid) override {
    auto process = open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!process) return fail(process.error());
    return std::unique_ptr<ProcessHandle>(new WinProcessHandle(std::move(process).value()));
  }

  Result<std::uint32_t, ProcessError> session_id(std::uint32_t pid) override {
    // ProcessIdToSessionId opens the process itself; opening it first
    // tells a process that has gone from one whose session is asked, also
    // where the call answers for any id.
    auto process = open_process(PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!process) return fail(process.error());
    DWORD session = 0;
    if (!::ProcessIdToSessionId(pid, &session)) return fail(last_process_error());
    return static_cast<std::uint32_t>(session);
  }

  Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> open_synchronize(std::uint32_t pid) override {
    auto process = open_process(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!process) return fail(process.error());
    return std::unique_ptr<SynchronizedProcessHandle>(new WinProcessHandle(std::move(process).value()));
  }
};

}  // namespace

ProcessTable& system_process_table() {
  static WinProcessTable* const table = new WinProcessTable();
  return *table;
}

}  // namespace ostrel::platform
