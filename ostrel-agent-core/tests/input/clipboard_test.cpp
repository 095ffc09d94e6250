#include "input/clipboard.hpp"

#include <gtest/gtest.h>

#include <map>

#include "console_session.hpp"
#include "ostrel/platform/clipboard.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::clipboard {
namespace {

namespace pc = platform::clipboard;
namespace sessions = platform::sessions;
using namespace std::chrono_literals;

std::vector<std::uint8_t> utf16(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  for (char16_t u : units) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return out;
}

class ClipboardText : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_console_session(testing::signed_in_session(1));
    testing::place_this_process(testing::console_user_identity(testing::signed_in_session(1)));
    windows_ = pc::live_owner_windows();
    allocations_ = pc::live_global_allocations();
  }
  void TearDown() override {
    EXPECT_EQ(pc::live_owner_windows(), windows_) << "no owner window left behind";
    EXPECT_EQ(pc::live_global_allocations(), allocations_) << "no memory left behind";
    EXPECT_EQ(pc::seed::opened_by(), 0u) << "the clipboard is closed";
  }
  static void put(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(pc::seed::set_formats({{pc::kCfUnicodeText, std::move(bytes)}}).ok());
  }

  testing::ScopedHostRoot host_;
  FakeClock clock_;
  std::size_t windows_ = 0;
  std::size_t allocations_ = 0;
};

TEST_F(ClipboardText, ValidationCountsUtf8Bytes) {
  EXPECT_TRUE(validate_clipboard_text(std::string(61440, 'a')).ok());
  EXPECT_EQ(validate_clipboard_text(std::string(61441, 'a')).error(), "clipboard text exceeds 60 KiB");
  std::string two, three;
  for (int i = 0; i < 30720; ++i) two += "\xC3\xA9";
  for (int i = 0; i < 20481; ++i) three += "\xE2\x82\xAC";
  EXPECT_TRUE(validate_clipboard_text(two).ok());
  EXPECT_FALSE(validate_clipboard_text(three).ok());
  EXPECT_EQ(validate_clipboard_text(std::string("a\0b", 3)).error(), "clipboard text contains a null character");
  EXPECT_TRUE(validate_clipboard_text("").ok());
}

TEST_F(ClipboardText, SetThenGetWithTheTerminatingNul) {
  ASSERT_TRUE(set_text("h\xC3\xA9llo \xF0\x9F\x98\x80", *clock_.clocks().sleeper).ok());
  EXPECT_EQ(pc::seed::formats().at(pc::kCfUnicodeText), utf16(std::u16string(u"h\u00e9llo \U0001F600") + u'\0'));
  EXPECT_EQ(get_text(*clock_.clocks().sleeper).value(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  ASSERT_TRUE(set_text("", *clock_.clocks().sleeper).ok());
  EXPECT_EQ(pc::seed::formats().at(pc::kCfUnicodeText), utf16(std::u16string(1, u'\0')));
  EXPECT_EQ(set_text(std::string("a\0", 2), *clock_.clocks().sleeper).error(),
            "clipboard text contains a null character");
}

TEST_F(ClipboardText, StoredDataShapes) {
  struct Case {
    std::optional<std::vector<std::uint8_t>> data;
    std::optional<std::string> text;
    const char* error;
  };
  std::u16string long_three(61440, u'\u20AC');
  long_three.push_back(0);
  const Case cases[] = {
      {std::nullopt, std::nullopt, "clipboard has no Unicode text"},
      {std::vector<std::uint8_t>{'a', 0, 0}, std::nullopt, "clipboard text exceeds 60 KiB or is malformed"},
      {std::vector<std::uint8_t>(122884, 'a'), std::nullopt, "clipboard text exceeds 60 KiB or is malformed"},
      {std::vector<std::uint8_t>{}, std::nullopt, "clipboard text exceeds 60 KiB or is malformed"},
      {utf16(u"no nul"), "no nul", ""},
      {utf16(std::u16string(u"cut") + u'\0' + u"rest"), "cut", ""},
      {utf16(std::u16string(u"a\xD800") + u'\0'), std::nullopt, "clipboard text is invalid UTF-16"},
      {utf16(long_three), std::nullopt, "clipboard text exceeds 60 KiB"},
  };
  for (const Case& c : cases) {
    if (c.data) {
      put(*c.data);
    } else {
      ASSERT_TRUE(pc::seed::set_formats({{pc::kCfBitmap, {1, 2, 3}}}).ok());
    }
    auto got = get_text(*clock_.clocks().sleeper);
    if (c.text) {
      ASSERT_TRUE(got.ok()) << *c.text;
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST_F(ClipboardText, OnlyOnTheSignedInUsersDesktop) {
  sessions::Session locked = testing::signed_in_session(1);
  locked.lock_flags = sessions::kSessionStateLock;
  testing::use_console_session(locked);
  EXPECT_EQ(get_text(*clock_.clocks().sleeper).error(), "clipboard is available only on the signed-in user's desktop");
  EXPECT_EQ(set_text("x", *clock_.clocks().sleeper).error(),
            "clipboard is available only on the signed-in user's desktop");
}

TEST_F(ClipboardText, BusyAfterTenAttemptsOf20Ms) {
  auto holder = pc::create_owner_window(u"STATIC", u"another program");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(pc::open_clipboard(*holder));
  EXPECT_EQ(set_text("x", *clock_.clocks().sleeper).error(), "Windows clipboard is busy");
  EXPECT_EQ(clock_.slept(), 200ms);
  EXPECT_EQ(clock_.sleep_calls(), 10u);
  ASSERT_TRUE(pc::close_clipboard());
}

TEST_F(ClipboardText, EveryFailureOfTheWritePathFreesItsMemory) {
  const std::pair<const char*, const char*> cases[] = {
      {"CreateWindowExW", "could not create clipboard owner window"},
      {"GlobalAlloc", "could not allocate clipboard memory"},
      {"GlobalLock", "could not lock clipboard memory"},
      {"EmptyClipboard", "could not clear Windows clipboard"},
      {"SetClipboardData", "could not set Windows clipboard text"},
  };
  for (const auto& [call, text] : cases) {
    platform::faults::inject(call, 5);
    EXPECT_EQ(set_text("x", *clock_.clocks().sleeper).error(), text);
  }
  put(utf16(u"y"));
  platform::faults::inject("GlobalLock", 5);
  EXPECT_EQ(get_text(*clock_.clocks().sleeper).error(), "could not read Windows clipboard text");
}

}  // namespace
}  // namespace ostrel::core::clipboard
