// Text messages of data channels, read whole. webrtcbin hands each text it
// receives to "on-message-string" as a NUL-terminated copy, so a text that
// holds a NUL byte arrives cut there, its length with it. The SCTP decoder
// inside webrtcbin passes every message on whole, with its payload protocol
// identifier: WholeTexts records the text messages of each stream there, in
// their order, and gives each string callback the message it stands for.
//
// Threads: the decoder's streaming threads record, webrtcbin's own thread
// (where the string callbacks run) takes; each holds the lock only to move
// one message. At most `most_waiting` messages wait over all streams; once
// one more comes, take() gives nothing for good, and it gives nothing to a
// callback whose message was not recorded or does not begin with what
// webrtcbin handed over. The caller then ends what the channel carries:
// nothing is read but the whole message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

typedef struct _GstElement GstElement;

namespace ostrel::service::webrtc {

// Payload protocol identifiers of text messages (the deprecated partial
// form is delivered as a text of its own too).
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidStringPartial = 54;

inline constexpr std::string_view kNoSctpDecoderWatch = "webrtcbin lacks the signals to read data-channel texts whole";

class WholeTexts {
 public:
  struct Message {
    std::string text;       // empty when `size` is above the limit
    std::size_t size = 0;   // the whole message's length
  };

  // Texts of at most `max_bytes` are kept; of a longer one only its size.
  WholeTexts(std::size_t max_bytes, std::size_t most_waiting) : max_bytes_(max_bytes), most_waiting_(most_waiting) {}

  // Records the text messages that the SCTP decoder webrtcbin adds (when a
  // description with a data section is applied) hands on; call it before.
  [[nodiscard]] static Status<std::string> watch(GstElement* webrtcbin, const std::shared_ptr<WholeTexts>& texts);

  // One text message of SCTP stream `stream`, as the decoder passes it on.
  void record(int stream, std::span<const std::uint8_t> bytes);
  // The message a string callback of `stream` received as `cut` (the text
  // up to its first NUL byte); it no longer waits.
  std::optional<Message> take(int stream, std::string_view cut);
  // Drops what waits for `stream` (a channel that is not served).
  void forget(int stream);

 private:
  std::size_t max_bytes_;
  std::size_t most_waiting_;
  std::mutex mu_;
  std::map<int, std::deque<Message>> streams_;
  std::size_t waiting_ = 0;
  bool overflowed_ = false;
};

}  // namespace ostrel::service::webrtc
