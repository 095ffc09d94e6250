#include "ostrel/platform/utf16.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::platform::utf16 {
namespace {

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string strict;  // expected strict result; ignored when !valid
  bool valid;
  std::u16string lossy;
};

const std::vector<Utf8Case>& utf8_cases() {
  static const std::vector<Utf8Case> cases = {
      {"empty", "", u"", true, u""},
      {"ascii", "Path=C:\\x", u"Path=C:\\x", true, u"Path=C:\\x"},
      {"two byte", "\xC3\xA9", u"\u00E9", true, u"\u00E9"},
      {"three byte", "\xE2\x82\xAC", u"\u20AC", true, u"\u20AC"},
      {"four byte pair", "\xF0\x9F\x98\x80", u"\U0001F600", true, u"\U0001F600"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true,
       std::u16string(u"a\0b", 3)},
      {"lone continuation", "a\x80" "b", u"", false, u"a\uFFFDb"},
      {"overlong two byte", "\xC0\x80", u"", false, u"\uFFFD\uFFFD"},
      {"overlong three byte", "\xE0\x80\x80", u"", false, u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"", false, u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated four byte is one subpart", "\xF0\x9F\x98", u"", false, u"\uFFFD"},
      {"truncated then ascii", "\xE2\x82" "A", u"", false, u"\uFFFDA"},
      {"invalid lead", "\xFF" "x", u"", false, u"\uFFFDx"},
  };
  return cases;
}

TEST(Utf16Convert, FromUtf8StrictAndLossy) {
  for (const auto& c : utf8_cases()) {
    SCOPED_TRACE(c.label);
    auto strict = from_utf8(c.utf8);
    ASSERT_EQ(strict.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*strict, c.strict);
    } else {
      EXPECT_EQ(strict.error(), Utf16Error::kInvalidUtf8);
    }
    EXPECT_EQ(from_utf8_lossy(c.utf8), c.lossy);
  }
}

TEST(Utf16Convert, ToUtf8StrictAndLossy) {
  struct Case {
    const char* label;
    std::u16string units;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases = {
      {"bmp", u"a\u00E9\u20AC", true, "a\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", true, "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string{u'x', char16_t(0xD83D)}, false, "x\xEF\xBF\xBD"},
      {"lone low", std::u16string{char16_t(0xDE00), u'y'}, false, "\xEF\xBF\xBDy"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false,
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto strict = to_utf8(c.units);
    ASSERT_EQ(strict.ok(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*strict, c.lossy);
    } else {
      EXPECT_EQ(strict.error(), Utf16Error::kInvalidUtf16);
    }
    EXPECT_EQ(to_utf8_lossy(c.units), c.lossy);
  }
}

TEST(Utf16Bytes, LittleEndianUnits) {
  const std::vector<std::uint8_t> bytes = {0x61, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x07};
  const std::u16string units = units_from_le_bytes(bytes);
  ASSERT_EQ(units.size(), 3u);  // the odd final byte is ignored
  EXPECT_EQ(units[0], u'a');
  EXPECT_EQ(units[1], u'\u20AC');
  EXPECT_EQ(units[2], char16_t(0xD83D));
  EXPECT_EQ(le_bytes(units), std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1));
  EXPECT_EQ(utf8_from_le_bytes_lossy(bytes), "a\xE2\x82\xAC\xEF\xBF\xBD");
}

TEST(Utf16Bytes, FromUtf8WithTerminator) {
  auto plain = le_bytes_from_utf8("ab");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (std::vector<std::uint8_t>{0x61, 0, 0x62, 0}));
  auto terminated = le_bytes_from_utf8("", true);
  ASSERT_TRUE(terminated.ok());
  EXPECT_EQ(*terminated, (std::vector<std::uint8_t>{0, 0}));
  auto bad = le_bytes_from_utf8("\xC3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(message(bad.error()), "invalid UTF-8");
}

}  // namespace
}  // namespace ostrel::platform::utf16
