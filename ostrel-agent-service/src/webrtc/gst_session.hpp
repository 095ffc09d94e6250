// The GStreamer pipeline of one negotiated browser offer on one media peer:
// appsrc -> h264parse -> rtph264pay -> capsfilter -> webrtcbin. new builds
// and starts it, applies the offer, makes and applies the answer, queues it
// for the browser and starts the session's data-channel input worker; push
// hands it one access unit at a time without copying; request_stats asks
// webrtcbin for its statistics once a second. Dropping the session stops
// the pipeline and tells the input worker to leave.
//
// A session belongs to its peer's GStreamer worker thread: every call runs
// there, and new blocks it while it waits for webrtcbin's three promises
// (each for at most its limit).
// No GLib main loop runs; the handlers installed here run on GStreamer's
// threads (webrtc/pipeline_signals.hpp, webrtc/media_probes.hpp).
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "frame_relay/access_unit.hpp"
#include "frame_relay/gstreamer_ptr.hpp"
#include "base/named_thread.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/result.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/ice_config.hpp"
#include "webrtc/media_peer_state.hpp"
#include "webrtc/media_probes.hpp"
#include "webrtc/media_stats.hpp"

namespace ostrel::service::webrtc {

inline constexpr std::string_view kInvalidOfferMetadata = "Control offer has invalid or expired session metadata";
inline constexpr std::string_view kSignallingWriterStopped = "WebRTC signalling writer stopped";
inline constexpr std::string_view kSignalQueueFull = "WebRTC signaling queue full; SDP answer not sent";
inline constexpr std::string_view kSignalEndNotSent = "WebRTC signaling queue full; session end not sent";
// Each of webrtcbin's three promises is waited for this long at most; one
// that is not answered by then counts as refused, so a webrtcbin that never
// answers ends its session instead of holding the peer's worker.
inline constexpr std::chrono::milliseconds kPromiseWaitLimit{5000};

// What the session's input worker is started with besides the peer.
struct InputWorkerStart;

// Everything GstSession::new takes besides the offer and the ICE servers.
struct SessionSetup {
  std::shared_ptr<PeerState> peer;
  CommandSender commands;
  SignalSender outbound;
  std::string session_id;
  std::uint64_t expires_at_ms = 0;
  std::uint64_t operator_connection_id = 0;
  std::uint64_t generation = 0;
  bool display_view = false;
  std::optional<std::string> support_room_id;
  std::shared_ptr<const core::input_broker::SharedCaptureBounds> capture_bounds;
  std::shared_ptr<const desktop_dispatch::DesktopStreamSnapshotLock> snapshot;
  // Starts the input worker; null: the real one on "ostrel-webrtc-datachannel".
  std::function<Status<std::string>(InputWorkerStart)> start_input_worker;
  // The secure random source of the SSRC draws; null: the platform's.
  std::function<bool(std::span<std::uint8_t>)> random;
  std::chrono::milliseconds promise_limit = kPromiseWaitLimit;
  // A test's fault point: true for a promise ("set-remote-description",
  // "create-answer", "set-local-description") that webrtcbin's answer must
  // never reach.
  std::function<bool(std::string_view promise)> hold_promise;
};

// The launch text for payload type `pt` and SSRC `ssrc`.
std::string session_launch_text(std::uint8_t pt, std::uint32_t ssrc);

// Sets `pipeline` to PLAYING; on failure "could not start GStreamer
// pipeline: " and the error GStreamer posted for it.
[[nodiscard]] Status<std::string> start_pipeline(GstElement* pipeline);

// Up to 4 draws of 4 big-endian bytes, refusing 0 and all ones.
[[nodiscard]] Result<std::uint32_t, std::string> draw_media_ssrc(const std::function<bool(std::span<std::uint8_t>)>& random);

enum class PushOutcome : std::uint8_t { kAccepted, kNotNow };

class GstSession {
 public:
  [[nodiscard]] static Result<std::unique_ptr<GstSession>, std::string> create(std::string_view offer_sdp,
                                                                               const std::vector<IceServer>& ice,
                                                                               SessionSetup setup);
  ~GstSession();
  GstSession(const GstSession&) = delete;
  GstSession& operator=(const GstSession&) = delete;

  struct Pushed {
    PushOutcome outcome = PushOutcome::kAccepted;
    std::optional<EncodedH264Frame> returned;  // the unit, when not taken now
  };
  // Accepted, not now (the unit given back unchanged), or an error.
  [[nodiscard]] Result<Pushed, std::string> push(EncodedH264Frame frame);
  void request_stats();

  // The appsrc's queued buffers and bytes.
  std::uint64_t queued_buffers() const;
  std::uint64_t queued_bytes() const;

  std::uint64_t generation() const { return generation_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint8_t payload_type() const { return payload_type_; }
  const std::optional<std::string>& support_room_id() const { return support_room_id_; }
  const std::shared_ptr<std::atomic<bool>>& session_alive() const { return session_alive_; }
  GstElement* webrtcbin() const { return webrtc_.get(); }
  GstElement* pipeline() const { return pipeline_.get(); }
  std::uint64_t pushed_units() const { return pushed_.load(); }

 private:
  GstSession() = default;

  std::optional<std::string> support_room_id_;
  std::chrono::steady_clock::time_point created_at_{};
  GstElementPtr pipeline_;
  GstElementPtr appsrc_;
  GstElementPtr webrtc_;
  bool playing_ = false;
  std::shared_ptr<std::atomic<bool>> session_alive_;
  std::shared_ptr<PeerState> peer_;
  std::shared_ptr<SharedReportCache> reports_;
  std::atomic<std::uint64_t> pushed_{0};
  std::shared_ptr<RtpTraceState> trace_;
  std::uint64_t generation_ = 0;
  std::uint32_t ssrc_ = 0;
  std::uint8_t payload_type_ = 0;
  bool first_pushed_ = false;
  // The session's input worker: it sees session_alive_ drop at its next
  // turn and is joined last, once the pipeline has gone.
  core::NamedThread input_worker_;
};

}  // namespace ostrel::service::webrtc
