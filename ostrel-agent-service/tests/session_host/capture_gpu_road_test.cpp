// GPU frames on the capture helper's road: with an Intel adapter in the host
// layer and the stand-in Quick Sync encoder, the helper's session loop asks
// its real capture worker (the service executable on the Xvfb console
// desktop) for GPU output, imports the shared textures (unnamed memory
// segments) the worker leases, and the frame relay encodes them in hardware
// from D3D11 memory for the media peer; no frame takes the CPU path.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "scoped_environment.hpp"
#include "session_host/capture_session.hpp"
#include "support/fake_frame_transport.hpp"
#include "support/gst_standins.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service {
namespace {

namespace dxgi = platform::dxgi;
using namespace std::chrono_literals;

constexpr dxgi::Luid kIntel{0x4242, 0};

class CaptureGpuRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_gst_standins();
    testing::reset_qsv_standins();
    ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0}}).ok());
    auto xvfb = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    auto painter = ostrel::testing::XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter) << painter.error();
    (*painter)->quadrants(0, 0, xvfb_->width(), xvfb_->height());
    painter_ = std::move(painter).value();
  }
  void TearDown() override { testing::reset_qsv_standins(); }
  std::string agent_log() const {
    const auto path = root_.program_data() / "Ostrel" / "agent.log";
    return std::filesystem::exists(path) ? ostrel::testing::read_file(path) : std::string();
  }

  ostrel::testing::ScopedHostRoot root_;
  ostrel::testing::ScopedEnvironment env_{{{"OSTREL_HOST_ROOT", root_.root().string()},
                          {"OSTREL_H264_ENCODER", std::nullopt},
                          {"OSTREL_H264_TRANSFER", std::nullopt},
                          {"OSTREL_CAPTURE_BACKEND", std::nullopt}}};
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;  // outlives the worker
  std::unique_ptr<ostrel::testing::XPainter> painter_;
  std::shared_ptr<testing::FakeTransportState> transport_ = std::make_shared<testing::FakeTransportState>();
};

TEST_F(CaptureGpuRoad, TheWorkersSharedTexturesAreEncodedInHardwareEndToEnd) {
  auto created = FrameRelay::create("https://control.example.test/api/v2", "device-1",
                                    std::make_unique<testing::FakeFrameTransport>(transport_));
  ASSERT_TRUE(created.ok());
  std::shared_ptr<FrameRelay> relay(std::move(created).value());
  ASSERT_TRUE(relay->wants_gpu_frames());

  CaptureSessionWorld world = real_capture_session_world();
  world.launch_worker = [](const CaptureWorkerLaunchRequest& request, WakeSignal wake) {
    return launch_desktop_capture_process(request, std::move(wake), {OSTREL_SERVICE_HOST});
  };
  std::vector<std::string> lines;
  world.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto [tx, rx] = make_wake_channel(1);
  CaptureSession session(CaptureSessionShared{std::make_shared<core::input_broker::SharedCaptureBounds>(),
                                              std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>(),
                                              DisplayViewState("primary-device-1"), relay,
                                              std::make_shared<std::atomic<bool>>(false)},
                         std::move(world), std::move(rx), tx, /*cpu_safe=*/false, /*diagnostics=*/false);

  const auto sent = [&] {
    std::lock_guard lock(transport_->mu);
    return transport_->sent.size();
  };
  // The desktop changes between passes, so the worker has new frames.
  std::uint32_t shade = 0;
  ASSERT_TRUE(ostrel::testing::eventually([&] {
    painter_->fill(0, 0, 64, 64, (shade += 0x10) & 0xff);
    return session.run_pass() && sent() >= 3;
  }, 30s))
      << ::testing::PrintToString(lines) << " published=" << session.frames_published()
      << " topology=" << session.topology_known() << " demand=" << (session.last_demand() ? session.last_demand()->enabled : -1)
      << " gpu=" << session.gpu_frames() << " seq=" << session.last_frame_sequence() << " log=" << agent_log();
  EXPECT_TRUE(session.has_worker());
  EXPECT_TRUE(session.last_demand()->gpu_output);
  EXPECT_TRUE(session.gpu_frames());
  EXPECT_FALSE(session.gpu_block());
  EXPECT_EQ(relay->encoder_acceleration(), "gpu");
  const auto qsv = testing::qsv_stats("qsvh264enc");
  EXPECT_GE(qsv.d3d11_frames, 3u);
  EXPECT_EQ(qsv.d3d11_frames, qsv.frames) << "every frame came as a texture";
  EXPECT_GE(session.frames_published(), 3u);
  // No import failure, quarantine or CPU-safe switch on the way.
  EXPECT_EQ(lines, std::vector<std::string>{"desktop transition generation 1: capture worker attached to Default"});
}

}  // namespace
}  // namespace ostrel::service
