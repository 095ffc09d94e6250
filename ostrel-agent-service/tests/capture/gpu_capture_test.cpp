#include "capture/gpu_capture.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "capture/gpu_surface.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/system_info.hpp"
#include "support/media_peer.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
namespace handles = platform::handles;

constexpr dxgi::Luid kGpu{0x1234, 0};
constexpr dxgi::Luid kSoftware{0x99, 0};
constexpr dxgi::Luid kOtherGpu{0x5678, 1};
constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 32;

// Two hardware adapters and a software one; a device on the first.
class GpuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dxgi::set_adapters({{"Test GPU", 0x8086, 0x3e92, kGpu, 0},
                                    {"Basic render", 0x1414, 0x8c, kSoftware, dxgi::kAdapterFlagSoftware},
                                    {"Other GPU", 0x10de, 0x1, kOtherGpu, 0}})
                    .ok());
    auto factory = dxgi::Factory::create();
    ASSERT_TRUE(factory.ok());
    auto adapter = factory->enum_adapters1(0);
    ASSERT_TRUE(adapter.ok());
    auto device = d3d11::create_device(&*adapter, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport);
    ASSERT_TRUE(device.ok());
    device_ = *device;
  }
  void TearDown() override { platform::faults::clear(); }

  // A desktop image whose first pixel is `b g r a`.
  d3d11::Texture2D image(std::uint8_t first, std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
    std::vector<std::uint8_t> pixels(4 * width * height, 0x11);
    pixels[0] = first;
    pixels[1] = 2;
    pixels[2] = 3;
    pixels[3] = 0xFF;
    d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    auto t = device_.create_texture2d(desc, pixels.data(), 4 * width);
    EXPECT_TRUE(t.ok());
    return *t;
  }

  ostrel::testing::ScopedHostRoot root_;
  d3d11::Device device_;
};

// The worker here, the helper in a child process.
class GpuHandOver : public GpuFixture {
 protected:
  void SetUp() override {
    GpuFixture::SetUp();
    helper_ = testing::MediaPeer::start({"lease-helper", "1234", "0"}, root_.root());
    ASSERT_TRUE(helper_);
    auto process = handles::open_process(handles::kProcessDupHandle, helper_->pid());
    ASSERT_TRUE(process.ok());
    helper_process_ = *process;
    auto pool = GpuCapturePool::create(device_, device_.immediate_context(), kWidth, kHeight, helper_->pid(),
                                       helper_process_, &mono_);
    ASSERT_TRUE(pool.ok()) << pool.error().message();
    pool_.emplace(std::move(pool).value());
  }
  void TearDown() override {
    pool_.reset();
    helper_.reset();
    (void)handles::close_handle(helper_process_);
    GpuFixture::TearDown();
  }

  std::optional<GpuSurfaceLeaseDescriptor> publish(std::uint8_t first) {
    auto lease = pool_->publish_from(image(first));
    EXPECT_TRUE(lease.ok()) << lease.error().message();
    return lease.ok() ? *lease : std::nullopt;
  }

  // Sends `command` with the lease in a frame packet; the helper's answer.
  std::string send(char command, const GpuSurfaceLeaseDescriptor& lease) {
    CaptureFrame f;
    f.payload = lease;
    f.desktop_name = "Default";
    f.source_rect = {0, 0, static_cast<std::int32_t>(kWidth), static_cast<std::int32_t>(kHeight)};
    f.desktop_bounds = f.source_rect;
    f.generation = 1;
    f.epoch = 1;
    f.sequence = lease.lease_id;
    f.width = kWidth;
    f.height = kHeight;
    EXPECT_TRUE(helper_->input().write_all(std::string(1, command)).ok());
    auto written = write_capture_frame(helper_->input(), f);
    EXPECT_TRUE(written.ok()) << written.error().message();
    return helper_->read_line();
  }
  std::string command(std::string bytes) {
    EXPECT_TRUE(helper_->input().write_all(bytes).ok());
    return helper_->read_line();
  }

  void expect_keys(std::size_t slot, std::uint64_t consumer, std::uint64_t producer, bool leased) {
    const auto s = pool_->slot_state(slot);
    EXPECT_EQ(s.consumer_key, consumer) << "slot " << slot;
    EXPECT_EQ(s.producer_key, producer) << "slot " << slot;
    EXPECT_EQ(s.leased, leased) << "slot " << slot;
  }

