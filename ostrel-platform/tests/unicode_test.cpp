#include "ostrel/platform/unicode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::platform {
namespace {

using namespace std::string_view_literals;

// Ill-formed UTF-8, each for a different reason.
constexpr std::string_view kIllFormed[] = {
    "\x80",                  // lone continuation byte
    "a\xbf",                 // continuation byte after ASCII
    "\xc0\xaf",              // overlong "/"
    "\xc1\xbf",              // overlong two-byte form
    "\xe0\x80\xaf",          // overlong three-byte form
    "\xf0\x80\x80\xaf",      // overlong four-byte form
    "\xed\xa0\x80",          // surrogate U+D800
    "\xed\xbf\xbf",          // surrogate U+DFFF
    "\xf4\x90\x80\x80",      // U+110000
    "\xf5\x80\x80\x80",      // lead byte beyond U+10FFFF
    "\xff",                  // never valid
    "\xfe",                  // never valid
    "\xc3",                  // truncated two-byte sequence
    "\xe2\x82",              // truncated three-byte sequence
    "\xf0\x9f\x98",          // truncated four-byte sequence
    "\xc3\x28",              // bad continuation
    "ok\xe2\x28\xa1",        // bad continuation in the middle
};

TEST(Unicode, FullLowerCaseWithoutTheLocale) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Program Files\\OSTREL", "c:\\program files\\ostrel"},
      {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},                   // Ä Ö
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                              // ΣΑ
      {"\xD0\x9F\xD0\xA3\xD0\xA2\xD0\xAC", "\xD0\xBF\xD1\x83\xD1\x82\xD1\x8C"},  // ПУТЬ
      {"\xC4\xB0", "i\xCC\x87"},                                            // İ
      {"\xE2\x84\xAA", "k"},                                                 // KELVIN SIGN
      {"a\xFF" "B", "a\xFF" "b"},                                             // invalid byte kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_full(in), out) << in;
}

TEST(Unicode, ValidityAndScalarCount) {
  struct Case {
    std::string_view text;
    std::size_t scalars;
  };
  const Case valid[] = {
      {"", 0},
      {"abc", 3},
      {"\0"sv, 1},
      {"a\0b"sv, 3},
      {"\xc3\xa9", 1},                      // é
      {"e\xcc\x81", 2},                     // e + combining acute
      {"\xed\x9f\xbf", 1},                  // U+D7FF, just below the surrogates
      {"\xee\x80\x80", 1},                  // U+E000, just above
      {"\xef\xbb\xbf", 1},                  // U+FEFF
      {"\xf0\x9f\x98\x80", 1},              // U+1F600
      {"\xf4\x8f\xbf\xbf", 1},              // U+10FFFF
      {"\xea\xb0\x80\xeb\x82\x98", 2},      // 가나
  };
  for (const auto& c : valid) {
    EXPECT_TRUE(is_valid_utf8(c.text)) << c.text;
    EXPECT_EQ(count_scalar_values(c.text), c.scalars) << c.text;
  }
  for (const auto text : kIllFormed) {
    EXPECT_FALSE(is_valid_utf8(text)) << text;
    EXPECT_EQ(count_scalar_values(text), std::nullopt) << text;
  }
}

// ASCII is checked a word at a time: a sequence is judged the same wherever
// it falls against those words, and a truncated one at the very end too.
TEST(Unicode, ValidityDoesNotDependOnWhereASequenceFallsInAsciiText) {
  for (std::size_t before = 0; before <= 17; ++before) {
    for (const auto bad : kIllFormed) {
      const std::string text = std::string(before, 'a') + std::string(bad) + std::string(9, 'b');
      EXPECT_FALSE(is_valid_utf8(text)) << before << " " << bad;
      EXPECT_FALSE(is_valid_utf8(std::string(before, 'a') + std::string(bad))) << before << " " << bad;
    }
    EXPECT_TRUE(is_valid_utf8(std::string(before, 'a') + "\xf0\x9f\x98\x80" + std::string(before, 'c')));
  }
}

