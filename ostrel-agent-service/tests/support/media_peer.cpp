#include "support/media_peer.hpp"

#include <gtest/gtest.h>

#include "ostrel/platform/environment.hpp"

namespace ostrel::service::testing {

std::unique_ptr<MediaPeer> MediaPeer::start(const std::vector<std::string>& arguments,
                                            const std::filesystem::path& host_root) {
  platform::ProcessOptions options;
  options.executable = OSTREL_MEDIA_TEST_PEER;
  options.arguments = arguments;
  std::vector<std::string> environment = {"OSTREL_HOST_ROOT=" + host_root.string()};
  for (const char* name : {"PATH", "ProgramData", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (auto value = platform::get_env(name)) environment.push_back(std::string(name) + "=" + *value);
  }
  options.environment = std::move(environment);
  options.standard_input = platform::StdioSpec::pipe();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::parent();
  auto started = platform::start_process(options);
  if (!started.ok()) {
    ADD_FAILURE() << "media peer did not start: " << started.error().message;
    return nullptr;
  }
  return std::unique_ptr<MediaPeer>(new MediaPeer(std::move(started).value()));
}

MediaPeer::~MediaPeer() {
  started_.stdin_pipe.close();
  if (!started_.process.exit_status()) {
    if (started_.process.wait_for(std::chrono::seconds(5)) != platform::WaitOutcome::kExited) {
      (void)started_.process.terminate(1);
    }
    started_.process.wait();
  }
}

std::string MediaPeer::read_line() {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = started_.stdout_pipe.read(&c, 1);
    if (!n.ok() || *n == 0 || c == '\n') return line;
    line += c;
  }
}

}  // namespace ostrel::service::testing
