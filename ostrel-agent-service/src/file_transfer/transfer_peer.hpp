// The data-only WebRTC peer of one file transfer: a pipeline holding one
// webrtcbin ("ostrel_file_webrtc") that answers the browser's offer, takes
// the browser's data channel "ostrel.file-transfer.v1" and carries its
// events from GStreamer's threads to the file-transfer thread through a
// bounded queue of 320, where service_events serves them in batches (at
// most 256 events or 50 ms) followed by a download pump.
//
// Threads: GStreamer calls the candidate and channel callbacks, and the
// SCTP decoder's probe that keeps each text whole (webrtc/whole_texts.hpp),
// on its own threads; they never block and only queue (events, candidates,
// texts) or clear the shared `alive` flag. Everything else (create, add_ice,
// service_events, stop) runs on the file-transfer thread, and create blocks
// it while webrtcbin negotiates (each promise at most its limit). No GLib
// main loop runs. Dropping the peer stops it: `alive` goes false, the
// pipeline goes to NULL, and releasing webrtcbin disconnects the callbacks,
// which hold the only producer ends of the event queue.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "file_transfer/transfer_ice.hpp"
#include "file_transfer/transfer_requests.hpp"
#include "frame_relay/gstreamer_ptr.hpp"
#include "ostrel/platform/result.hpp"
#include "webrtc/bounded_channel.hpp"
#include "webrtc/candidate_gate.hpp"

namespace ostrel::service::file_transfer {

inline constexpr std::size_t kDataEventCapacity = 320;
inline constexpr std::size_t kMostEventsPerBatch = 256;
inline constexpr std::chrono::milliseconds kBatchTime{50};
inline constexpr std::chrono::milliseconds kFirstEventWait{10};
inline constexpr std::size_t kMaxDataMessageBytes = 65536;
// keep_going runs the session's liveness step at most this often.
inline constexpr std::chrono::milliseconds kLivenessStepInterval{250};
// Candidates found before the answer is queued wait for it, at most this many.
inline constexpr std::size_t kHeldCandidates = 128;
inline constexpr std::chrono::milliseconds kPeerPromiseLimit{5000};
inline constexpr std::string_view kPeerElementName = "ostrel_file_webrtc";

// Construction texts, in the order of the steps.
inline constexpr std::string_view kGrantExpired = "transfer grant expired";
inline constexpr std::string_view kCouldNotCreatePeer = "could not create data-only WebRTC peer: ";
inline constexpr std::string_view kCouldNotAddPeer = "could not add WebRTC peer to pipeline: ";
inline constexpr std::string_view kCouldNotStartPeer = "could not start transfer peer";
inline constexpr std::string_view kInvalidTransferSdp = "invalid browser transfer SDP";
inline constexpr std::string_view kOfferRejected = "webrtcbin rejected file transfer offer";
inline constexpr std::string_view kCouldNotAnswer = "webrtcbin could not answer file transfer offer";
inline constexpr std::string_view kNoAnswer = "webrtcbin produced no file transfer answer";
inline constexpr std::string_view kCouldNotSetAnswer = "webrtcbin could not set file transfer answer";
inline constexpr std::string_view kCouldNotSerializeAnswer = "could not serialize answer";
inline constexpr std::string_view kSignalingStopped = "signaling stopped";

// A GStreamer data channel as the request handlers use it; holds one
// reference to the channel.
class GstTransferChannel final : public TransferDataChannel {
 public:
  explicit GstTransferChannel(GObject* channel);
  ~GstTransferChannel() override;
  GstTransferChannel(const GstTransferChannel&) = delete;
  GstTransferChannel& operator=(const GstTransferChannel&) = delete;

  bool is_open() const override;
  std::uint64_t buffered_amount() const override;
  Status<std::string> send_text(std::string_view text) override;
  Status<std::string> send_binary(std::span<const std::uint8_t> bytes) override;
  GObject* object() const { return channel_; }

