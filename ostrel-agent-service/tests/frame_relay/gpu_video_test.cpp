#include "frame_relay/gpu_video.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "frame_relay/h264/qsv.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/gst_d3d11.hpp"
#include "ostrel/platform/hresult.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;

constexpr dxgi::Luid kIntel{0x4242, 0};

class GpuVideo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize_gstreamer().ok());
    ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0}}).ok());
    device_ = new_device();
  }
  void TearDown() override { platform::faults::clear(); }

  static d3d11::Device new_device() {
    auto factory = dxgi::Factory::create();
    auto adapter = factory->enum_adapters1(0);
    auto device = d3d11::create_device(&*adapter, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport);
    EXPECT_TRUE(device.ok());
    return *device;
  }

  d3d11::Texture2D texture(const d3d11::Device& device, std::uint32_t w, std::uint32_t h,
                           std::uint32_t format = d3d11::kFormatB8G8R8A8Unorm) {
    std::vector<std::uint8_t> pixels(std::size_t{4} * w * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
    d3d11::Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = format;
    auto t = device.create_texture2d(desc, pixels.data(), 4 * w);
    EXPECT_TRUE(t.ok());
    return *t;
  }

  ostrel::testing::ScopedHostRoot root_;
  d3d11::Device device_;
};

TEST_F(GpuVideo, ThePreferredAdapterIsTheFirstIntelHardwareOne) {
  struct Case {
    const char* name;
    std::vector<dxgi::AdapterDesc> adapters;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"software first, then Intel",
       {{"Basic Render", 0x1414, 0x8c, {0x11, 0}, dxgi::kAdapterFlagSoftware}, {"Intel", 0x8086, 1, {0x22, 1}, 0}},
       0x100000022u},
      {"AMD and NVIDIA only", {{"AMD", 0x1002, 1, {0x33, 0}, 0}, {"NVIDIA", 0x10de, 1, {0x44, 0}, 0}}, std::nullopt},
      {"Intel in software", {{"Intel WARP", 0x8086, 1, {0x55, 0}, dxgi::kAdapterFlagSoftware}}, std::nullopt},
      {"Intel with LUID 0, then another", {{"Intel", 0x8086, 1, {0, 0}, 0}, {"Intel", 0x8086, 2, {0x66, 0}, 0}}, 0x66u},
      {"no adapters", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dxgi::set_adapters(c.adapters).ok());
    EXPECT_EQ(gpu_video::preferred_hardware_adapter_luid(), c.want) << c.name;
  }
  std::vector<dxgi::AdapterDesc> many(64, dxgi::AdapterDesc{"AMD", 0x1002, 1, {0x77, 0}, 0});
  many.push_back({"Intel", 0x8086, 1, {0x88, 0}, 0});
  ASSERT_TRUE(dxgi::set_adapters(many).ok());
  EXPECT_EQ(gpu_video::preferred_hardware_adapter_luid(), std::nullopt);

  ASSERT_TRUE(dxgi::set_adapters({{"Intel", 0x8086, 1, {0x99, 0}, 0}}).ok());
  platform::faults::inject("IDXGIAdapter1::GetDesc1", static_cast<std::uint32_t>(platform::hresult::kFail));
  EXPECT_EQ(gpu_video::preferred_hardware_adapter_luid(), std::nullopt);
}

TEST_F(GpuVideo, PreparesAPrivateCopyWrappedAsD3d11Memory) {
  const d3d11::Texture2D source = texture(device_, 1920, 1080);
  auto prepared = gpu_video::prepare_surface(device_, source, 1920, 1080, std::make_shared<int>(1));
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  ASSERT_EQ(gst_buffer_n_memory(prepared->buffer.get()), 1u);
  GstMemory* memory = gst_buffer_peek_memory(prepared->buffer.get(), 0);
  EXPECT_TRUE(gst_memory_is_type(memory, platform::gst_d3d11::kMemoryName));
  EXPECT_EQ(gst_memory_get_sizes(memory, nullptr, nullptr), std::size_t{1920} * 1080 * 4);
  auto copy = platform::gst_d3d11::memory_texture(memory);
  ASSERT_TRUE(copy);
  EXPECT_FALSE(copy->same_object(source));
  EXPECT_EQ(copy->desc().bind_flags, d3d11::kBindShaderResource);
  // The copy holds the source's pixels.
  d3d11::Texture2DDesc staging_desc = copy->desc();
  staging_desc.usage = d3d11::kUsageStaging;
  staging_desc.bind_flags = 0;
  staging_desc.cpu_access_flags = d3d11::kCpuAccessRead;
  auto staging = device_.create_texture2d(staging_desc);
  ASSERT_TRUE(staging.ok());
  device_.immediate_context().copy_resource(*staging, *copy);
  auto mapped = device_.immediate_context().map(*staging, 0, d3d11::kMapRead, 0);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->data[4 * 1000], static_cast<std::uint8_t>(4 * 1000 * 7));
  EXPECT_STREQ(gst_context_get_context_type(prepared->context.get()), platform::gst_d3d11::kDeviceHandleContextType);
}

