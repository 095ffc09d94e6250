// Child processes on Win32: CreateProcessW (CreateProcessAsUserW for one with
// an identity) with an explicit inherited-handle list, created suspended so that a job holds the child before it runs,
// kill-on-close jobs, anonymous pipes and their reader and writer threads.
#include "ostrel/platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "process_win.hpp"
#include "win32.hpp"

namespace ostrel::platform {
namespace {

using win32::UniqueHandle;

HANDLE as_handle(NativeHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(h)); }
NativeHandle as_native(HANDLE h) { return static_cast<NativeHandle>(reinterpret_cast<std::intptr_t>(h)); }

IoError invalid(std::string text) {
  return IoError::make(IoErrorKind::kInvalidInput, std::move(text), static_cast<int>(ERROR_INVALID_PARAMETER));
}

std::wstring command_line(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
  std::wstring line;
  win32::append_argument(line, executable.wstring());
  for (const auto& argument : arguments) win32::append_argument(line, win32::wide(argument));
  return line;
}

// "NAME=value\0...\0\0", sorted by name ignoring case as the system keeps it.
std::wstring environment_block(std::vector<std::string> entries) {
  std::vector<std::wstring> wide;
  wide.reserve(entries.size());
  for (const auto& e : entries) wide.push_back(win32::wide(e));
  std::stable_sort(wide.begin(), wide.end(), [](const std::wstring& a, const std::wstring& b) {
    const std::wstring_view na = std::wstring_view(a).substr(0, a.find(L'=', 1));
    const std::wstring_view nb = std::wstring_view(b).substr(0, b.find(L'=', 1));
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : wide) {
    block.append(e);
    block.push_back(L'\0');
  }
  if (wide.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Marks a caller's handle inheritable for one start and puts its old flag
// back afterwards.
class InheritFlags {
 public:
  InheritFlags() = default;
  InheritFlags(const InheritFlags&) = delete;
  InheritFlags& operator=(const InheritFlags&) = delete;
  ~InheritFlags() {
    for (const auto& [handle, flags] : changed_) {
      ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, flags & HANDLE_FLAG_INHERIT);
    }
  }
  bool add(HANDLE handle) {
    if (std::find(list_.begin(), list_.end(), handle) != list_.end()) return true;
    DWORD flags = 0;
    if (!::GetHandleInformation(handle, &flags)) return false;
    if ((flags & HANDLE_FLAG_INHERIT) == 0) {
      if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return false;
      changed_.emplace_back(handle, flags);
    }
    list_.push_back(handle);
    return true;
  }
  std::vector<HANDLE>& list() { return list_; }

 private:
  std::vector<std::pair<HANDLE, DWORD>> changed_;
  std::vector<HANDLE> list_;
};

}  // namespace

// ---- Pipes ----

PipeHandle::~PipeHandle() { close(); }

PipeHandle::PipeHandle(PipeHandle&& other) noexcept : handle_(other.release()) {}

PipeHandle& PipeHandle::operator=(PipeHandle&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

NativeHandle PipeHandle::release() { return std::exchange(handle_, kInvalidNativeHandle); }

void PipeHandle::close() {
  if (handle_ != kInvalidNativeHandle) ::CloseHandle(as_handle(handle_));
  handle_ = kInvalidNativeHandle;
}

Result<std::size_t, IoError> PipeHandle::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  if (!::ReadFile(as_handle(handle_), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n,
                  nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(IoError::from_win32(error));
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t, IoError> PipeHandle::bytes_available() {
  DWORD available = 0;
  if (!::PeekNamedPipe(as_handle(handle_), nullptr, 0, nullptr, &available, nullptr)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return fail(IoError::from_win32(error));
  }
  return static_cast<std::size_t>(available);
}

Status<IoError> PipeHandle::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30)),
                     &n, nullptr)) {
      return fail(win32::last_error());
    }
    bytes.remove_prefix(n);
  }
  return {};
}

Result<Pipe, IoError> create_pipe(std::uint32_t buffer_size) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // Neither end is inheritable: a start makes the child's end so for itself.
  if (!::CreatePipe(&read, &write, nullptr, buffer_size)) return fail(win32::last_error());
  return Pipe{PipeHandle::adopt(as_native(read)), PipeHandle::adopt(as_native(write))};
}

// ---- Process ----

