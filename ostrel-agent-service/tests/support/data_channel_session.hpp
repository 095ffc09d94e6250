// One media session's data-channel side for the dispatcher tests: a stream
// snapshot with its writer, capture bounds, the session flags, scripted
// services, the three channels as recording fakes and the worker state,
// with helpers that send a browser message and read the replies. Test
// thread only (the dispatcher runs on it, as it runs on the input worker).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capture/display_view_state.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "support/fake_data_channel.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/session_services.hpp"

namespace ostrel::service::testing {

inline constexpr const char* kSessionId = "media-session-1";
inline constexpr std::uint64_t kOperatorConnection = 7;
inline constexpr std::uint64_t kGeneration = 11;

// Services with a settable clock, user binding and peer-input gate; the
// calls the dispatcher makes are counted.
struct ScriptedServices : webrtc::DataChannelServices {
  std::uint64_t now = 1'700'000'000'000;
  std::chrono::steady_clock::time_point monotonic{std::chrono::seconds(1000)};
  std::optional<std::optional<std::string>> binding;  // unset: the real one
  std::optional<bool> peer_input_allowed = true;  // unset: the support runtime's answer
  struct PeerInputCall {
    std::string session_id;
    std::string connection_id;
    std::uint64_t epoch = 0;
  };
  std::vector<PeerInputCall> peer_input_calls;
  std::vector<bool> activity;
  std::optional<core::ConsolePolicy> policy;  // unset: the real one
  struct ReportedEvent {
    std::string session_id;
    std::uint64_t operator_connection_id = 0;
    std::uint64_t generation = 0;
    std::string state;
    bool input_available = false;
  };
  std::vector<ReportedEvent> events;

  std::uint64_t now_ms() override { return now; }
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic; }
  std::optional<std::string> active_user_binding() override {
    return binding ? *binding : DataChannelServices::active_user_binding();
  }
  bool allow_peer_input(std::string_view session_id, std::string_view connection_id, std::uint64_t epoch) override {
    peer_input_calls.push_back({std::string(session_id), std::string(connection_id), epoch});
    return peer_input_allowed ? *peer_input_allowed
                              : DataChannelServices::allow_peer_input(session_id, connection_id, epoch);
  }
  void record_rtc_session_activity(bool active) override { activity.push_back(active); }
  core::ConsolePolicy console_policy() override { return policy ? *policy : DataChannelServices::console_policy(); }
  void report_event(std::string_view session_id, std::uint64_t connection, std::uint64_t generation,
                    std::string_view state, bool input_available) override {
    events.push_back({std::string(session_id), connection, generation, std::string(state), input_available});
  }
};

class DataChannelSession {
 public:
  DataChannelSession();

  // The stream shows `desktop` at `generation` with live media and bounds.
  void stream(std::string desktop, std::uint64_t generation, bool live = true);
  void set_bounds(std::optional<core::DisplayBounds> bounds) { bounds_.set(bounds); }

  // Sends `message` (v, session_id filled in unless present) on `label`.
  void send(std::string_view label, nlohmann::json message);
  void send_text(std::string_view label, std::string text);
  // hello on the control channel; its hello_ack is taken off the channel.
  void hello();
  // An `input` message aimed at the current generation.
  void input(const std::string& id, nlohmann::json event, nlohmann::json extra = nlohmann::json::object());
  void pointer(std::uint64_t seq, std::uint16_t x, std::uint16_t y);

  FakeDataChannel& channel(std::string_view label);
  // The channel as the dispatcher holds it (any other label: the control one).
  std::shared_ptr<FakeDataChannel> ref(std::string_view label);
  // What was sent on `label` since the last call, parsed.
  std::vector<nlohmann::json> take(std::string_view label);
  // The single reply on `label`, or null when none or several came.
  nlohmann::json reply(std::string_view label);

  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot =
      std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
  std::optional<desktop_dispatch::DesktopStreamSnapshotWriter> writer;
  core::input_broker::SharedCaptureBounds bounds_;
  std::atomic<bool> session_active{true};
  std::atomic<bool> keyframe_request{false};
  int wakeups = 0;
  ScriptedServices services;
  webrtc::DataChannelContext context;
  webrtc::DataChannelWorkerState worker;

 private:
  std::shared_ptr<FakeDataChannel> control_ = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeDataChannel> clipboard_ = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeDataChannel> pointer_ = std::make_shared<FakeDataChannel>();
  std::size_t taken_control_ = 0;
  std::size_t taken_clipboard_ = 0;
  std::size_t taken_pointer_ = 0;
};

}  // namespace ostrel::service::testing
