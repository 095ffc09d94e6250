#include "ostrel/platform/d3d11.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/hresult.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::d3d11 {
namespace {

constexpr dxgi::Luid kGpu{0x10, 0};
constexpr dxgi::Luid kOther{0x20, 0};
constexpr dxgi::Luid kSoftware{0x30, 0};

class D3d11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dxgi::set_adapters({{"Software", 0x1414, 1, kSoftware, dxgi::kAdapterFlagSoftware},
                                    {"GPU", 0x8086, 2, kGpu, 0},
                                    {"Other", 0x1002, 3, kOther, 0}})
                    .ok());
  }
  void TearDown() override { faults::clear(); }

  Device on(std::uint32_t index, std::uint32_t flags = 0) {
    auto factory = dxgi::Factory::create();
    auto adapter = factory->enum_adapters1(index);
    auto device = create_device(&*adapter, kDriverTypeUnknown, flags);
    EXPECT_TRUE(device.ok());
    return *device;
  }
  static Texture2DDesc shared_desc(std::uint32_t w = 4, std::uint32_t h = 4) {
    Texture2DDesc d;
    d.width = w;
    d.height = h;
    d.format = kFormatB8G8R8A8Unorm;
    d.misc_flags = kMiscSharedKeyedMutex | kMiscSharedNtHandle;
    return d;
  }

  testing::ScopedHostRoot root_;
};

TEST_F(D3d11, AdaptersAndDevices) {
  auto factory = dxgi::Factory::create();
  ASSERT_TRUE(factory.ok());
  EXPECT_EQ(factory->enum_adapters1(1)->get_desc1()->adapter_luid, kGpu);
  EXPECT_EQ(factory->enum_adapters1(3).error(), hresult::kDxgiNotFound);
  // The factory keeps the adapters it saw when it was made.
  ASSERT_TRUE(dxgi::set_adapters({}).ok());
  EXPECT_TRUE(factory->enum_adapters1(2).ok());
  EXPECT_EQ(dxgi::Factory::create()->enum_adapters1(0).error(), hresult::kDxgiNotFound);
  EXPECT_EQ(create_device(nullptr, kDriverTypeHardware, 0).error(), hresult::kDxgiUnsupported);
}

TEST_F(D3d11, HardwareDeviceAndVideoSupport) {
  auto device = create_device(nullptr, kDriverTypeHardware, kCreateDeviceBgraSupport);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->get_adapter()->get_desc1()->adapter_luid, kGpu);  // the first hardware adapter
  auto factory = dxgi::Factory::create();
  auto software = factory->enum_adapters1(0);
  EXPECT_EQ(create_device(&*software, kDriverTypeUnknown, kCreateDeviceBgraSupport | kCreateDeviceVideoSupport).error(),
            hresult::kDxgiUnsupported);
  EXPECT_TRUE(create_device(&*software, kDriverTypeUnknown, kCreateDeviceBgraSupport).ok());
  EXPECT_EQ(create_device(&*software, kDriverTypeHardware, 0).error(), hresult::kInvalidArg);
  EXPECT_FALSE(device->set_multithread_protected(true));
  EXPECT_TRUE(device->get_multithread_protected());
}

TEST_F(D3d11, KeyedMutexKeysAndHolder) {
  Device device = on(1);
  auto texture = device.create_texture2d(shared_desc());
  ASSERT_TRUE(texture.ok());
  auto mutex = texture->keyed_mutex();
  ASSERT_TRUE(mutex.ok());
  EXPECT_EQ(mutex->release_sync(1), hresult::kDxgiInvalidCall);  // not held
  EXPECT_EQ(mutex->acquire_sync(1, 0), hresult::kWaitTimeout);   // free under key 0
  EXPECT_EQ(mutex->acquire_sync(0, 0), hresult::kOk);
  EXPECT_EQ(mutex->acquire_sync(0, 0), hresult::kWaitTimeout);  // held
  EXPECT_EQ(mutex->release_sync(5), hresult::kOk);
  EXPECT_EQ(mutex->acquire_sync(0, 0), hresult::kWaitTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex->acquire_sync(4, 30), hresult::kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(mutex->acquire_sync(5, 0), hresult::kOk);

  // Another device opening the same texture sees the same mutex.
  auto handle = texture->create_shared_handle(kSharedResourceRead | kSharedResourceWrite);
  ASSERT_TRUE(handle.ok());
  auto opened = on(1).open_shared_resource1(*handle);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->keyed_mutex()->acquire_sync(5, 0), hresult::kWaitTimeout);
  EXPECT_EQ(mutex->release_sync(6), hresult::kOk);
  EXPECT_EQ(opened->keyed_mutex()->acquire_sync(6, 0), hresult::kOk);
}