 private:
  GObject* channel_;
};

namespace data_events {
struct Channel {
  std::shared_ptr<TransferDataChannel> channel;
};
struct Text {
  std::string text;
};
struct Binary {
  std::vector<std::uint8_t> bytes;
};
struct Closed {};
}  // namespace data_events

using DataEvent = std::variant<data_events::Channel, data_events::Text, data_events::Binary, data_events::Closed>;

// What serves the accepted channel: the file requests (TransferRequests)
// or, in a benchmark, something moving the same frames without files.
class TransferChannelService {
 public:
  virtual ~TransferChannelService() = default;
  virtual void set_channel(std::shared_ptr<TransferDataChannel> channel) = 0;
  virtual bool has_channel() const = 0;
  [[nodiscard]] virtual Status<std::string> handle_text(std::string_view text, const KeepGoing& keep_going,
                                                        const Reauthorize& reauthorize) = 0;
  [[nodiscard]] virtual Status<std::string> handle_binary(std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual Status<std::string> pump() = 0;
  virtual bool pump_would_send() const = 0;
};

// The file requests as the peer's service.
class FileRequestService final : public TransferChannelService {
 public:
  explicit FileRequestService(TransferRequestsSetup setup) : requests_(std::move(setup)) {}
  void set_channel(std::shared_ptr<TransferDataChannel> channel) override { requests_.set_channel(std::move(channel)); }
  bool has_channel() const override { return requests_.channel() != nullptr; }
  Status<std::string> handle_text(std::string_view text, const KeepGoing& keep_going,
                                  const Reauthorize& reauthorize) override {
    return requests_.handle_text(text, keep_going, reauthorize);
  }
  Status<std::string> handle_binary(std::span<const std::uint8_t> bytes) override {
    return requests_.handle_binary(bytes);
  }
  Status<std::string> pump() override { return requests_.pump_downloads(); }
  bool pump_would_send() const override { return requests_.pump_would_send(); }
  TransferRequests& requests() { return requests_; }

 private:
  TransferRequests requests_;
};

struct TransferPeerSetup {
  std::string offer_sdp;
  std::vector<IceServer> ice_servers;
  SignalQueue signal_queue;
  std::uint64_t grant_expires_at_ms = 0;
  WindowsFileSystem fs;
  std::optional<UploadConstraint> upload_constraint;
  std::shared_ptr<RootListNotice> root_notice;
  // Set when the worker must stop; ends the wait for room for the answer.
  const std::atomic<bool>* stop = nullptr;
  const core::WallClock* clock = nullptr;  // null: the system clock
  std::chrono::milliseconds promise_limit = kPeerPromiseLimit;
  // Builds what serves the channel from the file requests' setup; null:
  // FileRequestService.
  std::function<std::unique_ptr<TransferChannelService>(TransferRequestsSetup)> make_service;
};

// A local candidate as the peer queues it: {"type":"ice","candidate",
// "sdpMLineIndex"} (the index 0 unless it is an unsigned int); none for a
// missing or empty candidate.
std::optional<core::json::Value> local_candidate_value(const GValue* mline_index, const char* candidate);

// Puts an event on the queue without waiting; a full or abandoned queue
// drops it and clears `alive`.
void enqueue_data_event(const Sender<DataEvent>& events, std::atomic<bool>& alive, DataEvent event);

class GstFileTransferPeer {
 public:
  // Returns once the local answer is queued on the signaling queue.
  [[nodiscard]] static Result<std::unique_ptr<GstFileTransferPeer>, std::string> create(TransferPeerSetup setup);
  ~GstFileTransferPeer();
  GstFileTransferPeer(const GstFileTransferPeer&) = delete;
  GstFileTransferPeer& operator=(const GstFileTransferPeer&) = delete;

  // A remote candidate, handed to webrtcbin.
  void add_ice(std::uint16_t mline_index, std::string_view candidate);

  // One service step: true to be called again, false when the transfer is
  // over, or the error that ended it. `liveness`, when given, is the
  // session's liveness step, run by keep_going at most every 250 ms while a
  // request reads a whole file; false from it stops the request.
  [[nodiscard]] Result<bool, std::string> service_events(const std::atomic<bool>& stop, const Reauthorize& reauthorize,
                                                         const std::function<bool()>& liveness = {});

  // Whether a step now has work without waiting (events queued, or a
  // download chunk that may go out): the session then polls its socket.
  bool has_work_now() const;

  // Stops and releases everything (also done by the destructor).
  void stop();

  GstElement* webrtcbin() const { return webrtc_.get(); }
  TransferChannelService& service() { return *service_; }
  const std::shared_ptr<std::atomic<bool>>& alive() const { return alive_; }

 private:
  GstFileTransferPeer() = default;
  bool live(const std::atomic<bool>& stop) const;
  // Serves one batch starting with `first`.
  Result<bool, std::string> drain_data_event_batch(DataEvent first, const std::atomic<bool>& stop,
                                                   const Reauthorize& reauthorize,
                                                   const std::function<bool()>& liveness);

  const core::WallClock* clock_ = nullptr;
  std::uint64_t expires_at_ms_ = 0;
  GstElementPtr pipeline_;
  GstElementPtr webrtc_;
  bool playing_ = false;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::shared_ptr<ChannelBell> bell_;
  Receiver<DataEvent> events_;
  std::unique_ptr<TransferChannelService> service_;
  std::shared_ptr<TransferDataChannel> channel_;
};

}  // namespace ostrel::service::file_transfer
