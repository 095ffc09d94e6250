#include "ostrel/platform/dxgi_duplication.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ostrel/platform/display_config.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::platform::dxgi {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::ScopedHostRoot;
using ostrel::testing::XPainter;
using ostrel::testing::XvfbServer;

const AdapterDesc kGpu{"Ostrel Test GPU", 0x8086, 0x1234, Luid{0x5100, 0}, 0};
const AdapterDesc kSoftware{"Microsoft Basic Render Driver", 0x1414, 0x8c, Luid{0x5200, 0}, kAdapterFlagSoftware};

// Two monitors side by side: 320 x 240 primary at the origin, 160 x 120 to
// its right.
class Duplication : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    XvfbServer::Options options;
    options.width = 480;
    options.height = 240;
    options.monitors = {{0, 0, 320, 240}, {320, 0, 160, 120}};
    auto started = XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value().release();
    auto painter = XPainter::open(xvfb_->display());
    ASSERT_TRUE(painter.ok()) << painter.error();
    painter_ = std::move(painter).value().release();
  }
  static void TearDownTestSuite() {
    delete painter_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(set_adapters({kSoftware, kGpu}).ok());
    set_input_desktop(u"Default");
    tokens::ProcessIdentity id;
    id.token = tokens::local_system_token(1);
    ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
    painter_->fill(0, 0, 480, 240, 0x000000);
  }
  void TearDown() override { faults::clear(); }

  static void set_input_desktop(std::optional<std::u16string> desktop) {
    sessions::Session s;
    s.id = 1;
    s.input_desktop = std::move(desktop);
    s.x_display = xvfb_->display();
    ASSERT_TRUE(sessions::put_session(s).ok());
  }

  Adapter gpu() {
    auto factory = Factory::create();
    EXPECT_TRUE(factory.ok());
    return factory->enum_adapters1(1).value();
  }
  d3d11::Device device() {
    Adapter a = gpu();
    return d3d11::create_device(&a, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport).value();
  }
  OutputDuplication duplicate(std::uint32_t output = 0) {
    auto o = enum_outputs(gpu(), output);
    EXPECT_TRUE(o.ok());
    auto dup = o->query_output1()->duplicate_output(device_);
    EXPECT_TRUE(dup.ok()) << hresult_hex(dup.error());
    return std::move(dup).value();
  }
  // The held frame's pixel at (x, y) as 0xRRGGBB, read through a staging copy.
  std::uint32_t pixel(const AcquiredFrame& frame, std::uint32_t x, std::uint32_t y) {
    auto texture = frame.resource->texture();
    EXPECT_TRUE(texture.ok());
    d3d11::Texture2DDesc desc = texture->desc();
    desc.usage = d3d11::kUsageStaging;
    desc.bind_flags = 0;
    desc.cpu_access_flags = d3d11::kCpuAccessRead;
    auto staging = device_.create_texture2d(desc).value();
    auto context = device_.immediate_context();
    context.copy_resource(staging, *texture);
    auto mapped = context.map(staging, 0, d3d11::kMapRead, d3d11::kMapFlagDoNotWait).value();
    const std::uint8_t* p = mapped.data + y * mapped.row_pitch + x * 4;
    const std::uint32_t rgb = (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    context.unmap(staging, 0);
    return rgb;
  }

  ScopedHostRoot host_;
  d3d11::Device device_;
  static XvfbServer* xvfb_;
  static XPainter* painter_;
};
XvfbServer* Duplication::xvfb_ = nullptr;
XPainter* Duplication::painter_ = nullptr;

TEST_F(Duplication, TheMonitorsAreTheOutputsOfTheFirstHardwareAdapter) {
  auto factory = Factory::create().value();
  EXPECT_EQ(enum_outputs(factory.enum_adapters1(0).value(), 0).error(), hresult::kDxgiNotFound) << "software";
  const Adapter a = factory.enum_adapters1(1).value();
  const std::vector<std::pair<std::u16string, monitors::Rect>> expected = {
      {u"\\\\.\\DISPLAY1", {0, 0, 320, 240}}, {u"\\\\.\\DISPLAY2", {320, 0, 480, 120}}};
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    auto desc = enum_outputs(a, i)->get_desc();
    ASSERT_TRUE(desc.ok());
    EXPECT_EQ(utf16::until_nul(desc->device_name), expected[i].first);
    EXPECT_EQ(desc->desktop_coordinates, expected[i].second);
    EXPECT_TRUE(desc->attached_to_desktop);
    // The display device of the same name, primary for the first.
    display_config::DisplayDevice device;
    ASSERT_TRUE(display_config::enum_display_devices(std::nullopt, i, device));
    EXPECT_EQ(utf16::until_nul(device.device_name), expected[i].first);
    EXPECT_EQ(utf16::to_utf8_lossy(utf16::until_nul(device.device_string)), "Ostrel Test GPU");
    EXPECT_EQ(device.state_flags & display_config::kDisplayDevicePrimaryDevice,
              i == 0 ? display_config::kDisplayDevicePrimaryDevice : 0u);
  }
  EXPECT_EQ(enum_outputs(a, 2).error(), hresult::kDxgiNotFound);
  faults::inject("IDXGIAdapter1::EnumOutputs", static_cast<std::uint32_t>(hresult::kFail));
  EXPECT_EQ(enum_outputs(a, 0).error(), hresult::kFail);
}

