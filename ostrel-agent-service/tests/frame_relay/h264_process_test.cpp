// The H.264 encoder in a process of its own: with this machine's GStreamer
// registry (no Quick Sync stand-ins) and, with the stand-ins, the diagnostic
// hang that the media watchdog must end.
#include <gtest/gtest.h>

#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/process.hpp"
#include "support/media_peer.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace dxgi = platform::dxgi;

class H264Process : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, {0x4242, 0}, 0}}).ok()); }
  std::string run(const std::vector<std::string>& arguments) {
    auto peer = testing::MediaPeer::start(arguments, root_.root());
    if (!peer) return "not started";
    std::string line = peer->read_line();
    EXPECT_EQ(peer->wait().code, 0u);
    return line;
  }
  ostrel::testing::ScopedHostRoot root_;
};

TEST_F(H264Process, WithoutQuickSyncAutoUsesOpenH264AndHardwareRequiredFails) {
  EXPECT_EQ(run({"h264-encoder", "auto", "4242"}), "ok cpu_active=1 fallback=1");
  EXPECT_EQ(run({"h264-encoder", "auto", "none"}), "ok cpu_active=1 fallback=1");
  EXPECT_EQ(run({"h264-encoder", "cpu", "4242"}), "ok cpu_active=1 fallback=0");
  const std::string required = run({"h264-encoder", "hardware-required", "4242"});
  // The system's "qsv" plug-in is present without features, or absent.
  EXPECT_TRUE(required == "err required H.264 hardware encoder failed: QSV plugin exposes no hardware H.264 factory" ||
              required.rfind("err required H.264 hardware encoder failed: could not load Intel QSV GStreamer plugin: ",
                             0) == 0)
      << required;
}

TEST_F(H264Process, TheDiagnosticHangEndsTheProcessThroughTheMediaWatchdog) {
  auto peer = testing::MediaPeer::start({"h264-hang", "4242"}, root_.root());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->read_line(), "encoded 1");
  EXPECT_EQ(peer->read_line(), "encoded 2");
  EXPECT_EQ(peer->read_line(), "");  // the third submission hangs
  EXPECT_EQ(peer->wait().code, platform::kMediaWatchdogExitCode);
}

}  // namespace
}  // namespace ostrel::service
