// A browser's end of a file transfer in the test process: a webrtcbin that
// creates data channels, offers, takes the agent's answer and candidates,
// and sends and records messages on its channels. It stands for Chromium
// where a test needs exact message sizes or a stalled agent.
//
// Made and driven from the test thread; GStreamer calls its handlers on its
// own threads, which only record under a lock.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame_relay/gstreamer_ptr.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer::testing {

class LoopbackTransferBrowser {
 public:
  // A browser whose offer carries one data channel per label, in order.
  [[nodiscard]] static Result<std::unique_ptr<LoopbackTransferBrowser>, std::string> create(
      std::vector<std::string> labels);
  ~LoopbackTransferBrowser();
  LoopbackTransferBrowser(const LoopbackTransferBrowser&) = delete;
  LoopbackTransferBrowser& operator=(const LoopbackTransferBrowser&) = delete;

  const std::string& offer_sdp() const { return offer_; }
  // "sha-256 AB:CD:..." as the offer's SDP states it.
  std::string fingerprint() const;

  [[nodiscard]] Status<std::string> accept_answer(const std::string& sdp);
  void add_remote_candidate(std::uint32_t mline_index, const std::string& candidate);
  // Candidates found since the last call.
  std::vector<std::pair<std::uint32_t, std::string>> take_candidates();

  // Channel `index` (in the order of the labels) open or closed, within `limit`.
  bool wait_open(std::size_t index, std::chrono::milliseconds limit);
  bool wait_closed(std::size_t index, std::chrono::milliseconds limit);
  // Whether the channel took it (webrtcbin refuses what the peer's limit
  // does not allow), with its error text.
  Status<std::string> send_text(std::size_t index, const std::string& text);
  // Sends `bytes` as one text message, NUL bytes and all, as a browser's
  // send() of a string does, and past 64 KiB too, as a faulty or hostile
  // one would. webrtcbin sends only C strings and 64 KiB, so the first
  // 64 KiB go out as binary data that the SCTP encoder's input then labels
  // a text and completes.
  Status<std::string> send_text_bytes(std::size_t index, const std::string& bytes);
  void send_binary(std::size_t index, std::span<const std::uint8_t> bytes);
  void close(std::size_t index);

  // What arrived on channel 0 so far.
  std::vector<std::string> texts() const;
  std::vector<std::vector<std::uint8_t>> binaries() const;
  // Waits until `predicate` holds over what arrived, within `limit`.
  template <typename Predicate>
  bool wait_for(Predicate predicate, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] { return predicate(*state_); });
  }

  struct Channel {
    GObject* object = nullptr;
    bool open = false;
    bool closed = false;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Channel> channels;
    std::vector<std::pair<std::uint32_t, std::string>> candidates;
    std::vector<std::string> texts;
    std::vector<std::vector<std::uint8_t>> binaries;
    // Binary messages on their way that the encoder is to send as texts.
    std::deque<std::string> texts_as_binary;
  };

 private:
  LoopbackTransferBrowser() = default;

  GstElementPtr pipeline_;
  GstElementPtr webrtc_;
  std::string offer_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrel::service::file_transfer::testing
