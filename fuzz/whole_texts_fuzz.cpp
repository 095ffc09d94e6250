// The whole-text records of data channels on any sequence of received texts
// and string callbacks: each record is a flag byte (bit 0: a callback, bit 1:
// its text is the C string of the stream's next message rather than the
// bytes given), a stream byte (four streams), a 16-bit little-endian length
// and that many bytes. A message handed out begins with what the callback
// received, followed by a NUL or nothing, and a callback given the C string
// of its stream's next message gets exactly that message while nothing
// overflowed.
#include <algorithm>
#include <deque>
#include <map>
#include <string>

#include "fuzz_support.hpp"
#include "webrtc/whole_texts.hpp"

namespace {

constexpr std::size_t kMaxBytes = 512;
constexpr std::size_t kMostWaiting = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::service::webrtc::WholeTexts texts(kMaxBytes, kMostWaiting);
  std::map<int, std::deque<std::string>> recorded;
  std::size_t waiting = 0;
  bool overflowed = false;
  std::size_t at = 0;
  while (at + 4 <= size) {
    const bool callback = data[at] & 1;
    const bool next_message = data[at] & 2;
    const int stream = data[at + 1] & 3;
    const std::size_t length = std::min<std::size_t>(data[at + 2] | (std::size_t{data[at + 3]} << 8), size - at - 4);
    const std::string bytes(reinterpret_cast<const char*>(data + at + 4), length);
    at += 4 + length;
    if (!callback) {
      texts.record(stream, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
      if (waiting >= kMostWaiting) overflowed = true;
      if (!overflowed) {
        recorded[stream].push_back(bytes);
        ++waiting;
      }
      continue;
    }
    auto& queue = recorded[stream];
    const bool expected = next_message && !overflowed && !queue.empty();
    const std::string source = next_message && !queue.empty() ? queue.front() : bytes;
    const std::string cut(source.c_str());  // as webrtcbin's copy ends
    auto taken = texts.take(stream, cut);
    if (!overflowed && !queue.empty()) {
      queue.pop_front();
      --waiting;
    }
    if (expected) {
      OSTREL_FUZZ_CHECK(taken.has_value());
      OSTREL_FUZZ_CHECK(taken->size == source.size());
      OSTREL_FUZZ_CHECK(taken->text == (source.size() <= kMaxBytes ? source : std::string()));
    }
    if (taken && taken->size <= kMaxBytes) {
      OSTREL_FUZZ_CHECK(taken->text.size() == taken->size);
      OSTREL_FUZZ_CHECK(taken->text.compare(0, cut.size(), cut) == 0);
      OSTREL_FUZZ_CHECK(taken->text.size() == cut.size() || taken->text[cut.size()] == '\0');
    } else if (taken) {
      OSTREL_FUZZ_CHECK(taken->text.empty() && cut.size() <= taken->size);
    }
  }
  return 0;
}
