// A joinable thread with a name, whose body's failure ends only the thread.
//
// The body runs inside a catch-all: an exception that escapes it is logged in
// one line and the thread ends; its joiner then sees ThreadEnd::kPanicked.
// There is no other "poisoned" state: shared data is changed so that no
// failure can leave it half-written. Owned and joined by one thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::core {

enum class ThreadEnd { kNormal, kPanicked };

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread named `name` (names start with "ostrel-").
  // Throws std::system_error when no thread can be created, as std::thread does.
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&&) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins a thread still running: a thread is left unjoined only by detach().
  ~NamedThread();

  bool joinable() const { return thread_.joinable(); }
  const std::string& name() const { return name_; }
  // True once the body has returned or failed.
  bool finished() const;
  // Waits for the end and tells how it ended.
  ThreadEnd join();
  // Lets the thread run on unjoined, for a body that may wait on something
  // this owner cannot end (it must own everything it uses).
  void detach();

 private:
  struct State;
  std::string name_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Threads of one owner that come and go, one per piece of work: those that
// have finished are joined as the next one starts, the rest when the group
// goes. Any thread may start one; none of them may destroy the group.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts `body` on a new thread named `name`; false when none can be
  // created or the group is closed.
  bool start(std::string name, std::function<void()> body);
  // Refuses every later start and joins the threads that run.
  void close();
  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<NamedThread> threads_;
};

}  // namespace ostrel::core