  core::FakeClock clock_;
  struct Mono final : core::MonotonicClock {
    core::FakeClock* clock;
    explicit Mono(core::FakeClock* c) : clock(c) {}
    std::chrono::steady_clock::time_point now() const override { return clock->monotonic_now(); }
  } mono_{&clock_};
  std::unique_ptr<testing::MediaPeer> helper_;
  handles::HandleValue helper_process_ = 0;
  std::optional<GpuCapturePool> pool_;
};

TEST_F(GpuHandOver, EverySlotIsLeasedImportedAndReleased) {
  std::vector<GpuSurfaceLeaseDescriptor> leases;
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto lease = publish(0xA0 + i);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->slot, i);
    EXPECT_EQ(lease->acquire_key, 1u);
    EXPECT_EQ(lease->release_key, 2u);
    EXPECT_EQ(lease->owner_pid, helper_->pid());
    EXPECT_EQ(lease->adapter_luid, kGpu);
    if (!leases.empty()) {
      EXPECT_EQ(lease->lease_id, leases.back().lease_id + 1);
    }
    // The pixels crossed: the helper reads them back from its own device.
    char first[16];
    std::snprintf(first, sizeof first, "%02x0203ff", 0xA0 + i);
    EXPECT_EQ(send('H', *lease),
              "ok lease=" + std::to_string(lease->lease_id) + " slot=" + std::to_string(i) + " first=" + first);
    leases.push_back(*lease);
    expect_keys(i, 1, 2, true);
  }
  // Every received handle was closed after the open.
  EXPECT_EQ(command("N"), "handles 0");

  // All three held: nothing is published, however old the leases are.
  EXPECT_FALSE(publish(1));
  clock_.advance(3s);
  EXPECT_FALSE(publish(1));
  for (std::size_t i = 0; i < 3; ++i) expect_keys(i, 1, 2, true);

  // Slot 1 comes back under the release key and is leased again with keys 3 and 4.
  EXPECT_EQ(command(std::string("R") + char(1)), "released");
  auto again = publish(0xB1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->slot, 1u);
  EXPECT_EQ(again->acquire_key, 3u);
  EXPECT_EQ(again->release_key, 4u);
  EXPECT_EQ(again->lease_id, leases.back().lease_id + 1);
  EXPECT_EQ(send('I', *again), "ok");
  expect_keys(1, 3, 4, true);
  // Imported and released at once: free again under key 4.
  auto third = publish(0xB2);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->slot, 1u);
  EXPECT_EQ(third->acquire_key, 5u);
  EXPECT_EQ(send('I', *third), "ok");
  EXPECT_EQ(command("N"), "handles 0");
}

TEST_F(GpuHandOver, UnimportedLeaseIsReclaimedAfterTwoSeconds) {
  auto first = publish(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(send('D', *first), "dropped");  // read, never imported
  auto second = publish(2);
  auto third = publish(3);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(send('D', *third), "dropped");

  clock_.advance(1900ms);
  EXPECT_FALSE(publish(4));
  for (std::size_t i = 0; i < 3; ++i) expect_keys(i, 1, 2, true);

  clock_.advance(600ms);
  auto reclaimed = publish(5);
  ASSERT_TRUE(reclaimed);
  EXPECT_EQ(reclaimed->slot, 0u);
  EXPECT_EQ(reclaimed->acquire_key, 3u);
  EXPECT_EQ(reclaimed->release_key, 4u);
  expect_keys(0, 3, 4, true);
  EXPECT_EQ(send('D', *reclaimed), "dropped");

  // Slot 1's lease, still unsent, is reclaimed next; sent late, it is stale.
  auto next = publish(6);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->slot, 1u);
  EXPECT_EQ(send('H', *second),
            "err could not open, validate, or acquire the shared GPU surface: shared surface lease timed out");
  EXPECT_EQ(send('H', *next).substr(0, 3), "ok ");
  EXPECT_EQ(command("N"), "handles 0");
}

TEST_F(GpuHandOver, FailedDuplicationRollsTheKeysBack) {
  platform::faults::inject("DuplicateHandle", handles::kErrorAccessDenied);
  auto failed = pool_->publish_from(image(1));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "D3D11 shared capture resource setup failed: DuplicateHandle into helper failed");
  expect_keys(0, 3, 2, false);

  auto lease = publish(2);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->slot, 0u);
  EXPECT_EQ(lease->acquire_key, 3u);
  EXPECT_EQ(lease->release_key, 4u);
  EXPECT_EQ(send('H', *lease).substr(0, 3), "ok ");
}

