#include "ostrel/platform/delay_load.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// "ostrel: delay-loaded <soname> <what>: <loader's reason>", then the end.
[[noreturn]] void fail(const char* soname, const std::string& what, const char* reason) {
  std::string line = "ostrel: delay-loaded ";
  line += soname;
  line += ' ';
  line += what;
  line += ": ";
  line += reason != nullptr ? reason : "unknown error";
  line += '\n';
  // One write, so that the line is whole beside other threads' output.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(ostrel::platform::delay_load::kFailureExitCode);
}

}  // namespace

extern "C" void* ostrel_delay_load_bind(OstrelDelayLibrary* library, std::size_t index) noexcept {
  // Two threads may bind at once: both load (the loader counts references)
  // and store the same addresses.
  std::atomic_ref<void*> handle(library->handle);
  void* loaded = handle.load(std::memory_order_acquire);
  if (loaded == nullptr) {
    // Global, as a library linked at start is: a plug-in loaded later sees it.
    loaded = ::dlopen(library->soname, RTLD_NOW | RTLD_GLOBAL);
    if (loaded == nullptr) fail(library->soname, "could not be loaded", ::dlerror());
    handle.store(loaded, std::memory_order_release);
  }
  const char* name = library->names[index];
  ::dlerror();
  void* function = ::dlsym(loaded, name);
  if (function == nullptr) {
    const char* error = ::dlerror();
    fail(library->soname, std::string("has no function ") + name, error);
  }
  std::atomic_ref<void*>(library->slots[index]).store(function, std::memory_order_release);
  return function;
}
