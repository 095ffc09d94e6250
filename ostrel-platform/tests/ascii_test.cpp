#include "ostrel/platform/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel::platform {
namespace {

TEST(Ascii, EveryByteHasItsClassAndCase) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool digit = b >= '0' && b <= '9';
    const bool upper = b >= 'A' && b <= 'Z';
    const bool lower = b >= 'a' && b <= 'z';
    const int hex = digit ? b - '0' : (b >= 'a' && b <= 'f') ? b - 'a' + 10 : (b >= 'A' && b <= 'F') ? b - 'A' + 10 : -1;
    EXPECT_EQ(is_ascii_digit(c), digit) << b;
    EXPECT_EQ(is_ascii_upper(c), upper) << b;
    EXPECT_EQ(is_ascii_lower(c), lower) << b;
    EXPECT_EQ(is_ascii_letter(c), upper || lower) << b;
    EXPECT_EQ(is_ascii_alnum(c), upper || lower || digit) << b;
    EXPECT_EQ(hex_digit_value(c), hex) << b;
    EXPECT_EQ(is_hex_digit(c), hex >= 0) << b;
    EXPECT_EQ(is_lower_hex_digit(c), hex >= 0 && !(b >= 'A' && b <= 'F')) << b;
    EXPECT_EQ(is_upper_hex_digit(c), hex >= 0 && !(b >= 'a' && b <= 'f')) << b;
    EXPECT_EQ(is_ascii_control(c), b < 0x20 || b == 0x7F) << b;
    EXPECT_EQ(ascii_lower(c), upper ? static_cast<char>(b + 32) : c) << b;
    EXPECT_EQ(ascii_upper(c), lower ? static_cast<char>(b - 32) : c) << b;
  }
}

TEST(Ascii, TextsOfHexDigitsControlsAndCase) {
  const struct {
    std::string_view text;
    std::size_t length;
    bool hex;
  } kHex[] = {
      {"", 0, true},         {"0a9F", 4, true},  {"0a9F", 3, false}, {"0a9F", 5, false},
      {"0a9G", 4, false},    {"+0a9", 4, false}, {" 0a9", 4, false}, {std::string_view("0a\0F", 4), 4, false},
      {"\xEF\xBC\x91", 3, false},
  };
  for (const auto& c : kHex) EXPECT_EQ(is_hex_text(c.text, c.length), c.hex) << c.text;

  EXPECT_FALSE(has_ascii_control(""));
  EXPECT_FALSE(has_ascii_control("plain text, \xC2\x85 and \xC3\xA9"));
  EXPECT_TRUE(has_ascii_control("tab\there"));
  EXPECT_TRUE(has_ascii_control("del\x7F"));
  EXPECT_TRUE(has_ascii_control(std::string_view("nul\0", 4)));

  EXPECT_EQ(ascii_lowercase("MiXeD 123 \xC3\x84"), "mixed 123 \xC3\x84");
  EXPECT_EQ(ascii_uppercase("MiXeD 123 \xC3\xA4"), "MIXED 123 \xC3\xA4");
  EXPECT_TRUE(equals_ignoring_ascii_case("OstrelAgent", "ostrelagent"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("OstrelAgent", "OstrelAgen"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xC3\x84", "\xC3\xA4")) << "only ASCII letters fold";
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{")) << "0x5B and 0x7B are not letters";
}

}  // namespace
}  // namespace ostrel::platform