struct Process::State {
  UniqueHandle process;
  UniqueHandle thread;
  std::uint32_t pid = 0;
  std::mutex mu;
  std::optional<ExitStatus> exit;

  std::optional<ExitStatus> poll(DWORD ms) {
    {
      std::lock_guard lock(mu);
      if (exit) return exit;
    }
    if (::WaitForSingleObject(process.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    std::lock_guard lock(mu);
    exit = ExitStatus{code, std::nullopt};
    return exit;
  }
};

Process::Process() = default;
Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::~Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;

std::uint32_t Process::id() const { return state_ ? state_->pid : 0; }

Status<IoError> Process::resume() {
  if (!state_ || !state_->thread.valid()) return fail(invalid("the process was not started suspended"));
  if (::ResumeThread(state_->thread.get()) == static_cast<DWORD>(-1)) return fail(win32::last_error());
  state_->thread.reset();
  return {};
}

WaitOutcome Process::wait_for(std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
  if (!state_) return WaitOutcome::kExited;
  const auto deadline = timeout == kInfinite ? std::chrono::steady_clock::time_point::max()
                                             : std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cancel != nullptr && cancel->load()) return WaitOutcome::kCancelled;
    DWORD slice = INFINITE;
    if (cancel != nullptr) slice = static_cast<DWORD>(kCancelSlice.count());
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const DWORD left_ms = left.count() <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
      slice = std::min(slice, left_ms);
    }
    if (state_->poll(slice)) return WaitOutcome::kExited;
    if (std::chrono::steady_clock::now() >= deadline) return WaitOutcome::kTimedOut;
  }
}

ExitStatus Process::wait() {
  if (!state_) return ExitStatus{};
  return state_->poll(INFINITE).value_or(ExitStatus{});
}

std::optional<ExitStatus> Process::exit_status() const {
  if (!state_) return std::nullopt;
  return state_->poll(0);
}

Status<IoError> Process::terminate(std::uint32_t exit_code) {
  if (!state_) return fail(invalid("no process"));
  if (!::TerminateProcess(state_->process.get(), exit_code)) {
    const DWORD error = ::GetLastError();
    // A process that has already ended refuses with access denied.
    if (state_->poll(0)) return {};
    return fail(IoError::from_win32(error));
  }
  return {};
}

// ---- Jobs ----

struct Job::State {
  UniqueHandle job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
};

Job::Job() = default;
Job::~Job() { close(); }
Job::Job(Job&&) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Result<Job, IoError> Job::create() {
  auto state = std::make_unique<State>();
  state->job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (!state->job.valid()) return fail(win32::last_error());
  state->limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &state->limits,
                                 sizeof state->limits)) {
    return fail(win32::last_error());
  }
  Job job;
  job.state_ = std::move(state);
  return job;
}

Status<IoError> Job::set_limits(const JobLimits& limits) {
  if (!state_) return fail(invalid("the job is closed"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = state_->limits;
  if (limits.active_processes) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    info.BasicLimitInformation.ActiveProcessLimit = *limits.active_processes;
  }
  if (limits.job_memory_bytes) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_JOB_MEMORY;
    info.JobMemoryLimit = static_cast<SIZE_T>(*limits.job_memory_bytes);
  }
  if (!::SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) {
    return fail(win32::last_error());
  }
  state_->limits = info;
  return {};
}

Status<IoError> Job::terminate(std::uint32_t exit_code) {
  if (!state_) return fail(invalid("the job is closed"));
  if (!::TerminateJobObject(state_->job.get(), exit_code)) return fail(win32::last_error());
  return {};
}

void Job::close() { state_.reset(); }

// ---- Starting ----

// Windows gives children the environment as it is; the stand-in's own
// variables exist only on Linux.
std::vector<std::string> child_environment(std::vector<std::string> entries) { return entries; }