TEST_F(GpuHandOver, HelperThatEndedWhileHoldingAbandonsTheSlot) {
  auto lease = publish(1);
  ASSERT_TRUE(lease);
  EXPECT_EQ(send('H', *lease).substr(0, 3), "ok ");
  ASSERT_TRUE(helper_->process().terminate(9).ok());
  helper_->wait();
  auto published = pool_->publish_from(image(2));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().message(),
            "D3D11 shared capture resource setup failed: IDXGIKeyedMutex::AcquireSync returned 0x00000080");
  // The helper's handles went with it.
  EXPECT_TRUE(handles::open_handle_values(helper_->pid()).empty());
}

TEST_F(GpuHandOver, WrongSizedSourceIsRefused) {
  auto wrong = pool_->publish_from(image(1, kWidth, kHeight + 1));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "shared capture dimensions do not match the active output");
}

TEST_F(GpuFixture, PoolCreationFailures) {
  auto zero = GpuCapturePool::create(device_, device_.immediate_context(), kWidth, kHeight, 0, 4);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "shared capture dimensions do not match the active output");
  EXPECT_EQ(GpuCapturePool::create(device_, device_.immediate_context(), 0, kHeight, 7, 4).error().kind,
            GpuCaptureErrorKind::kDimensionMismatch);

  const std::size_t before = handles::open_handle_values(platform::current_process_id()).size();
  platform::faults::inject("IDXGIResource1::CreateSharedHandle", static_cast<std::uint32_t>(platform::hresult::kAccessDenied));
  auto failed = GpuCapturePool::create(device_, device_.immediate_context(), kWidth, kHeight, 7, 4);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "D3D11 shared capture resource setup failed: CreateSharedHandle: Access is denied. (0x80070005)");
  platform::faults::inject("ID3D11Device::CreateTexture2D", static_cast<std::uint32_t>(platform::hresult::kOutOfMemory));
  EXPECT_EQ(GpuCapturePool::create(device_, device_.immediate_context(), kWidth, kHeight, 7, 4).error().message(),
            "D3D11 shared capture resource setup failed: CreateTexture2D shared ring: There is not enough memory to "
            "complete the operation. (0x8007000E)");
  // Nothing made before the failure is left open.
  EXPECT_EQ(handles::open_handle_values(platform::current_process_id()).size(), before);
}

