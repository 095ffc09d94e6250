#include "webrtc/data_channels/data_channel.hpp"

#include "base/agent_logging.hpp"
#include "base/json_writer.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace json = core::json;
namespace protocol = webrtc_protocol;

Result<std::string, json::Error> serialise(const json::Value& value) {
  return json::write(value, json::Layout::kCompact, json::KeyOrder::kSorted);
}

}  // namespace

void send_channel_json(DataChannel& channel, const json::Value& value) {
  auto text = serialise(value);
  if (!text) {
    core::log_agent_event("Could not serialize WebRTC response: " + text.error().message());
    return;
  }
  if (text->size() > protocol::kMaxMessageBytes) {
    core::log_agent_event("WebRTC response exceeds the DataChannel message limit");
    return;
  }
  channel.send_string(*text);
}

void send_input_result(DataChannel& channel, std::string_view session_id, std::string_view id,
                       const Status<std::string>& result) {
  send_channel_json(channel, protocol::input_result(session_id, id, result));
}

void send_clipboard_result(DataChannel& channel, std::string_view session_id, std::string_view id,
                           const Result<std::optional<std::string>, std::string>& result) {
  auto text = serialise(protocol::clipboard_result(session_id, id, result));
  if (!text) {
    core::log_agent_event("Could not serialize clipboard result: " + text.error().message());
    return;
  }
  if (text->size() <= protocol::kMaxMessageBytes) {
    channel.send_string(*text);
    return;
  }
  send_channel_json(channel, protocol::clipboard_result(session_id, id,
                                                        fail(std::string(protocol::kClipboardResponseTooLarge))));
}

}  // namespace ostrel::service::webrtc
