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

#include "console_session.hpp"
#include "eventually.hpp"
#include "frame_relay/h264/qsv.hpp"
#include "heartbeat_transport.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "remote_agent_policy_runtime.hpp"
#include "scoped_environment.hpp"
#include "session_host/capture_helper.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/browser_world.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::eventually;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = testing::kBrowserDevice;

class CaptureHelperGpuRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // This process's GStreamer is set up before the plug-in path below, which
    // only the helpers it starts see: it has its own stand-ins.
    ASSERT_TRUE(initialize_gstreamer().ok());
    previous_root_ = platform::host_root();
    platform::set_host_root(host_.path());
    env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"OSTREL_HOST_ROOT", host_.path().string()}, {"ProgramData", platform::program_data_directory().string()}});
    ASSERT_TRUE(platform::dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, platform::dxgi::Luid{0x4242, 0}, 0}}).ok());
    auto started = testing::BrowserWorld::start(host_.path());
    ASSERT_TRUE(started.ok()) << started.error();
    world_ = std::move(started).value();
    auto& plane = world_->plane();
    auto xvfb = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    const auto data = host_.path() / "data";
    helper_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", plane.ca_file()},
        {"OSTREL_DATA_DIRECTORY", data.string()},
        {"OSTREL_DEVICE_ID", std::string(kDevice)},
        {"OSTREL_ADMIN_SIGNING_KEY_ID", plane.admin_signing_key_id()},
        {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane.admin_signing_public_key()},
        {"OSTREL_ADMIN_HPKE_KEY_ID", plane.admin_hpke_key_id()},
        {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", plane.admin_hpke_public_key()},
        {"OSTREL_H264_ENCODER", std::nullopt},
        {"OSTREL_H264_TRANSFER", std::nullopt},
        {"OSTREL_CAPTURE_BACKEND", std::nullopt},
        // The stand-in plug-ins, scanned inside the helper (they take the
        // host layer's graphics from it), with a registry of this test's own.
        {"GST_PLUGIN_PATH_1_0", std::string(OSTREL_GST_STANDIN_PLUGINS)},
        {"GST_REGISTRY_1_0", (host_.path() / "gstreamer-registry.bin").string()},
        {"GST_REGISTRY_FORK", "no"},
        {"OSTREL_TEST_QSV_HANG_FILE", hang_file().string()},
        {"OSTREL_TEST_QSV_COUNTS_FILE", counts_file().string()}});
    // Support is admitted by the Agent policy, without asking the console user.
    ASSERT_TRUE(plane.control("POST", "/__test/agent-policy",
                              Json{{"revision", 5}, {"remote_support", {{"require_local_confirmation", false}}}}.dump())
                    .ok());
    core::HttpHeartbeatTransport transport;
    core::remote_agent_policy::Runtime policy({plane.origin() + "/api/v2", kDevice, data, plane.admin_signing_key_id(),
                                               plane.admin_signing_public_key()},
                                              world_->credentials(), transport, core::system_clocks(),
                                              [](std::string_view) {});
    ASSERT_TRUE(policy.run_pass().ok());
    auto painter = ostrel::testing::XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter) << painter.error();
    (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
    painter_ = std::move(painter).value();
  }

  void TearDown() override {
    stop_.store(true);
    if (supervisor_.joinable()) supervisor_.join();
    world_.reset();
    platform::set_host_root(previous_root_);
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
    const std::string points = "window.samplePixels([[80,80],[1200,80],[80,720],[1200,720]])";
    EXPECT_TRUE(eventually([&] {
      const Json px = eval(points);
      const auto near = [](const Json& p, int r, int g, int b) {
        return std::abs(p[0].get<int>() - r) < 64 && std::abs(p[1].get<int>() - g) < 64 &&
               std::abs(p[2].get<int>() - b) < 64;
      };
      return px.size() == 4 && near(px[0], 255, 0, 0) && near(px[1], 0, 255, 0) && near(px[2], 255, 255, 255) &&
             near(px[3], 0, 0, 255);
    }, 30s)) << eval(points).dump() << diagnostics();
    ASSERT_TRUE(world_->page_true("op", "window.session.controlOpen"));
    eval(R"(window.send("ostrel.control.v1", {v: 1, session_id: ")" + session_id +
         R"(", type: "hello", id: "hello-1"}))");
    const std::string reported =
        R"(window.session.messages.some(m => m.body && m.body.type === "desktop_state" && m.body.capture_backend === ")" +
        backend + R"(" && m.body.encoder_acceleration === ")" + acceleration + R"("))";
    EXPECT_TRUE(world_->page_true("op", reported, 30s)) << eval("window.session.messages").dump() << diagnostics();
  }

  ostrel::testing::TempDir host_{"ostrel-capture-helper-gpu"};
  std::filesystem::path previous_root_;
  std::optional<ostrel::testing::ScopedEnvironment> env_;
  std::unique_ptr<testing::BrowserWorld> world_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;  // outlives the helpers
  std::unique_ptr<ostrel::testing::XPainter> painter_;
  std::optional<ostrel::testing::ScopedEnvironment> helper_env_;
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
