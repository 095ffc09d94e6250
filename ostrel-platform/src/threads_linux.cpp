#include "ostrel/platform/threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace ostrel::platform {
namespace {

thread_local std::string t_thread_name;

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  const std::string kernel_name(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kernel_name.c_str());
}

std::string current_thread_name() { return t_thread_name; }

Status<IoError> start_detached_thread(std::string name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(name);
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return fail(IoError::from_errno(e.code().value()));
  }
  return {};
}

}  // namespace ostrel::platform
