#include "ostrel/platform/handles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::handles {
namespace {

// A child that only waits, and a handle to it with the right to duplicate.
class HandleBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o;
    o.executable = OSTREL_PROCESS_TEST_CHILD;
    o.arguments = {"sleep", "30000"};
    auto started = start_process(o);
    ASSERT_TRUE(started.ok()) << started.error().message;
    child_.emplace(std::move(started).value());
    auto h = open_process(kProcessDupHandle, child_->process.id());
    ASSERT_TRUE(h.ok());
    child_handle_ = *h;
  }
  void TearDown() override {
    faults::clear();
    if (child_ && !child_->process.exit_status()) {
      (void)child_->process.terminate(1);
      child_->process.wait();
    }
  }
  std::vector<HandleValue> own() { return open_handle_values(current_process_id()); }
  std::vector<HandleValue> theirs() { return open_handle_values(child_->process.id()); }

  testing::ScopedHostRoot root_;
  std::optional<StartedProcess> child_;
  HandleValue child_handle_ = 0;
};

// Beyond the contract (handles_contract_test.cpp): the broker's tables hold
// exactly what was opened, and values it never gave are refused.
TEST_F(HandleBroker, TheTablesHoldExactlyTheHandlesGiven) {
  EXPECT_EQ(own(), std::vector<HandleValue>{child_handle_});
  auto there = duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess);
  ASSERT_TRUE(there.ok());
  EXPECT_EQ(theirs(), std::vector<HandleValue>{*there});
  auto back = duplicate_handle(child_handle_, *there, kCurrentProcess, 0, false,
                               kDuplicateSameAccess | kDuplicateCloseSource);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(theirs().empty());
  EXPECT_EQ(own().size(), 2u);
  EXPECT_TRUE(close_handle(*back).ok());

  EXPECT_EQ(duplicate_handle(kCurrentProcess, 0x7777, child_handle_, 0, false, kDuplicateSameAccess).error(),
            kErrorInvalidHandle);
  EXPECT_EQ(wait_for_single_object(0x7777, 0), kWaitFailed);
  EXPECT_TRUE(close_handle(child_handle_).ok());
  EXPECT_EQ(close_handle(child_handle_).error(), kErrorInvalidHandle);
  EXPECT_TRUE(own().empty());
}

TEST_F(HandleBroker, ATextureLivesWhileAnyProcessHoldsAHandle) {
  ASSERT_TRUE(dxgi::set_adapters({{"GPU", 0x8086, 1, {7, 0}, 0}}).ok());
  auto device = d3d11::create_device(nullptr, d3d11::kDriverTypeHardware, 0);
  ASSERT_TRUE(device.ok());
  d3d11::Texture2DDesc desc;
  desc.width = 2;
  desc.height = 2;
  desc.format = d3d11::kFormatB8G8R8A8Unorm;
  desc.misc_flags = d3d11::kMiscSharedKeyedMutex | d3d11::kMiscSharedNtHandle;
  const std::vector<std::uint8_t> pixels(16, 0x5A);
  HandleValue there = 0;
  {
    auto texture = device->create_texture2d(desc, pixels.data(), 8);
    ASSERT_TRUE(texture.ok());
    auto handle = texture->create_shared_handle(d3d11::kSharedResourceRead);
    ASSERT_TRUE(handle.ok());
    auto copy = duplicate_handle(kCurrentProcess, *handle, child_handle_, 0, false, kDuplicateSameAccess);
    ASSERT_TRUE(copy.ok());
    there = *copy;
    ASSERT_TRUE(close_handle(*handle).ok());
  }
  // Neither a handle nor the texture is left here; the child's handle keeps it.
  auto back = duplicate_handle(child_handle_, there, kCurrentProcess, 0, false,
                               kDuplicateSameAccess | kDuplicateCloseSource);
  ASSERT_TRUE(back.ok());
  auto opened = device->open_shared_resource1(*back);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->desc().width, 2u);
  d3d11::Texture2DDesc staging_desc = desc;
  staging_desc.usage = d3d11::kUsageStaging;
  staging_desc.cpu_access_flags = d3d11::kCpuAccessRead;
  staging_desc.misc_flags = 0;
  auto staging = device->create_texture2d(staging_desc);
  ASSERT_TRUE(staging.ok());
  device->immediate_context().copy_resource(*staging, *opened);
  auto mapped = device->immediate_context().map(*staging, 0, d3d11::kMapRead, 0);
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(std::all_of(mapped->data, mapped->data + 16, [](std::uint8_t b) { return b == 0x5A; }));
}

}  // namespace
}  // namespace ostrel::platform::handles
