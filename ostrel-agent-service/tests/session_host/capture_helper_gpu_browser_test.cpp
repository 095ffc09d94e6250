// GPU frames through the real capture helper, and the helper's own media
// watchdog. The capture supervisor starts the service executable as the
// helper in the Xvfb console session with an Intel adapter in the host layer
// and the stand-in Quick Sync and Direct3D 11 plug-ins on its GStreamer
// plug-in path: the helper takes its worker's shared textures to the
// hardware encoder and Chromium shows the desktop. Then the stand-in encoder
// hangs as a driver would: the helper's media watchdog ends it with 44096,
// the supervisor starts a CPU-safe helper at once, and the desktop streams
// again on the CPU path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "frame_relay/h264/qsv.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "session_host/capture_helper.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/capture_helper_road.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class CaptureHelperGpuRoad : public testing::CaptureHelperRoadTest {
 protected:
  void SetUp() override {
    // This process's GStreamer is set up before the plug-in path below, which
    // only the helpers it starts see: it has its own stand-ins.
    ASSERT_TRUE(initialize_gstreamer().ok());
    ASSERT_NO_FATAL_FAILURE(set_up_road(
        /*require_local_confirmation=*/false,
        {{"OSTREL_H264_ENCODER", std::nullopt},
         {"OSTREL_H264_TRANSFER", std::nullopt},
         {"OSTREL_CAPTURE_BACKEND", std::nullopt},
         // The stand-in plug-ins, scanned inside the helper (they take the
         // host layer's graphics from it), with a registry of this test's own.
         {"GST_PLUGIN_PATH_1_0", std::string(OSTREL_GST_STANDIN_PLUGINS)},
         {"GST_REGISTRY_1_0", (host_.path() / "gstreamer-registry.bin").string()},
         {"GST_REGISTRY_FORK", "no"},
         {"OSTREL_TEST_QSV_HANG_FILE", hang_file().string()},
         {"OSTREL_TEST_QSV_COUNTS_FILE", counts_file().string()}}));
    ASSERT_TRUE(platform::dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, platform::dxgi::Luid{0x4242, 0}, 0}}).ok());
  }

  void TearDown() override {
    core::request_stop(stop_);
    if (supervisor_.joinable()) supervisor_.join();
    CaptureHelperRoadTest::TearDown();
  }

  std::filesystem::path hang_file() const { return host_.path() / "qsv-hang"; }
  std::filesystem::path counts_file() const { return host_.path() / "qsv-counts"; }

  void start_supervisor() {
    CaptureSupervisorWorld world = real_capture_supervisor_world();
    world.launch = [this](std::uint32_t session, const std::string& endpoint, bool cpu_safe) {
      {
        std::lock_guard lock(mu_);
        launches_.push_back({cpu_safe, Clock::now()});
      }
      return launch_capture_helper(session, endpoint, cpu_safe, OSTREL_SERVICE_HOST);
    };
    world.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back({std::string(line), Clock::now()});
    };
    supervisor_ = std::thread([this, world] { supervise_capture_helpers(stop_, world_->plane().origin(), world); });
  }

  struct Launch {
    bool cpu_safe;
    Clock::time_point at;
  };
  struct Line {
    std::string text;
    Clock::time_point at;
  };
  std::vector<Launch> launches() {
    std::lock_guard lock(mu_);
    return launches_;
  }
  std::optional<Line> supervisor_line(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.text == text) return l;
    }
    return std::nullopt;
  }
  int logged_count(std::string_view text) const {
    int n = 0;
    for (const auto& l : world_->log()) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string diagnostics() {
    std::lock_guard lock(mu_);
    Json supervisor = Json::array();
    for (const auto& l : lines_) supervisor.push_back(l.text);
    return "supervisor: " + supervisor.dump(1) + "\nagent log: " + Json(world_->log()).dump(1) +
           "\nqsv: " + qsv_counts();
  }
  std::string qsv_counts() const {
    return std::filesystem::exists(counts_file()) ? ostrel::testing::read_file(counts_file()) : std::string();
  }

  Json eval(const std::string& js) { return world_->eval("op", js); }

  // A new page session that shows the Xvfb desktop's quadrants (red, green,
  // blue, white clockwise from the top left) and whose desktop report names
  // the capture back-end and the encoder's acceleration.
  void view_desktop(const std::string& session_id, const std::string& backend, const std::string& acceleration) {
    world_->open_operator("op", Json{{"session_id", session_id}});
    ASSERT_TRUE(world_->page_true("op", "window.session.frames.length > 5", 60s)) << diagnostics();
    EXPECT_TRUE(shows_quadrants("op")) << sampled_corners("op") << diagnostics();
    ASSERT_TRUE(world_->page_true("op", "window.session.controlOpen"));
    eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: ")" + session_id +
         R"(", type: "hello", id: "hello-1"}))");
    const std::string reported =
        R"(window.session.messages.some(m => m.body && m.body.type === "desktop_state" && m.body.capture_backend === ")" +
        backend + R"(" && m.body.encoder_acceleration === ")" + acceleration + R"("))";
    EXPECT_TRUE(world_->page_true("op", reported, 30s)) << eval("window.session.messages").dump() << diagnostics();
  }

  std::atomic<bool> stop_{false};
  std::thread supervisor_;
  std::mutex mu_;
  std::vector<Launch> launches_;
  std::vector<Line> lines_;
};

TEST_F(CaptureHelperGpuRoad, TexturesReachChromiumThroughTheHardwareEncoderAndAHungEncoderRestartsTheHelperCpuSafe) {
  start_supervisor();
  ASSERT_TRUE(eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s)) << diagnostics();
  ASSERT_NO_FATAL_FAILURE(view_desktop("media-session-gpu", "dxgi", "gpu"));
  // Every frame the stand-in encoded came to it as a texture.
  const std::string counts = qsv_counts();
  unsigned frames = 0, textures = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "frames=%u d3d11_frames=%u", &frames, &textures), 2) << diagnostics();
  EXPECT_GE(textures, 5u);
  EXPECT_EQ(textures, frames);

  // The encoder hangs in its next frame; the file stays, so any later use of
  // the hardware encoder would hang too.
  ostrel::testing::write_file(hang_file(), "");
  ASSERT_TRUE(eventually([&] { return launches().size() >= 2; }, 30s)) << diagnostics();
  const auto seen = supervisor_line(kHelperWatchdogExit);
  ASSERT_TRUE(seen) << "the helper ended with 44096\n" << diagnostics();
  const auto started = launches();
  EXPECT_FALSE(started[0].cpu_safe);
  EXPECT_TRUE(started[1].cpu_safe);
  EXPECT_LT(started[1].at - seen->at, 1s) << "relaunched at once, without a back-off";
  const std::string counts_at_hang = qsv_counts();

  ASSERT_TRUE(eventually([&] { return logged_count("WebRTC Control readiness verified") >= 2; }, 60s))
      << diagnostics();
  EXPECT_TRUE(world_->logged(kCpuSafeStartLine)) << diagnostics();
  // A CPU-safe worker copies the desktop through GDI.
  ASSERT_NO_FATAL_FAILURE(view_desktop("media-session-cpu", "gdi", "cpu"));
  EXPECT_EQ(qsv_counts(), counts_at_hang) << "the CPU-safe helper never used the hardware encoder";
  EXPECT_EQ(launches().size(), 2u);
}

}  // namespace
}  // namespace ostrel::service
