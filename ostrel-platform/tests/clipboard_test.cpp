#include "ostrel/platform/clipboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::clipboard {
namespace {

using ostrel::testing::ScopedHostRoot;

class ClipboardModel : public ::testing::Test {
 protected:
  void SetUp() override {
    tokens::ProcessIdentity id;
    id.token = tokens::local_system_token(1);
    ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
  }
  ScopedHostRoot host_;
};

TEST_F(ClipboardModel, OpenSetReadAndTheCounters) {
  const std::size_t windows = live_owner_windows();
  const std::size_t allocations = live_global_allocations();
  {
    auto w = create_owner_window(u"STATIC", u"owner");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(live_owner_windows(), windows + 1);
    EXPECT_FALSE(empty_clipboard()) << "not open";
    ASSERT_TRUE(open_clipboard(*w));
    EXPECT_EQ(seed::opened_by(), w->id());
    ASSERT_TRUE(empty_clipboard());
    auto memory = GlobalMemory::allocate(4);
    ASSERT_TRUE(memory.has_value());
    EXPECT_EQ(live_global_allocations(), allocations + 1);
    auto bytes = memory->lock();
    ASSERT_TRUE(bytes.has_value());
    (*bytes)[0] = 'h';
    (*bytes)[1] = 0;
    ASSERT_TRUE(set_clipboard_data(kCfUnicodeText, std::move(*memory)));
    EXPECT_EQ(live_global_allocations(), allocations) << "the clipboard has it now";
    auto data = get_clipboard_data(kCfUnicodeText);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->size(), 4u);
    EXPECT_FALSE(get_clipboard_data(kCfBitmap).has_value());
    EXPECT_TRUE(close_clipboard());
    EXPECT_FALSE(close_clipboard());
  }
  EXPECT_EQ(live_owner_windows(), windows);
  EXPECT_EQ(seed::formats().at(kCfUnicodeText), (std::vector<std::uint8_t>{'h', 0, 0, 0}));
}

TEST_F(ClipboardModel, AnotherWindowFindsItBusyAndFaultsFailOnce) {
  auto holder = create_owner_window(u"STATIC", u"holder");
  auto other = create_owner_window(u"STATIC", u"other");
  ASSERT_TRUE(holder.ok() && other.ok());
  ASSERT_TRUE(open_clipboard(*holder));
  EXPECT_FALSE(open_clipboard(*other));
  ASSERT_TRUE(close_clipboard());
  EXPECT_TRUE(open_clipboard(*other));
  ASSERT_TRUE(close_clipboard());

  EXPECT_FALSE(create_owner_window(u"BUTTON", u"x").ok());
  faults::inject("CreateWindowExW", 1407);
  EXPECT_FALSE(create_owner_window(u"STATIC", u"x").ok());
  EXPECT_TRUE(create_owner_window(u"STATIC", u"x").ok());
  faults::inject("GlobalAlloc", 8);
  EXPECT_FALSE(GlobalMemory::allocate(2).has_value());
  auto memory = GlobalMemory::allocate(2);
  ASSERT_TRUE(memory.has_value());
  faults::inject("GlobalLock", 158);
  EXPECT_FALSE(memory->lock().has_value());
  ASSERT_TRUE(open_clipboard(*holder));
  faults::inject("SetClipboardData", 1418);
  const std::size_t allocations = live_global_allocations();
  EXPECT_FALSE(set_clipboard_data(kCfUnicodeText, std::move(*memory)));
  EXPECT_EQ(live_global_allocations(), allocations) << "still the caller's";
  ASSERT_TRUE(close_clipboard());
}

}  // namespace
}  // namespace ostrel::platform::clipboard