Result<StartedProcess, IoError> start_process(const ProcessOptions& options, Job* job) {
  // A child with an identity runs under its opened token; one made of
  // values names no token that could be used.
  if (options.identity && options.identity->token.native == nullptr) {
    return fail(IoError::from_win32(ERROR_INVALID_HANDLE));
  }
  if (!options.executable.is_absolute()) return fail(invalid("the executable is not an absolute path"));
  if (job != nullptr && !job->state_) return fail(invalid("the job is closed"));

  StartedProcess started;
  std::vector<UniqueHandle> child_ends;  // closed here once the child has its copies
  InheritFlags inherit;
  HANDLE slots[3] = {nullptr, nullptr, nullptr};
  const StdioSpec* specs[3] = {&options.standard_input, &options.standard_output, &options.standard_error};
  PipeHandle* parent_ends[3] = {&started.stdin_pipe, &started.stdout_pipe, &started.stderr_pipe};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case StdioSpec::Kind::kNull: {
        UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
        if (!null.valid()) return fail(win32::last_error());
        slots[i] = null.get();
        child_ends.push_back(std::move(null));
        break;
      }
      case StdioSpec::Kind::kPipe: {
        auto pipe = create_pipe();
        if (!pipe) return fail(std::move(pipe).error());
        PipeHandle& child = i == 0 ? pipe->read : pipe->write;
        PipeHandle& parent = i == 0 ? pipe->write : pipe->read;
        slots[i] = as_handle(child.native());
        child_ends.emplace_back(as_handle(child.release()));
        *parent_ends[i] = std::move(parent);
        break;
      }
      case StdioSpec::Kind::kParent:
        slots[i] = ::GetStdHandle(std_ids[i]);
        break;
      case StdioSpec::Kind::kHandle:
        slots[i] = as_handle(specs[i]->handle);
        break;
    }
    if (slots[i] == nullptr || slots[i] == INVALID_HANDLE_VALUE) {
      return fail(invalid("a standard handle of the child is not open"));
    }
    if (!inherit.add(slots[i])) return fail(win32::last_error());
  }
  for (const NativeHandle h : options.inherited_handles) {
    if (!inherit.add(as_handle(h))) return fail(win32::last_error());
  }

  SIZE_T attribute_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
  std::vector<std::uint8_t> attribute_buffer(attribute_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size)) return fail(win32::last_error());
  struct AttributeListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListCleanup() { ::DeleteProcThreadAttributeList(list); }
  } cleanup{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.list().data(),
                                   inherit.list().size() * sizeof(HANDLE), nullptr, nullptr)) {
    return fail(win32::last_error());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = slots[0];
  startup.StartupInfo.hStdOutput = slots[1];
  startup.StartupInfo.hStdError = slots[2];
  startup.lpAttributeList = attributes;

  std::wstring line = command_line(options.executable, options.arguments);
  std::wstring block;
  if (options.environment) block = environment_block(*options.environment);
  const std::wstring directory = options.working_directory ? options.working_directory->wstring() : std::wstring();
  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  void* const environment = options.environment ? block.data() : nullptr;
  const wchar_t* const current_directory = options.working_directory ? directory.c_str() : nullptr;
  if (options.identity) {
    const tokens::ProcessIdentity& identity = *options.identity;
    std::wstring desktop = win32::wide(identity.window_station) + L"\\" + win32::wide(identity.desktop);
    startup.StartupInfo.lpDesktop = desktop.data();
    if (!::CreateProcessAsUserW(static_cast<HANDLE>(identity.token.native.get()), options.executable.c_str(),
                                line.data(), nullptr, nullptr, TRUE, flags, environment, current_directory,
                                &startup.StartupInfo, &info)) {
      return fail(win32::last_error());
    }
  } else if (!::CreateProcessW(options.executable.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment,
                               current_directory, &startup.StartupInfo, &info)) {
    return fail(win32::last_error());
  }
  auto state = std::make_unique<Process::State>();
  state->process.reset(info.hProcess);
  state->thread.reset(info.hThread);
  state->pid = info.dwProcessId;
  if (job != nullptr && !::AssignProcessToJobObject(job->state_->job.get(), info.hProcess)) {
    IoError error = win32::last_error();
    ::TerminateProcess(info.hProcess, 1);
    return fail(std::move(error));
  }
  if (!options.suspended) {
    ::ResumeThread(info.hThread);
    state->thread.reset();
  }
  started.process = Process(std::move(state));
  return started;
}

// ---- Reader and writer threads ----

namespace {

// A thread whose blocking pipe call can be cut short: CancelSynchronousIo
// until it ends, since a cancel that lands between two calls cancels nothing.
struct CancellableThread {
  UniqueHandle thread;
  std::atomic<bool> cancelled{false};

