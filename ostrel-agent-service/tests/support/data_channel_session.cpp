#include "support/data_channel_session.hpp"

#include <gtest/gtest.h>

#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::testing {

namespace protocol = webrtc_protocol;
using Json = nlohmann::json;

DataChannelSession::DataChannelSession() {
  writer.emplace(*desktop_dispatch::DesktopStreamSnapshotWriter::claim(snapshot));
  context.session_id = kSessionId;
  context.expires_at_ms = services.now + 600'000;
  context.operator_connection_id = kOperatorConnection;
  context.capture_bounds = &bounds_;
  context.snapshot = snapshot.get();
  context.session_active = &session_active;
  context.keyframe_request = &keyframe_request;
  context.notify_media_wakeup = [this] { ++wakeups; };
  context.services = &services;
  stream("Default", kGeneration);
}

void DataChannelSession::stream(std::string desktop, std::uint64_t generation, bool live) {
  writer->worker_replaced(generation, desktop);
  if (live) writer->frame_published(desktop, "dxgi", std::string("cpu"));
  bounds_.set(core::DisplayBounds{0, 0, 1280, 800});
}

void DataChannelSession::send_text(std::string_view label, std::string text) {
  webrtc::dispatch_data_channel_message(
      webrtc::InboundDataChannelMessage{std::string(label), std::move(text), ref(label)},
      context, worker);
}

void DataChannelSession::send(std::string_view label, Json message) {
  if (!message.contains("v")) message["v"] = 1;
  if (!message.contains("session_id")) message["session_id"] = kSessionId;
  send_text(label, message.dump());
}

void DataChannelSession::hello() {
  send(protocol::kControlChannel, Json{{"type", "hello"}, {"id", "hello-1"}});
  const Json ack = reply(protocol::kControlChannel);
  ASSERT_EQ(ack.value("type", ""), "hello_ack") << ack.dump();
}

void DataChannelSession::input(const std::string& id, Json event, Json extra) {
  Json message{{"type", "input"}, {"id", id}, {"event", std::move(event)},
               {"desktop_generation", snapshot->read().generation}};
  for (auto& [k, v] : extra.items()) message[k] = v;
  send(protocol::kControlChannel, std::move(message));
}

void DataChannelSession::pointer(std::uint64_t seq, std::uint16_t x, std::uint16_t y) {
  send(protocol::kPointerChannel, Json{{"type", "pointer"},
                                       {"id", "p" + std::to_string(seq)},
                                       {"seq", seq},
                                       {"event", {{"type", "mouse_move"}, {"x", x}, {"y", y}}},
                                       {"desktop_generation", snapshot->read().generation}});
}

std::shared_ptr<FakeDataChannel> DataChannelSession::ref(std::string_view label) {
  if (label == protocol::kClipboardChannel) return clipboard_;
  if (label == protocol::kPointerChannel) return pointer_;
  return control_;
}

FakeDataChannel& DataChannelSession::channel(std::string_view label) { return *ref(label); }

std::vector<Json> DataChannelSession::take(std::string_view label) {
  std::size_t& taken = label == protocol::kClipboardChannel ? taken_clipboard_
                       : label == protocol::kPointerChannel ? taken_pointer_
                                                            : taken_control_;
  const std::vector<Json> all = channel(label).messages();
  std::vector<Json> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken, all.size())), all.end());
  taken = all.size();
  return out;
}

Json DataChannelSession::reply(std::string_view label) {
  const std::vector<Json> replies = take(label);
  return replies.size() == 1 ? replies.front() : Json();
}

}  // namespace ostrel::service::testing
