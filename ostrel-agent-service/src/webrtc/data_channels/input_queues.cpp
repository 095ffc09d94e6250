#include "webrtc/data_channels/input_queues.hpp"

#include <string>
#include <tuple>

#include "base/agent_logging.hpp"
#include "webrtc/data_channels/input_fence.hpp"

namespace ostrel::service::webrtc {
namespace {

// Read before any wait for room: the moment of arrival is what counts.
void stamp_arrival(InboundDataChannelEvent& event) {
  if (auto* message = std::get_if<InboundDataChannelMessage>(&event.value)) {
    message->arrived_fenced = RTC_INPUT_FENCED.load();
  }
}

}  // namespace

InboundQueues make_inbound_queues() {
  InboundQueues q;
  q.bell = std::make_shared<ChannelBell>();
  std::tie(q.reliable_sender, q.reliable) = make_channel<InboundDataChannelEvent>(kReliableQueueCapacity, q.bell);
  std::tie(q.pointer_sender, q.pointer) = make_channel<InboundDataChannelEvent>(kPointerQueueCapacity, q.bell);
  return q;
}

bool enqueue_reliable(const InboundEventSender& queue, InboundDataChannelEvent event,
                      std::chrono::milliseconds timeout, std::string_view label, DataChannel& channel) {
  stamp_arrival(event);
  if (queue.send_for(event, timeout) == SendStatus::kSent) return true;
  core::log_agent_event("Reliable WebRTC DataChannel queue saturated; closing " + std::string(label) +
                        " channel to avoid dropping input");
  channel.close();
  return false;
}

void enqueue_latest_pointer(const InboundEventSender& queue, const InboundEventReceiver& waiting,
                            InboundDataChannelEvent event) {
  stamp_arrival(event);
  if (queue.try_send(event) != SendStatus::kFull) return;
  InboundDataChannelEvent dropped;
  (void)waiting.try_receive(dropped);
  (void)queue.try_send(event);
}

}  // namespace ostrel::service::webrtc