  template <typename Body>
  bool start(Body* body) {
    thread.reset(::CreateThread(
        nullptr, 0, [](void* argument) -> DWORD { static_cast<Body*>(argument)->run(); return 0; }, body, 0, nullptr));
    return thread.valid();
  }
  // True when the thread ended by itself within `timeout`; cancels it
  // otherwise. Joins in both cases.
  bool join_for(std::chrono::milliseconds timeout) {
    if (!thread.valid()) return true;
    const DWORD ms = static_cast<DWORD>(std::clamp<long long>(timeout.count(), 0, INFINITE - 1));
    const bool in_time = ::WaitForSingleObject(thread.get(), ms) == WAIT_OBJECT_0;
    if (!in_time) {
      cancelled.store(true);
      while (::WaitForSingleObject(thread.get(), 10) == WAIT_TIMEOUT) ::CancelSynchronousIo(thread.get());
    }
    thread.reset();
    return in_time;
  }
  void join() {
    if (!thread.valid()) return;
    ::WaitForSingleObject(thread.get(), INFINITE);
    thread.reset();
  }
};

}  // namespace

struct BoundedPipeReader::State {
  PipeHandle pipe;
  std::size_t limit = 0;
  CapturedOutput output;
  CancellableThread worker;

  void run() {
    char buffer[kReadBufferSize];
    for (;;) {
      if (worker.cancelled.load()) {
        output.cut_off = true;
        break;
      }
      DWORD n = 0;
      if (!::ReadFile(as_handle(pipe.native()), buffer, sizeof buffer, &n, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
        if (error == ERROR_OPERATION_ABORTED) {
          output.cut_off = true;
          break;
        }
        output.error = IoError::from_win32(error);
        break;
      }
      if (n == 0) continue;
      const std::size_t room = limit - std::min(limit, output.bytes.size());
      if (n > room) output.truncated = true;
      output.bytes.append(buffer, std::min<std::size_t>(n, room));
    }
    pipe.close();
  }
};

BoundedPipeReader::BoundedPipeReader() = default;
BoundedPipeReader::BoundedPipeReader(BoundedPipeReader&&) noexcept = default;

BoundedPipeReader& BoundedPipeReader::operator=(BoundedPipeReader&& other) noexcept {
  if (this != &other) {
    if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
    state_ = std::move(other.state_);
  }
  return *this;
}

BoundedPipeReader::~BoundedPipeReader() {
  if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
}

Result<BoundedPipeReader, IoError> BoundedPipeReader::start(PipeHandle pipe, std::size_t limit) {
  BoundedPipeReader reader;
  reader.state_ = std::make_unique<State>();
  reader.state_->pipe = std::move(pipe);
  reader.state_->limit = limit;
  if (!reader.state_->worker.start(reader.state_.get())) return fail(win32::last_error());
  return reader;
}

CapturedOutput BoundedPipeReader::join() {
  if (!state_) return CapturedOutput{{}, false, IoError::from_win32(ERROR_INVALID_HANDLE)};
  state_->worker.join();
  return std::move(state_->output);
}

CapturedOutput BoundedPipeReader::join_for(std::chrono::milliseconds timeout) {
  if (!state_) return CapturedOutput{{}, false, IoError::from_win32(ERROR_INVALID_HANDLE)};
  (void)state_->worker.join_for(timeout);
  return std::move(state_->output);
}

struct PipeWriter::State {
  PipeHandle pipe;
  std::string bytes;
  Status<IoError> result;
  CancellableThread worker;

  void run() {
    result = write_everything();
    pipe.close();
    std::string().swap(bytes);
  }

  Status<IoError> write_everything() {
    std::string_view left = bytes;
    while (!left.empty()) {
      if (worker.cancelled.load()) return fail(IoError::from_win32(ERROR_OPERATION_ABORTED));
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left.size(), 64 * 1024));
      if (!::WriteFile(as_handle(pipe.native()), left.data(), want, &n, nullptr)) return fail(win32::last_error());
      left.remove_prefix(n);
    }
    return {};
  }
};

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() {
  if (state_) (void)state_->worker.join_for(std::chrono::milliseconds(0));
}

Result<PipeWriter, IoError> PipeWriter::start(PipeHandle pipe, std::string bytes) {
  PipeWriter writer;
  writer.state_ = std::make_unique<State>();
  writer.state_->pipe = std::move(pipe);
  writer.state_->bytes = std::move(bytes);
  if (!writer.state_->worker.start(writer.state_.get())) return fail(win32::last_error());
  return writer;
}