TEST_F(D3d11, SharingNeedsTheFlagsAndTheSameAdapter) {
  Device device = on(1);
  Texture2DDesc plain = shared_desc();
  plain.misc_flags = 0;
  auto texture = device.create_texture2d(plain);
  ASSERT_TRUE(texture.ok());
  EXPECT_EQ(texture->keyed_mutex().error(), hresult::kNoInterface);
  EXPECT_EQ(texture->create_shared_handle(kSharedResourceRead).error(), hresult::kInvalidArg);

  auto shared = device.create_texture2d(shared_desc());
  auto handle = shared->create_shared_handle(kSharedResourceRead);
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(on(2).open_shared_resource1(*handle).error(), hresult::kInvalidArg);
  EXPECT_EQ(device.open_shared_resource1(0x4444).error(), hresult::kInvalidArg);
  EXPECT_EQ(device.open_shared_resource1(handles::kCurrentProcess).error(), hresult::kInvalidArg);
}

TEST_F(D3d11, TextureDescriptionsAndCpuAccess) {
  Device device = on(1);
  Texture2DDesc d = shared_desc(4, 2);
  d.misc_flags = 0;
  std::vector<std::uint8_t> pixels(32);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
  auto source = device.create_texture2d(d, pixels.data(), 16);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(device.immediate_context().map(*source, 0, kMapRead, 0).error(), hresult::kInvalidArg);

  Texture2DDesc s = d;
  s.usage = kUsageStaging;
  s.cpu_access_flags = kCpuAccessRead;
  auto staging = device.create_texture2d(s);
  ASSERT_TRUE(staging.ok());
  EXPECT_EQ(device.immediate_context().map(*staging, 0, kMapWrite, 0).error(), hresult::kInvalidArg);
  device.immediate_context().copy_resource(*staging, *source);
  auto mapped = device.immediate_context().map(*staging, 0, kMapRead, kMapFlagDoNotWait);
  ASSERT_TRUE(mapped.ok());
  EXPECT_EQ(mapped->row_pitch, 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(mapped->data, mapped->data + 32), pixels);

  const std::pair<const char*, std::function<void(Texture2DDesc&)>> refused[] = {
      {"two mips", [](auto& x) { x.mip_levels = 2; }},
      {"array of two", [](auto& x) { x.array_size = 2; }},
      {"multisampled", [](auto& x) { x.sample_count = 4; }},
      {"unknown format", [](auto& x) { x.format = 2; }},
      {"no width", [](auto& x) { x.width = 0; }},
      {"staging without CPU access", [](auto& x) { x.usage = kUsageStaging; }},
      {"shared staging", [](auto& x) {
         x.usage = kUsageStaging;
         x.cpu_access_flags = kCpuAccessRead;
         x.misc_flags = kMiscSharedNtHandle;
       }},
  };
  for (const auto& [name, mutate] : refused) {
    Texture2DDesc x = d;
    mutate(x);
    EXPECT_EQ(device.create_texture2d(x).error(), hresult::kInvalidArg) << name;
  }
  faults::inject("ID3D11Device::CreateTexture2D", static_cast<std::uint32_t>(hresult::kOutOfMemory));
  EXPECT_EQ(device.create_texture2d(d).error(), hresult::kOutOfMemory);
}

TEST(HResultText, SystemTextAndCode) {
  EXPECT_EQ(windows_error_text(hresult::kDxgiUnsupported),
            "The device or driver does not support the requested functionality. (0x887A0004)");
  EXPECT_EQ(windows_error_text(hresult::code(0x80FF0001)), "0x80FF0001");
  EXPECT_EQ(hresult_hex(hresult::kWaitAbandoned), "0x00000080");
  EXPECT_EQ(hresult::from_win32(5), hresult::kAccessDenied);
  EXPECT_EQ(hresult::from_win32(0), hresult::kOk);
}

}  // namespace
}  // namespace ostrel::platform::d3d11