TEST_F(GpuVideo, RefusesSizesAndTexturesThatDoNotFit) {
  struct Case {
    const char* name;
    d3d11::Texture2D source;
    std::uint32_t w, h;
    std::string error;
  } cases[] = {
      {"too wide", texture(device_, 1921, 1080), 1921, 1080, "GPU video dimensions out of bounds"},
      {"empty", texture(device_, 4, 4), 0, 0, "GPU video dimensions out of bounds"},
      {"RGBA", texture(device_, 64, 64, d3d11::kFormatR8G8B8A8Unorm), 64, 64, "GPU source texture description mismatch"},
      {"other size", texture(device_, 64, 64), 64, 32, "GPU source texture description mismatch"},
      {"another device", texture(new_device(), 64, 64), 64, 64, "GPU source texture belongs to another D3D11 device"},
  };
  for (const Case& c : cases) {
    auto token = std::make_shared<int>(0);
    auto prepared = gpu_video::prepare_surface(device_, c.source, c.w, c.h, token);
    ASSERT_FALSE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared.error(), c.error) << c.name;
    EXPECT_EQ(token.use_count(), 1) << c.name;  // released at once
  }
}

TEST_F(GpuVideo, TheTokenLivesUntilGstreamerFreesTheMemory) {
  auto token = std::make_shared<int>(7);
  auto prepared = gpu_video::prepare_surface(device_, texture(device_, 64, 64), 64, 64, token);
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(token.use_count(), 2);
  GstBuffer* extra = gst_buffer_ref(prepared->buffer.get());  // as a pipeline holds it
  prepared->buffer.reset();
  prepared->context.reset();
  EXPECT_EQ(token.use_count(), 2);
  gst_buffer_unref(extra);
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(GpuVideo, OneWrappedDevicePerD3d11Device) {
  auto first = gpu_video::wrapped_device(device_);
  auto again = gpu_video::wrapped_device(device_);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->get(), again->get());
  const d3d11::Device other = new_device();
  auto replaced = gpu_video::wrapped_device(other);
  ASSERT_TRUE(replaced.ok());
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_TRUE((*replaced)->device().same_object(other));
}

TEST_F(GpuVideo, FailuresOfTheGstreamerAndDirect3dCallsAreReported) {
  struct Case {
    const char* call;
    std::string error;
  } cases[] = {
      {"gst_d3d11_device_new_wrapped", "GStreamer could not wrap the capture D3D11 device"},
      {"gst_d3d11_context_new", "GStreamer D3D11 context creation failed"},
      {"gst_d3d11_allocator_alloc_wrapped", "GStreamer could not wrap the private GPU texture"},
      {"ID3D11Device::CreateTexture2D",
       "GPU private texture creation failed: " + platform::windows_error_text(platform::hresult::kOutOfMemory)},
  };
  for (const Case& c : cases) {
    const d3d11::Device fresh = new_device();  // not yet wrapped
    const d3d11::Texture2D source = texture(fresh, 16, 16);
    auto token = std::make_shared<int>(0);
    platform::faults::inject(c.call, static_cast<std::uint32_t>(platform::hresult::kOutOfMemory));
    auto prepared = gpu_video::prepare_surface(fresh, source, 16, 16, token);
    platform::faults::clear();
    ASSERT_FALSE(prepared.ok()) << c.call;
    EXPECT_EQ(prepared.error(), c.error);
    EXPECT_EQ(token.use_count(), 1) << c.call;
  }
}

}  // namespace
}  // namespace ostrel::service
