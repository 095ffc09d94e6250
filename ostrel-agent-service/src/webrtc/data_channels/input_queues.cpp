#include "webrtc/data_channels/input_queues.hpp"

#include <string>
#include <tuple>

#include "base/agent_logging.hpp"

namespace ostrel::service::webrtc {

InboundQueues make_inbound_queues() {
  InboundQueues q;
  q.bell = std::make_shared<ChannelBell>();
  std::tie(q.reliable_sender, q.reliable) = make_channel<InboundDataChannelEvent>(kReliableQueueCapacity, q.bell);
  std::tie(q.pointer_sender, q.pointer) = make_channel<InboundDataChannelEvent>(kPointerQueueCapacity, q.bell);
  return q;
}

bool enqueue_reliable(const InboundEventSender& queue, InboundDataChannelEvent event,
                      std::chrono::milliseconds timeout, std::string_view label, DataChannel& channel) {
  if (queue.send_for(event, timeout) == SendStatus::kSent) return true;
  core::log_agent_event("Reliable WebRTC DataChannel queue saturated; closing " + std::string(label) +
                        " channel to avoid dropping input");
  channel.close();
  return false;
}

void enqueue_latest_pointer(const InboundEventSender& queue, const InboundEventReceiver& waiting,
                            InboundDataChannelEvent event) {
  if (queue.try_send(event) != SendStatus::kFull) return;
  InboundDataChannelEvent dropped;
  (void)waiting.try_receive(dropped);
  (void)queue.try_send(event);
}

}  // namespace ostrel::service::webrtc
