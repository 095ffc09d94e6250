// One data channel of a media session as the agent's own threads see it,
// the inbound events the data-channel callbacks queue for the session's
// input worker, and the senders every reply and report goes through.
//
// DataChannel is implemented over the GStreamer WebRTC data channel (each
// reference holds the object alive) and by the tests' recording fake. Its
// operations may be called from any thread; a send whose transport fails is
// not reported.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::webrtc {

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  // The data channel's send-string operation.
  virtual void send_string(std::string_view text) = 0;
  // Closes the channel (the browser sees it close).
  virtual void close() = 0;
};

using DataChannelRef = std::shared_ptr<DataChannel>;

// One text message from a data channel: its label, the text and the channel
// it came on, for the reply, and whether input was fenced when it arrived
// (set by the queues): input is judged by its arrival, so a worker far
// behind never applies what came while a fence stood.
struct InboundDataChannelMessage {
  std::string label;
  std::string text;
  DataChannelRef channel;
  bool arrived_fenced = false;
};

// A data channel that closed.
struct DataChannelClosed {
  std::string label;
};

struct InboundDataChannelEvent {
  std::variant<InboundDataChannelMessage, DataChannelClosed> value;
};

// Serialises `value` compactly with its members in ascending order of their
// names and sends it as one text message. Logs "Could not serialize WebRTC
// response: {error}" or, above 65536 bytes, "WebRTC response exceeds the
// DataChannel message limit", and sends nothing then.
void send_channel_json(DataChannel& channel, const core::json::Value& value);

// `input_result` for one request: success, or the error text.
void send_input_result(DataChannel& channel, std::string_view session_id, std::string_view id,
                       const Status<std::string>& result);

// `clipboard_result` for one request: success with the text read (or none
// for a write), or the error text. A result whose text would exceed 65536
// bytes is replaced by the failure "clipboard response exceeds the
// DataChannel message limit"; one that cannot be serialised is logged
// "Could not serialize clipboard result: {error}" and not sent.
void send_clipboard_result(DataChannel& channel, std::string_view session_id, std::string_view id,
                           const Result<std::optional<std::string>, std::string>& result);

}  // namespace ostrel::service::webrtc