TEST(LeaseIds, StartAtOneAndSkipZero) {
  const std::uint64_t a = take_next_lease_id();
  const std::uint64_t b = take_next_lease_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

// ---------------------------------------------------------------------------
// The import's own checks, in this process.

class GpuImport : public GpuFixture {
 protected:
  // A keyed-mutex texture of this process, released under key 1, and a
  // received lease for a handle to it.
  GpuSurfaceLeaseDescriptor lease_for(std::uint32_t width, std::uint32_t height, std::uint64_t released_with = 1,
                                      std::uint32_t owner = platform::current_process_id(),
                                      dxgi::Luid luid = kGpu) {
    d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    desc.misc_flags = kGpuCaptureMiscFlags;
    auto texture = device_.create_texture2d(desc);
    EXPECT_TRUE(texture.ok());
    auto mutex = texture->keyed_mutex();
    EXPECT_EQ(mutex->acquire_sync(0, 0), platform::hresult::kOk);
    EXPECT_EQ(mutex->release_sync(released_with), platform::hresult::kOk);
    auto handle = texture->create_shared_handle(d3d11::kSharedResourceRead | d3d11::kSharedResourceWrite);
    EXPECT_TRUE(handle.ok());
    return GpuSurfaceLeaseDescriptor::received(1, *handle, luid, 1, 2, owner, 0);
  }
  std::size_t open_handles() { return handles::open_handle_values(platform::current_process_id()).size(); }
};

TEST_F(GpuImport, RefusalsCloseTheReceivedHandle) {
  auto import_device = create_import_device(kGpu);
  ASSERT_TRUE(import_device.ok()) << import_device.error();
  EXPECT_TRUE(import_device->get_multithread_protected());
  const std::size_t before = open_handles();
  struct Case {
    const char* name;
    GpuSurfaceLeaseDescriptor lease;
    std::uint32_t width, height;
    std::string text;
  };
  Case cases[] = {
      {"foreign owner", lease_for(kWidth, kHeight, 1, platform::current_process_id() + 1), kWidth, kHeight,
       "shared surface handle belongs to a different helper process"},
      {"other adapter", lease_for(kWidth, kHeight, 1, platform::current_process_id(), kOtherGpu), kWidth, kHeight,
       "shared surface adapter does not match the helper D3D11 device"},
      {"1280x720 for a 1920x1080 packet", lease_for(1280, 720), 1920, 1080,
       "shared surface dimensions or format do not match the capture packet"},
      {"not released for the lease", lease_for(kWidth, kHeight, 7), kWidth, kHeight,
       "could not open, validate, or acquire the shared GPU surface: shared surface lease timed out"},
  };
  for (Case& c : cases) {
    auto r = ImportedGpuSurface::import(*import_device, std::move(c.lease), c.width, c.height);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // Each import used its lease up: every received handle is closed.
  EXPECT_EQ(open_handles(), before);
}

TEST_F(GpuImport, ImportHoldsTheMutexUntilTheLastHolderGoes) {
  auto import_device = create_import_device(kGpu);
  ASSERT_TRUE(import_device.ok());
  auto lease = lease_for(kWidth, kHeight);
  const GpuSurfaceLeaseDescriptor copy = lease;
  auto surface = ImportedGpuSurface::import(*import_device, lease, kWidth, kHeight);
  ASSERT_TRUE(surface.ok()) << surface.error().message();
  EXPECT_EQ(copy.helper_handle_value(), 0u);  // consumed
  // A second import of the same lease finds its handle consumed.
  auto twice = ImportedGpuSurface::import(*import_device, copy, kWidth, kHeight);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(),
            "could not open, validate, or acquire the shared GPU surface: shared surface handle is invalid or already "
            "consumed");

  auto mutex = (*surface)->texture().keyed_mutex();
  ASSERT_TRUE(mutex.ok());
  {
    std::shared_ptr<const ImportedGpuSurface> second = *surface;
    surface = fail(GpuSurfaceImportError::open("gone"));
    EXPECT_EQ(mutex->acquire_sync(2, 0), platform::hresult::kWaitTimeout);  // still held
  }
  EXPECT_EQ(mutex->acquire_sync(2, 0), platform::hresult::kOk);  // released with the release key
}

TEST_F(GpuImport, ImportDeviceOnlyOnAHardwareAdapter) {
  for (const dxgi::Luid luid : {kSoftware, dxgi::Luid{0x4242, 0}}) {
    auto r = create_import_device(luid);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "capture adapter LUID is unavailable or software");
  }
  platform::faults::inject("IDXGIAdapter1::GetDesc1", static_cast<std::uint32_t>(platform::hresult::kFail));
  EXPECT_EQ(create_import_device(kGpu).error(),
            "IDXGIAdapter1::GetDesc1: The operation failed for an unspecified reason. (0x80004005)");
}

TEST(KeyedMutexAttempt, Outcomes) {
  ostrel::testing::ScopedHostRoot root;
  ASSERT_TRUE(dxgi::set_adapters({{"Test GPU", 0x8086, 1, kGpu, 0}}).ok());
  auto device = d3d11::create_device(nullptr, d3d11::kDriverTypeHardware, 0);
  ASSERT_TRUE(device.ok());
  d3d11::Texture2DDesc desc;
  desc.width = 4;
  desc.height = 4;
  desc.format = d3d11::kFormatB8G8R8A8Unorm;
  desc.misc_flags = kGpuCaptureMiscFlags;
  auto texture = device->create_texture2d(desc);
  ASSERT_TRUE(texture.ok());
  auto mutex = texture->keyed_mutex();
  ASSERT_TRUE(mutex.ok());
  EXPECT_EQ(try_acquire_keyed_mutex(*mutex, 1).value(), false);
  EXPECT_EQ(try_acquire_keyed_mutex(*mutex, 0).value(), true);
  platform::faults::inject("IDXGIKeyedMutex::AcquireSync", static_cast<std::uint32_t>(platform::hresult::kDxgiDeviceRemoved));
  EXPECT_EQ(try_acquire_keyed_mutex(*mutex, 0).error(), "IDXGIKeyedMutex::AcquireSync returned 0x887a0005");
  EXPECT_EQ(keyed_mutex_release_failure(platform::hresult::kDxgiInvalidCall),
            "IDXGIKeyedMutex::ReleaseSync returned 0x887a0001");
}

}  // namespace
}  // namespace ostrel::service
