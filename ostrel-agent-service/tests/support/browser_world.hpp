// A media session end to end for the browser tests and benchmarks: the test
// control plane with its headless Chromium, the agent's credentials and
// Admin verifier, the WebRtcAgent with its frame relay, and a 30 frames a
// second source of a synthetic picture through the real relay. Each frame
// carries its counter in a row of 32 blocks along the top edge (white is 1,
// most significant first), which the operator page reads back in
// requestVideoFrameCallback; the source notes when it published each
// counter on the same (wall) clock the page uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control_plane.hpp"
#include "frame_relay/frame_relay.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/result.hpp"
#include "scoped_environment.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/media_peer.hpp"

namespace ostrel::service::testing {

inline constexpr const char* kBrowserDevice = "3b9e7c1a-5d2f-4e8a-9b6c-0d1e2f3a4b5c";
inline constexpr std::uint32_t kBrowserWidth = 1280;
inline constexpr std::uint32_t kBrowserHeight = 800;

// Red, green, blue and white quadrants below the counter row.
PixelBuffer synthetic_picture(std::uint32_t counter);

// Wall-clock milliseconds, as the page's performance.timeOrigin + now.
double wall_ms();

class BrowserWorld {
 public:
  // The control plane and credentials on the host root `host` (which the
  // caller's environment names as OSTREL_HOST_ROOT).
  [[nodiscard]] static Result<std::unique_ptr<BrowserWorld>, std::string> start(const std::filesystem::path& host);
  ~BrowserWorld();
  BrowserWorld(const BrowserWorld&) = delete;
  BrowserWorld& operator=(const BrowserWorld&) = delete;

  // The agent, its relay and the source, once signaling is ready.
  [[nodiscard]] Status<std::string> start_agent();
  // Stops the source, the relay and the agent (also done on destruction).
  void stop_agent();

  nlohmann::json browser(const std::string& route, const nlohmann::json& body);
  nlohmann::json eval(const std::string& page, const std::string& js);
  // A page on the operator URL that starts a session with `query` (the
  // device id added) and the page's other `options` (as "transform").
  void open_operator(const std::string& page, const nlohmann::json& query,
                     const nlohmann::json& options = nlohmann::json::object());
  bool page_true(const std::string& page, const std::string& js,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

  std::vector<std::string> log() const;
  bool logged(std::string_view line) const;
  // When the source published `counter`, if it did.
  std::optional<double> published_at(std::uint32_t counter);

  const std::filesystem::path& host() const { return host_; }
  ostrel::testing::ControlPlane& plane() { return *plane_; }
  core::AgentCredentials& credentials() { return *creds_; }
  webrtc::WebRtcAgent& agent() { return *agent_; }
  bool has_agent() const { return agent_ != nullptr; }

  std::shared_ptr<core::input_broker::SharedCaptureBounds> bounds =
      std::make_shared<core::input_broker::SharedCaptureBounds>();
  std::shared_ptr<desktop_dispatch::DesktopStreamSnapshotLock> snapshot =
      std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
  std::atomic<bool> admit_without_grant{true};
  // A fault point: the next promise of this name ("set-remote-description",
  // "create-answer" or "set-local-description") never hears webrtcbin's answer.
  void hold_next_promise(std::string name);

 private:
  BrowserWorld() = default;
  webrtc::WebRtcStart start_values();

  std::filesystem::path host_;
  std::unique_ptr<ostrel::testing::ControlPlane> plane_;
  std::optional<core::AgentCredentials> creds_;
  std::shared_ptr<const core::AdminMessageVerifier> verifier_;
  std::shared_ptr<const webrtc::SignalingTlsConfig> tls_;
  std::shared_ptr<webrtc::WebRtcAgent> agent_;
  std::unique_ptr<FrameRelay> relay_;
  std::thread source_;
  std::atomic<bool> stop_source_{false};
  std::mutex published_mu_;
  std::map<std::uint32_t, double> published_at_;
  std::mutex held_mu_;
  std::optional<std::string> held_promise_;
};

}  // namespace ostrel::service::testing