TEST(Unicode, NormalisesToNfc) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"e\xcc\x81", "\xc3\xa9"},                                  // e + U+0301 -> é
      {"\xc3\xa9", "\xc3\xa9"},                                   // already composed
      {"Ame\xcc\x81lie", "Am\xc3\xa9lie"},
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},               // Hangul jamo L+V -> 가
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8", "\xea\xb0\x81"},   // L+V+T -> 각
      {"\xea\xb0\x80\xe1\x86\xa8", "\xea\xb0\x81"},               // LV + T -> 각
      {"\xe2\x84\xab", "\xc3\x85"},                               // Angstrom sign -> Å
      {"a\xcc\xa3\xcc\x87", "\xe1\xba\xa1\xcc\x87"},              // canonical reordering keeps dot below first
      {"\xef\xac\x81", "\xef\xac\x81"},                           // ligature fi: compatibility only, kept
      {"a\0e\xcc\x81"sv, "a\0\xc3\xa9"sv},                        // embedded NUL kept
  };
  for (const auto& c : cases) {
    const auto got = nfc(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  for (const auto text : kIllFormed) EXPECT_EQ(nfc(text), std::nullopt) << text;
}

TEST(Unicode, WhiteSpacePropertyExactly) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : white) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  // Neighbours and look-alikes that are not White_Space.
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x7F,   0x84,   0x86,
                            0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D,
                            0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF,
                            0xFFFD, 0x10FFFF};
  for (const char32_t c : other) EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);

  std::size_t count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_white_space(c) ? 1 : 0;
  EXPECT_EQ(count, std::size(white));
}

TEST(Unicode, TrimsWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n\v\f\r x \t\n\v\f\r ", "x"},
      {"a b", "a b"},
      {"\xc2\x85\xc2\xa0id\xe3\x80\x80", "id"},                    // U+0085, U+00A0 ... U+3000
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xa8", "x"},  // U+1680 U+2000 x U+200A U+2028
      {"\xe2\x80\xa9\xe2\x80\xafx\xe2\x81\x9f", "x"},              // U+2029 U+202F x U+205F
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B stays
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                          // U+FEFF stays
      {"\xe2\x80\x8b", "\xe2\x80\x8b"},
      {" \xff ", "\xff"},                                          // invalid bytes are not white space
      {" \xe2\x80 ", "\xe2\x80"},
      {"\0 "sv, "\0"sv},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, LossyDecodeReplacesMaximalSubparts) {
  constexpr std::string_view kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string_view in;
    std::string out;
  };
  const auto r = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFffd;
    return s;
  };
  const Case cases[] = {
      {"", ""},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
      {"\x80", r(1)},
      {"\x80\x80\x80", r(3)},
      {"\xc3", r(1)},
      {"\xc3" "a", r(1) + "a"},
      {"\xe2\x82", r(1)},                         // truncated: one replacement
      {"\xe2\x82" "a", r(1) + "a"},
      {"\xf0\x9f\x98", r(1)},
      {"\xf0\x9f\x98" "\xf0\x9f\x98\x80", r(1) + "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", r(2)},                         // C0 never starts a sequence
      {"\xe0\x80\xaf", r(3)},                     // E0 80: 80 is out of range for E0
      {"\xed\xa0\x80", r(3)},                     // surrogate: each byte
      {"\xf4\x90\x80\x80", r(4)},
      {"\xf5\x80", r(2)},
      {"\xff\xfe", r(2)},
      // The example of the Unicode standard (Table 3-8), 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64", "a" + r(3) + "b" + r(1) + "c" + r(2) + "d"},
      {"a\0b"sv, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const std::string got = decode_utf8_lossy(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    EXPECT_TRUE(is_valid_utf8(got));
  }
}

TEST(Unicode, ControlCharactersAreCategoryCc) {
  for (char32_t c = 0; c < 0x110000; ++c) {
    const bool cc = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    ASSERT_EQ(is_control_character(c), cc) << static_cast<std::uint32_t>(c);
  }
  const struct {
    std::string_view utf8;
    bool control;
  } kTexts[] = {
      {"", false},
      {"plain", false},
      {"tab\t", true},
      {std::string_view("nul\0", 4), true},
      {"del\x7F", true},
      {"nel \xC2\x85", true},
      {"c1 \xC2\x80", true},
      {"c1 \xC2\x9F", true},
      {"nbsp \xC2\xA0", false},
      {"e acute \xC3\xA9", false},
      {"lone lead \xC2", false},
      {"not utf-8 \xC2" "A", false},
      {"U+2028 \xE2\x80\xA8", false},
  };
  for (const auto& t : kTexts) EXPECT_EQ(has_control_character(t.utf8), t.control) << t.utf8;
}

}  // namespace
}  // namespace ostrel::platform
