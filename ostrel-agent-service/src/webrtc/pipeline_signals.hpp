// The signal handlers a media session connects on its pipeline: the appsrc's
// need-data and enough-data, webrtcbin's state notifications, ICE candidates
// and incoming data channels, and each data channel's open, message and
// close signals.
//
// Every handler runs on a GStreamer thread and only logs, flips the peer's
// shared flags or forwards into bounded queues (a data channel's text is
// the whole message as the SCTP decoder passed it on, webrtc/whole_texts.hpp,
// not webrtcbin's copy, which ends at the first NUL byte): need-data never waits (its
// command is dropped when the command channel is full), a reliable data
// channel message waits at most 250 ms, an ICE candidate waits for room in
// the outbound signaling channel while its session is alive (or, found
// before the answer is queued, waits in its session's CandidateGate). The
// appsrc handlers carry their session's generation and change nothing once
// the peer has moved on.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/candidate_gate.hpp"
#include "webrtc/data_channels/data_channel.hpp"
#include "webrtc/data_channels/input_queues.hpp"
#include "webrtc/media_peer_state.hpp"
#include "webrtc/whole_texts.hpp"

namespace ostrel::service::webrtc {

// The appsrc's need-data for the session of `generation`.
void on_need_data(PeerState& peer, const CommandSender& commands, std::uint64_t generation);
// The appsrc's enough-data for the session of `generation`, at `now`.
void on_enough_data(PeerState& peer, std::uint64_t generation, MediaInstant now);

// The signaling message of a candidate webrtcbin found: none for an empty
// candidate. The index is 0 unless it came as an unsigned int.
std::optional<SignalMessage> ice_candidate_signal(const GValue* mline_index, const char* candidate);

// "New", "Checking", ... for webrtcbin's ICE connection state and peer
// connection state enumerations.
std::string_view ice_connection_state_name(int state);
std::string_view peer_connection_state_name(int state);

// The media session's gate (webrtc/candidate_gate.hpp): at most 64
// candidates wait for the answer; a send waits for room in the outbound
// channel while the session is alive.
class CandidateGate : public CandidateGateOf<SignalMessage> {
 public:
  CandidateGate(SignalSender outbound, std::shared_ptr<const std::atomic<bool>> session_alive);
};

// A GStreamer WebRTC data channel as the input worker uses it; holds a
// reference to the channel.
class GstDataChannel final : public DataChannel {
 public:
  explicit GstDataChannel(GObject* channel);
  ~GstDataChannel() override;
  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;
  void send_string(std::string_view text) override;
  void close() override;

 private:
  GObject* channel_;
};

// Texts that may wait between the SCTP decoder and their channel's handler
// over all of a session's channels; one more and every later text closes
// its channel unread.
inline constexpr std::size_t kWaitingWholeTexts = 4 * kReliableQueueCapacity;
inline constexpr std::string_view kTextNotWhole = "WebRTC DataChannel text could not be read whole; closing ";

// What a session's data channels feed: its two event queues and the flag
// of an open control channel; and where their texts are read whole
// (watching the session's webrtcbin).
struct DataChannelSinks {
  InboundEventSender reliable;
  InboundEventSender pointer;
  InboundEventReceiver pointer_waiting;  // to drop a waiting pointer event
  std::shared_ptr<std::atomic<bool>> control_open;
  std::shared_ptr<WholeTexts> texts;
};

// Handlers of one announced data channel: its message (the whole text),
// close and (for the control channel) open signals. Exposed for tests,
// which drive them with a fake channel.
void on_data_channel_message(const DataChannelSinks& sinks, const std::string& label, std::string text,
                             const DataChannelRef& channel);
void on_data_channel_closed(const DataChannelSinks& sinks, const std::string& label);

// Connects the handlers in their fixed order: need-data, enough-data, the
// two state notifications, on-ice-candidate and on-data-channel. A signal
// the element does not have is a programming error and aborts.
void connect_session_signals(GstElement* appsrc, GstElement* webrtcbin, std::shared_ptr<PeerState> peer,
                             CommandSender commands, std::shared_ptr<CandidateGate> candidates,
                             std::uint64_t generation, DataChannelSinks sinks);

}  // namespace ostrel::service::webrtc
