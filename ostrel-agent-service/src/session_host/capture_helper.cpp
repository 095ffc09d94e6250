#include "session_host/capture_helper.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "base/named_thread.hpp"
#include "capture/display_view_state.hpp"
#include "frame_relay/frame_transport.hpp"
#include "frame_relay/gstreamer_runtime.hpp"
#include "frame_relay/screenshot_control.hpp"
#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/remote_console_policy.hpp"
#include "session_host/capture_session.hpp"
#include "session_host/loop_watchdog.hpp"
#include "support_runtime/runtime_config.hpp"
#include "tray_runtime/session_activity.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/media_peer.hpp"

namespace ostrel::service {

using namespace std::chrono_literals;

namespace {

// A variable that is unset or not valid UTF-8 counts as absent.
std::optional<std::string> variable(std::string_view name) { return platform::get_env(name); }

}  // namespace

void run_stream_profile_poller(FrameRelay& relay, const std::atomic<bool>& stop, const WakeSender& wakeup,
                               const core::Clocks& clocks) {
  std::optional<StreamProfile> last;
  core::RepeatedLine failure_line{kStreamProfileFailureLineEvery};
  while (!stop.load()) {
    auto refreshed = relay.refresh_stream_profile();
    const auto now = clocks.monotonic->now();
    if (refreshed) {
      const StreamProfile& p = *refreshed;
      const bool changed = !last || last->max_width != p.max_width || last->max_height != p.max_height ||
                           last->max_fps != p.max_fps || last->target_bitrate_bps != p.target_bitrate_bps ||
                           last->codec != p.codec || last->adaptive_bitrate != p.adaptive_bitrate;
      if (changed) {
        core::log_agent_event("Control stream profile applied: max=" + std::to_string(p.max_width) + "x" +
                              std::to_string(p.max_height) + " at " + std::to_string(p.max_fps) + " FPS");
        last = p;
      }
      (void)wakeup.try_send();
    } else if (failure_line.due(now)) {
      core::log_agent_event("stream profile poll failed: " + refreshed.error().message());
    }
    (void)clocks.sleeper->sleep_watching(stop, kStreamProfileEvery, kStreamProfileSlice);
  }
}

void run_capture_helper(const std::string& endpoint, bool cpu_safe_mode) {
  // The shared state of the session's threads.
  if (cpu_safe_mode) core::log_agent_event(kCpuSafeStartLine);
  auto bounds = std::make_shared<core::input_broker::SharedCaptureBounds>();
  auto [wake_tx, wake_rx] = make_wake_channel(1);
  auto snapshot = std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();

  // The service's configuration, passed in the environment.
  const auto device_id = variable("OSTREL_DEVICE_ID");
  const auto data_text = variable("OSTREL_DATA_DIRECTORY");
  const auto data_path = data_text ? platform::drives::host_path_of(*data_text) : std::nullopt;
  if (!device_id || !data_path) {
    core::log_agent_event(kHelperConfigMissing);
    return;
  }
  const std::filesystem::path data = *data_path;
  const std::string key_id = variable("OSTREL_ADMIN_SIGNING_KEY_ID").value_or("");
  const std::string public_key = variable("OSTREL_ADMIN_SIGNING_PUBLIC_KEY").value_or("");
  DisplayViewState view("primary-" + *device_id);

  // Remote support and tray state.
  if (!support_runtime::init(data, *device_id, key_id, public_key, support_runtime::RuntimeHost::kCaptureHelper)) {
    core::log_agent_event("Remote support state is unavailable in the capture helper; control remains denied");
  }
  if (auto tray = tray_runtime::configure_session_activity(data); !tray) {
    core::log_agent_event("Tray session status could not be initialized: " + tray.error());
  }

  // Credentials and the Admin verifier.
  auto opened = core::AgentCredentials::open(data);
  if (!opened) {
    core::log_agent_event("agent credential storage could not be opened: " + opened.error().message());
    return;
  }
  core::AgentCredentials credentials = std::move(opened).value();
  const auto hpke_id = variable("OSTREL_ADMIN_HPKE_KEY_ID");
  const auto hpke_key = variable("OSTREL_ADMIN_HPKE_PUBLIC_KEY");
  if (hpke_id && hpke_key) credentials.configure_admin_hpke(*hpke_id, *hpke_key);
  auto verifier = core::AdminMessageVerifier::new_with_replay_store(key_id, public_key, *device_id,
                                                                    data / core::kReplayDirectoryName);
  if (!verifier) {
    core::log_agent_event("WebRTC disabled because the pinned administrator key is invalid: " +
                          std::string(core::message(verifier.error())));
    return;
  }
  std::shared_ptr<const core::AdminMessageVerifier> shared_verifier = std::move(verifier).value();
  credentials.configure_admin_verifier(shared_verifier);

  // The console policy and the desktop audit events of the WebRTC session:
  // this process reports them, so its runtime runs here, on the Gateway the
  // service gave the helper.
  namespace console = core::remote_console_policy;
  if (auto started = console::start_runtime({endpoint, *device_id, data, key_id, public_key}, credentials); !started) {
    core::log_agent_event(started.error());
  }
  const console::RuntimeStopper console_runtime;

  // One-shot screenshots, and the slot their poller hands orders through.
  std::shared_ptr<const screenshot_control::ScreenshotControl> screenshots;
  if (auto control = screenshot_control::ScreenshotControl::create(endpoint, *device_id, credentials, shared_verifier)) {
    screenshots = std::move(control).value();
  } else {
    core::log_agent_event("Screenshot control endpoint configuration rejected");
  }
  auto screenshot_slot = std::make_shared<screenshot_control::PendingSlot>();

  // WebRTC, as the frame relay's transport.
  configure_gstreamer_runtime();
  webrtc::WebRtcStart start{endpoint, *device_id, bounds, snapshot, credentials, shared_verifier, {}, {}};
  auto agent = webrtc::WebRtcAgent::start(start, view);
  auto transport = std::make_unique<HttpFrameTransport>(credentials);
  if (agent) {
    transport = HttpFrameTransport::with_webrtc(std::move(transport), std::move(agent).value());
  } else {
    core::log_agent_event("WebRTC sender could not start; v2 media is disabled (no HTTP frame fallback): " +
                          agent.error());
  }

  // The frame relay.
  auto created = FrameRelay::create(endpoint, *device_id, std::move(transport));
  if (!created) {
    core::log_agent_event("Ostrel frame relay configuration rejected: " + created.error().message());
    return;
  }
  std::shared_ptr<FrameRelay> relay = std::move(created).value();
  if (cpu_safe_mode) {
    relay->quarantine_h264_hardware();
    relay->request_keyframe();
  }
  relay->set_media_wakeup(wake_tx);
  if (auto s = relay->invalidate_remote_frame_cache(); !s) {
    core::log_agent_event("Control frame cache invalidation failed (session host start): " + s.error().message());
  }

  // The stream-profile thread and the screenshot poller, stopped and joined
  // when the session loop ends.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  core::NamedThread profile;
  try {
    profile = core::NamedThread(std::string(kStreamProfileThread),
                                [relay, stop, wake = wake_tx] { run_stream_profile_poller(*relay, *stop, wake); });
  } catch (const std::system_error&) {
    core::log_agent_event("failed to start stream profile poller");
    std::abort();
  }

  // Without its poller the helper runs on without screenshots.
  core::NamedThread screenshot_poller;
  if (screenshots) {
    try {
      screenshot_poller = core::NamedThread(std::string(screenshot_control::kPollThread), [screenshots, screenshot_slot, stop] {
        screenshot_control::poll_loop(screenshots, screenshot_slot, *stop);
      });
    } catch (const std::system_error&) {
      screenshots.reset();
    }
  }

  {
    // The session loop, watched by the loop watchdog.
    const bool diagnostics = variable("OSTREL_WEBRTC_MEDIA_DIAGNOSTICS") == "1";
    CaptureSession session(CaptureSessionShared{bounds, snapshot, view, relay, stop, screenshot_slot, screenshots},
                           real_capture_session_world(), std::move(wake_rx), wake_tx, cpu_safe_mode, diagnostics);
    std::unique_ptr<LoopWatchdog> watchdog;
    try {
      watchdog = start_loop_watchdog(std::string(kSessionHostWatchdogThread), std::string(kSessionHostStalled));
    } catch (const std::exception&) {
      core::log_agent_event(kLoopWatchdogStartFailed);
      std::abort();
    }
    session.run(&watchdog->progress());
  }
  core::request_stop(*stop);
  (void)screenshot_poller.join();
  (void)profile.join();
}

}  // namespace ostrel::service