TEST_F(Duplication, FramesArriveOnlyWhenTheOutputChanges) {
  device_ = device();
  painter_->quadrants(10, 20, 100, 60);
  OutputDuplication dup = duplicate();
  EXPECT_EQ(dup.get_desc().width, 320u);
  EXPECT_EQ(dup.get_desc().height, 240u);

  // The first acquisition carries the picture.
  auto first = dup.acquire_next_frame(1000);
  ASSERT_TRUE(first.ok()) << hresult_hex(first.error());
  EXPECT_NE(first->info.last_present_time, 0);
  EXPECT_EQ(pixel(*first, 10, 20), 0xFF0000u);
  EXPECT_EQ(pixel(*first, 109, 79), 0x0000FFu);
  EXPECT_EQ(pixel(*first, 9, 20), 0u);
  EXPECT_EQ(dup.acquire_next_frame(10).error(), hresult::kDxgiInvalidCall) << "one frame at a time";
  EXPECT_EQ(dup.release_frame(), hresult::kOk);
  EXPECT_EQ(dup.release_frame(), hresult::kDxgiInvalidCall);

  // Nothing drawn, or drawn on the other monitor only: a time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dup.acquire_next_frame(60).error(), hresult::kDxgiWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  painter_->fill(400, 10, 20, 20, 0xFFFFFF);
  EXPECT_EQ(dup.acquire_next_frame(60).error(), hresult::kDxgiWaitTimeout);

  painter_->fill(200, 200, 10, 10, 0x00FF00);
  auto second = dup.acquire_next_frame(1000);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->info.last_present_time, 0);
  EXPECT_EQ(pixel(*second, 205, 205), 0x00FF00u);
  EXPECT_EQ(dup.release_frame(), hresult::kOk);
}

TEST_F(Duplication, ThePointerAloneGivesAFrameWithoutAPicture) {
  device_ = device();
  OutputDuplication dup = duplicate();
  ASSERT_TRUE(dup.acquire_next_frame(1000).ok());
  ASSERT_EQ(dup.release_frame(), hresult::kOk);
  ASSERT_EQ(dup.acquire_next_frame(30).error(), hresult::kDxgiWaitTimeout);
  painter_->warp_pointer(50, 60);
  auto moved = dup.acquire_next_frame(1000);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->info.last_present_time, 0);
  EXPECT_NE(moved->info.last_mouse_update_time, 0);
  EXPECT_EQ(moved->info.pointer_x, 50);
  EXPECT_EQ(moved->info.pointer_y, 60);
  EXPECT_TRUE(moved->info.pointer_visible);
  EXPECT_EQ(dup.release_frame(), hresult::kOk);
}

TEST_F(Duplication, PointerShapes) {
  device_ = device();
  OutputDuplication dup = duplicate();
  auto first = dup.acquire_next_frame(1000);
  ASSERT_TRUE(first.ok());
  ASSERT_GT(first->info.pointer_shape_buffer_size, 0u) << "the cursor's shape comes with the first frame";
  std::vector<std::uint8_t> buffer(first->info.pointer_shape_buffer_size);
  std::uint32_t required = 0;
  PointerShapeInfo info;
  EXPECT_EQ(dup.get_frame_pointer_shape(std::span(buffer).first(3), &required, &info), hresult::kDxgiMoreData);
  EXPECT_EQ(required, buffer.size());
  EXPECT_EQ(dup.get_frame_pointer_shape(buffer, &required, &info), hresult::kOk);
  EXPECT_EQ(info.type, kPointerShapeColor);
  EXPECT_EQ(info.pitch * info.height, required);
  ASSERT_EQ(dup.release_frame(), hresult::kOk);

  set_next_pointer_shape_size(16'777'217);
  auto big = dup.acquire_next_frame(1000);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->info.pointer_shape_buffer_size, 16'777'217u);
  EXPECT_EQ(dup.release_frame(), hresult::kOk);
}

TEST_F(Duplication, ADesktopSwitchOrAnArmedAccessLossLosesItForGood) {
  device_ = device();
  OutputDuplication dup = duplicate();
  ASSERT_TRUE(dup.acquire_next_frame(1000).ok());
  ASSERT_EQ(dup.release_frame(), hresult::kOk);
  set_input_desktop(u"Winlogon");
  EXPECT_EQ(dup.acquire_next_frame(200).error(), hresult::kDxgiAccessLost);
  set_input_desktop(u"Default");
  EXPECT_EQ(dup.acquire_next_frame(50).error(), hresult::kDxgiAccessLost) << "a new duplication is needed";

  OutputDuplication again = duplicate();
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hresult::kDxgiWaitTimeout));
  EXPECT_EQ(again.acquire_next_frame(1000).error(), hresult::kDxgiWaitTimeout);
  ASSERT_TRUE(again.acquire_next_frame(1000).ok());
  ASSERT_EQ(again.release_frame(), hresult::kOk);
  faults::inject("IDXGIOutputDuplication::AcquireNextFrame", static_cast<std::uint32_t>(hresult::kDxgiAccessLost));
  EXPECT_EQ(again.acquire_next_frame(1000).error(), hresult::kDxgiAccessLost);
  painter_->fill(0, 0, 10, 10, 0xFFFFFF);
  EXPECT_EQ(again.acquire_next_frame(100).error(), hresult::kDxgiAccessLost);
}

TEST_F(Duplication, TheSecureDesktopAndForeignDevicesAreRefused) {
  device_ = device();
  auto output = enum_outputs(gpu(), 0)->query_output1().value();
  set_input_desktop(std::nullopt);
  EXPECT_EQ(output.duplicate_output(device_).error(), hresult::kAccessDenied);
  set_input_desktop(u"Default");
  Factory factory = Factory::create().value();
  Adapter software = factory.enum_adapters1(0).value();
  auto other = d3d11::create_device(&software, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport).value();
  EXPECT_EQ(output.duplicate_output(other).error(), hresult::kInvalidArg);
  EXPECT_TRUE(output.duplicate_output(device_).ok());
}

}  // namespace
}  // namespace ostrel::platform::dxgi
