#include "cua_process/worker_output.hpp"

namespace ostrel::service::cua_process {

WorkerLine read_worker_line(std::string_view line) {
  auto message = read_worker_message_text(line);
  if (!message) return std::nullopt;
  return std::move(message).value();
}

bool WorkerOutputLines::feed(std::string_view bytes, const std::function<bool(std::string_view)>& line) {
  while (!ended_ && !bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf;
    // The line so far and its line feed must fit; without the feed yet, one
    // byte is left for it.
    if (pending_.size() + take + 1 > limit_ && (lf != std::string_view::npos || pending_.size() + take > limit_)) {
      ended_ = true;
      pending_.clear();
      break;
    }
    pending_.append(bytes.substr(0, take));
    if (lf == std::string_view::npos) break;
    bytes.remove_prefix(lf + 1);
    // Cleared, not handed over: the next long line finds the room made.
    const bool more = line(pending_);
    pending_.clear();
    if (!more) ended_ = true;
  }
  return !ended_;
}

std::optional<std::string> WorkerOutputLines::finish() {
  if (ended_) return std::nullopt;
  ended_ = true;
  if (pending_.empty()) return std::nullopt;
  std::string last;
  last.swap(pending_);
  return last;
}

}  // namespace ostrel::service::cua_process
