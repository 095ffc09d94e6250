#include "base/named_thread.hpp"

#include <atomic>
#include <algorithm>
#include <exception>
#include <iterator>
#include <system_error>

#include "base/agent_logging.hpp"
#include "ostrel/platform/threads.hpp"

namespace ostrel::core {

namespace {

// A thread that lets go of its own handle (its owner dropped on it) cannot
// wait for itself: it is let run to its end.
void join_unless_self(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

}  // namespace

struct NamedThread::State {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  thread_ = std::thread([name = name_, state = state_, body = std::move(body)]() {
    platform::set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      state->panicked = true;
      log_agent_event("Ostrel thread " + name + " ended by an unexpected failure: " + e.what());
    } catch (...) {
      state->panicked = true;
      log_agent_event("Ostrel thread " + name + " ended by an unexpected failure");
    }
    state->finished = true;
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    join_unless_self(thread_);
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { join_unless_self(thread_); }

bool NamedThread::finished() const { return state_ != nullptr && state_->finished.load(); }

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

ThreadEnd NamedThread::join() {
  join_unless_self(thread_);
  return state_ != nullptr && state_->panicked.load() ? ThreadEnd::kPanicked : ThreadEnd::kNormal;
}

ThreadGroup::~ThreadGroup() { close(); }

void ThreadGroup::close() {
  std::vector<NamedThread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
  }
  for (NamedThread& thread : threads) (void)thread.join();
}

bool ThreadGroup::start(std::string name, std::function<void()> body) {
  std::vector<NamedThread> done;
  bool started = true;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto ended = std::stable_partition(threads_.begin(), threads_.end(),
                                       [](const NamedThread& t) { return !t.finished(); });
    std::move(ended, threads_.end(), std::back_inserter(done));
    threads_.erase(ended, threads_.end());
    try {
      threads_.emplace_back(std::move(name), std::move(body));
    } catch (const std::system_error&) {
      started = false;
    }
  }
  // Outside the lock: their bodies have returned, so these joins are short.
  for (NamedThread& thread : done) (void)thread.join();
  return started;
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace ostrel::core
