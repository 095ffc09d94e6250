// Parts of the process table that are the same on every host: error texts,
// the entry helper and the in-memory table for tests.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "ostrel/platform/process_snapshot.hpp"

namespace ostrel::platform {

std::string_view ProcessError::message() const {
  switch (code) {
    case kProcessErrorAccessDenied:
      return "Access is denied.";
    case kProcessErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kProcessErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case kProcessErrorNoMoreFiles:
      return "There are no more files.";
    default:
      return "A device attached to the system is not functioning.";
  }
}

void set_exe_file(ProcessEntry& entry, std::u16string_view name) {
  entry.exe_file.fill(u'\0');
  const std::size_t n = std::min(name.size(), entry.exe_file.size());
  std::copy_n(name.begin(), n, entry.exe_file.begin());
}

// One process instance of a fake table; handles share it, so end() reaches
// the handles opened before.
struct FakeProcessTable::Slot {
  FakeProcess answers;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  explicit Slot(FakeProcess process) : answers(std::move(process)) {}
  void end() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

namespace {

class FakeProcessHandle final : public SynchronizedProcessHandle {
 public:
  FakeProcessHandle(std::shared_ptr<FakeProcessTable::Slot> slot, std::shared_ptr<int> open_count)
      : slot_(std::move(slot)), open_count_(std::move(open_count)) {
    ++*open_count_;
  }
  ~FakeProcessHandle() override { --*open_count_; }

  Result<ProcessTimes, ProcessError> times() override {
    if (!slot_->answers.times) return fail(ProcessError{kProcessErrorAccessDenied});
    return *slot_->answers.times;
  }
  Result<std::u16string, ProcessError> image_path() override {
    if (!slot_->answers.image_path) return fail(ProcessError{kProcessErrorAccessDenied});
    return *slot_->answers.image_path;
  }
  Result<bool, ProcessError> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(slot_->mu);
    return slot_->cv.wait_for(lock, timeout, [&] { return slot_->ended; });
  }

 private:
  std::shared_ptr<FakeProcessTable::Slot> slot_;
  std::shared_ptr<int> open_count_;
};

}  // namespace

FakeProcessTable& FakeProcessTable::add(std::uint32_t pid, std::uint32_t parent_pid,
                                        std::u16string_view name, Process process) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent_pid = parent_pid;
  entry.thread_count = 1;
  set_exe_file(entry, name);
  return add_entry(entry, std::move(process));
}

FakeProcessTable& FakeProcessTable::add_entry(const ProcessEntry& entry, Process process) {
  entries_.push_back(entry);
  processes_[entry.pid] = std::make_shared<Slot>(std::move(process));
  return *this;
}

void FakeProcessTable::end(std::uint32_t pid) {
  const auto it = processes_.find(pid);
  if (it != processes_.end()) it->second->end();
}

void FakeProcessTable::reuse(std::uint32_t pid, Process process) {
  end(pid);
  processes_[pid] = std::make_shared<Slot>(std::move(process));
}

void FakeProcessTable::remove(std::uint32_t pid) {
  end(pid);
  processes_.erase(pid);
  std::erase_if(entries_, [&](const ProcessEntry& e) { return e.pid == pid; });
}

Result<std::vector<ProcessEntry>, ProcessError> FakeProcessTable::snapshot() {
  if (fail_snapshot_) return fail(ProcessError{kProcessErrorAccessDenied});
  return entries_;
}

Result<std::unique_ptr<ProcessHandle>, ProcessError> FakeProcessTable::open_limited(std::uint32_t pid) {
  auto opened = open_synchronize(pid);
  if (!opened) return fail(opened.error());
  return std::unique_ptr<ProcessHandle>(std::move(opened).value());
}

Result<std::unique_ptr<SynchronizedProcessHandle>, ProcessError> FakeProcessTable::open_synchronize(
    std::uint32_t pid) {
  opened_.push_back(pid);
  if (on_open_) on_open_(pid);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return fail(ProcessError{kProcessErrorInvalidParameter});
  if (!it->second->answers.openable) return fail(ProcessError{kProcessErrorAccessDenied});
  return std::unique_ptr<SynchronizedProcessHandle>(new FakeProcessHandle(it->second, open_handles_));
}

Result<std::uint32_t, ProcessError> FakeProcessTable::session_id(std::uint32_t pid) {
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return fail(ProcessError{kProcessErrorInvalidParameter});
  if (!it->second->answers.session_id) return fail(ProcessError{kProcessErrorAccessDenied});
  return *it->second->answers.session_id;
}

}  // namespace ostrel::platform
