#include "ostrel/platform/threads.hpp"

#include <pthread.h>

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

}  // namespace ostrel::platform
