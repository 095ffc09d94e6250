// A range reply's head on any bytes, fed to the head reader one line at a
// time as libcurl hands them over; only one exact Content-Range is ever
// taken for the range asked.
#include "fuzz_support.hpp"
#include "update/agent_update/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace au = ostrel::core::agent_update;
  std::string_view text = ostrel::fuzz::as_text(data, size);
  au::RangeReplyHead head;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
    head.add_line(text.substr(0, take));
    text.remove_prefix(take);
  }
  OSTREL_FUZZ_CHECK(head.status() >= 0 && head.status() <= 999);
  if (auto range = head.content_range()) {
    OSTREL_FUZZ_CHECK(range->find('\n') == std::string::npos);
    OSTREL_FUZZ_CHECK(range->empty() || (range->front() != ' ' && range->back() != ' '));
  }
  return 0;
}
