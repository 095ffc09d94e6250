#include "admin_ui/window_state.hpp"

namespace ostrel::admin_ui {

WindowState& window_state() {
  static WindowState state;
  return state;
}

void ServiceActionGate::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void ServiceActionGate::end() {
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
}

bool ServiceActionGate::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
}

ServiceActionGate& service_action_gate() {
  static ServiceActionGate gate;
  return gate;
}

}  // namespace ostrel::admin_ui
