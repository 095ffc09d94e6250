// The service's reader of the computer-use worker's standard output: bytes in
// chunks of any size become lines of at most kWorkerOutputLineLimit bytes
// (the line feed counted; a last line without one still counts at the end of
// input), each read as a WorkerMessage. A line that grows beyond the limit
// ends the reading. Plain values; one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cua_process/worker_message.hpp"

namespace ostrel::service::cua_process {

// Longest authorize or result line the service reads, its line feed counted.
inline constexpr std::size_t kWorkerOutputLineLimit = 71'680;
// The buffer in front of the worker's standard output.
inline constexpr std::size_t kWorkerOutputBuffer = 8'192;

// One line of the worker as the executor sees it: the message, or nothing
// for a line that did not read.
using WorkerLine = std::optional<WorkerMessage>;
WorkerLine read_worker_line(std::string_view line);

class WorkerOutputLines {
 public:
  // Lines of at most `limit` bytes, the line feed counted (the automation
  // driver's replies take a larger limit than the worker's lines).
  explicit WorkerOutputLines(std::size_t limit = kWorkerOutputLineLimit) : limit_(limit) {}

  // Takes the next bytes and hands every line completed by them (without its
  // line feed) to `line`, in order; its text lasts until `line` returns.
  // False once the reading has ended: a line beyond the limit, or `line`
  // answered false (nobody listens any more); later calls take nothing.
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& line);
  // The end of input: the last line when it had no line feed, once.
  std::optional<std::string> finish();

  bool ended() const { return ended_; }

 private:
  std::size_t limit_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace ostrel::service::cua_process
