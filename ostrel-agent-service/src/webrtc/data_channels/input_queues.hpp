// The two queues between a media session's data-channel callbacks
// (GStreamer's threads) and its input worker: the reliable queue, for every
// channel but the pointer channel, which never loses input silently (a
// queue full for 250 ms closes the channel instead), and the pointer queue,
// which keeps only the newest waiting pointer message. Neither call blocks
// longer than its time-out. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "webrtc/bounded_channel.hpp"
#include "webrtc/data_channels/data_channel.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::size_t kReliableQueueCapacity = 64;
inline constexpr std::size_t kPointerQueueCapacity = 1;
inline constexpr std::chrono::milliseconds kReliableQueueTimeout{250};

using InboundEventSender = Sender<InboundDataChannelEvent>;
using InboundEventReceiver = Receiver<InboundDataChannelEvent>;

// The two queues of one session, ringing one bell that the input worker
// waits on.
struct InboundQueues {
  InboundEventSender reliable_sender;
  InboundEventReceiver reliable;
  InboundEventSender pointer_sender;
  InboundEventReceiver pointer;
  std::shared_ptr<ChannelBell> bell;
};
InboundQueues make_inbound_queues();

// Both queue a message as it arrives, stamped with whether input is fenced
// at that moment (RTC_INPUT_FENCED).
//
// Queues `event`, waiting at most `timeout` for room; true when queued.
// Otherwise (still full, or the worker gone) logs "Reliable WebRTC
// DataChannel queue saturated; closing {label} channel to avoid dropping
// input", closes `channel` and drops the event.
bool enqueue_reliable(const InboundEventSender& queue, InboundDataChannelEvent event,
                      std::chrono::milliseconds timeout, std::string_view label, DataChannel& channel);

// Queues `event` without waiting; when the queue is full the waiting event
// is taken out (through `waiting`, a receiver of the same queue) and dropped,
// and the new one tried once more. Dropped when that fails too or the worker
// is gone.
void enqueue_latest_pointer(const InboundEventSender& queue, const InboundEventReceiver& waiting,
                            InboundDataChannelEvent event);

}  // namespace ostrel::service::webrtc