Status<IoError> PipeWriter::join() {
  if (!state_) return fail(IoError::from_win32(ERROR_INVALID_HANDLE));
  state_->worker.join();
  return state_->result;
}

Status<IoError> PipeWriter::join_for(std::chrono::milliseconds timeout) {
  if (!state_) return fail(IoError::from_win32(ERROR_INVALID_HANDLE));
  (void)state_->worker.join_for(timeout);
  return state_->result;
}

// ---- Detached children ----

namespace {

class WinDetachedProcess final : public DetachedProcess {
 public:
  WinDetachedProcess(UniqueHandle process, std::uint32_t pid) : process_(std::move(process)), pid_(pid) {}

  std::uint32_t id() const override { return pid_; }

  Result<std::optional<std::uint32_t>, ProcessError> try_exit_code() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return fail(ProcessError{::GetLastError()});
    if (code == STILL_ACTIVE && ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      return std::optional<std::uint32_t>{};
    }
    return std::optional<std::uint32_t>(code);
  }

  Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) override {
    const DWORD ms = timeout.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(std::max<long long>(0, timeout.count()));
    switch (::WaitForSingleObject(process_.get(), ms)) {
      case WAIT_OBJECT_0: return true;
      case WAIT_TIMEOUT: return false;
      default: return fail(ProcessError{::GetLastError()});
    }
  }

  Result<ProcessTimes, ProcessError> times() override {
    FILETIME creation{}, exit{}, kernel{}, user{};
    if (!::GetProcessTimes(process_.get(), &creation, &exit, &kernel, &user)) return fail(ProcessError{::GetLastError()});
    return ProcessTimes{win32::file_time(creation), win32::file_time(exit), win32::file_time(kernel),
                        win32::file_time(user)};
  }

  Result<std::u16string, ProcessError> image_path() override {
    std::wstring path(kProcessImagePathUnits, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!::QueryFullProcessImageNameW(process_.get(), 0, path.data(), &size)) return fail(ProcessError{::GetLastError()});
    path.resize(size);
    return win32::units(path);
  }

 private:
  UniqueHandle process_;
  std::uint32_t pid_;
};

}  // namespace

std::unique_ptr<DetachedProcess> win32::adopt_process(HANDLE process, std::uint32_t pid) {
  return std::unique_ptr<DetachedProcess>(new WinDetachedProcess(UniqueHandle(process), pid));
}

Result<std::unique_ptr<DetachedProcess>, IoError> start_detached_process(const DetachedProcessOptions& options) {
  if (!options.executable.is_absolute()) return fail(invalid("the executable is not an absolute path"));
  std::wstring line = command_line(options.executable, options.arguments);
  std::wstring block;
  if (options.environment) block = environment_block(*options.environment);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // Out of the starter's job, so that it outlives the starter.
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB | CREATE_UNICODE_ENVIRONMENT;
  if (!::CreateProcessW(options.executable.c_str(), line.data(), nullptr, nullptr, FALSE, flags,
                        options.environment ? block.data() : nullptr, nullptr, &startup, &info)) {
    return fail(win32::last_error());
  }
  ::CloseHandle(info.hThread);
  return std::unique_ptr<DetachedProcess>(new WinDetachedProcess(UniqueHandle(info.hProcess), info.dwProcessId));
}

// ---- Ending ----

void exit_process_now(std::uint32_t code) { ::TerminateProcess(::GetCurrentProcess(), code); ::ExitProcess(code); }

void exit_process(std::uint32_t code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // TerminateProcess, not ExitProcess: no DLL detach or static destructor
  // runs while another thread may hold a lock.
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::ExitProcess(code);
}

std::uint32_t win32_error_of(const IoError& error) {
  if (error.os_code > 0) return static_cast<std::uint32_t>(error.os_code);
  switch (error.kind) {
    case IoErrorKind::kNotFound: return ERROR_FILE_NOT_FOUND;
    case IoErrorKind::kPermissionDenied: return ERROR_ACCESS_DENIED;
    case IoErrorKind::kAlreadyExists: return ERROR_ALREADY_EXISTS;
    case IoErrorKind::kInvalidInput: return ERROR_INVALID_PARAMETER;
    case IoErrorKind::kSharingViolation: return ERROR_SHARING_VIOLATION;
    default: return ERROR_GEN_FAILURE;
  }
}

}  // namespace ostrel::platform
