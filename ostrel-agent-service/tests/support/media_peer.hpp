// The media tests' child program (media_peer/media_peer.cpp) as a started
// process: its standard input to write commands and packets to, its answer
// lines, and its ending.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/platform/process.hpp"

namespace ostrel::service::testing {

class MediaPeer {
 public:
  // Starts the peer with `arguments` in the host root `host_root`; nullptr
  // (and a test failure) when it cannot start.
  static std::unique_ptr<MediaPeer> start(const std::vector<std::string>& arguments,
                                          const std::filesystem::path& host_root);
  ~MediaPeer();

  platform::PipeHandle& input() { return started_.stdin_pipe; }
  // One answer line without its line break; empty at the end of the output.
  std::string read_line();
  platform::ExitStatus wait() { return started_.process.wait(); }
  platform::Process& process() { return started_.process; }
  std::uint32_t pid() const { return started_.process.id(); }

 private:
  explicit MediaPeer(platform::StartedProcess started) : started_(std::move(started)) {}
  platform::StartedProcess started_;
};

}  // namespace ostrel::service::testing
