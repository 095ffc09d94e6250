#include "base/named_thread.hpp"

#include <atomic>
#include <exception>

#include "base/agent_logging.hpp"
#include "ostrel/platform/threads.hpp"

namespace ostrel::core {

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
    if (thread_.joinable()) thread_.join();
    name_ = std::move(other.name_);
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (thread_.joinable()) thread_.join();
}

bool NamedThread::finished() const { return state_ != nullptr && state_->finished.load(); }

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

ThreadEnd NamedThread::join() {
  if (thread_.joinable()) thread_.join();
  return state_ != nullptr && state_->panicked.load() ? ThreadEnd::kPanicked : ThreadEnd::kNormal;
}

}  // namespace ostrel::core
