#include "base/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ostrel::core::encoding {
namespace {

std::string to_string(const Bytes& b) { return std::string(as_chars(b)); }

struct Vector {
  std::string_view plain;
  std::string_view base64;
  std::string_view base64url;
  std::string_view hex;
};

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
constexpr Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "Zg==", "Zg", "66"},
    {"fo", "Zm8=", "Zm8", "666f"},
    {"foo", "Zm9v", "Zm9v", "666f6f"},
    {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
    {"\xfb\xff", "+/8=", "-_8", "fbff"},
    {"\xff\xff\xfe", "///+", "___-", "fffffe"},
    {std::string_view("\x00\x10\x83", 3), "ABCD", "ABCD", "001083"},
};

TEST(Encoding, KnownVectorsRoundTrip) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.base64));
    EXPECT_EQ(base64_encode(v.plain), v.base64);
    EXPECT_EQ(base64url_encode(v.plain), v.base64url);
    EXPECT_EQ(hex_lower(v.plain), v.hex);

    const auto std_decoded = base64_decode(v.base64);
    ASSERT_TRUE(std_decoded.has_value());
    EXPECT_EQ(to_string(*std_decoded), v.plain);

    const auto url_decoded = base64url_decode(v.base64url);
    ASSERT_TRUE(url_decoded.has_value());
    EXPECT_EQ(to_string(*url_decoded), v.plain);

    const auto hex_decoded = hex_decode(v.hex);
    ASSERT_TRUE(hex_decoded.has_value());
    EXPECT_EQ(to_string(*hex_decoded), v.plain);
  }
}

TEST(Encoding, AllByteValuesRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::span<const std::uint8_t> part(all.data(), len);
    EXPECT_EQ(base64url_decode(base64url_encode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(base64_decode(base64_encode(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(hex_decode(hex_lower(part)), Bytes(part.begin(), part.end()));
    EXPECT_EQ(hex_decode(hex_upper(part)), Bytes(part.begin(), part.end()));
  }
}

TEST(Encoding, HexUpperAndMixedCase) {
  const Bytes b{0xAB, 0xCD, 0xEF, 0x09};
  EXPECT_EQ(hex_upper(b), "ABCDEF09");
  EXPECT_EQ(hex_lower(b), "abcdef09");
  EXPECT_EQ(hex_decode("aBcDeF09"), b);
}

struct Refusal {
  std::string_view text;
  std::string_view why;
};

TEST(Encoding, Base64urlRefusesNonCanonicalText) {
  constexpr Refusal kCases[] = {
      {"Zg==", "padding"},
      {"Zm8=", "padding"},
      {"Zg=", "stray padding"},
      {"+/8", "standard alphabet plus"},
      {"ab/c", "standard alphabet slash"},
      {"Zm 9v", "inner space"},
      {"Zm9v\n", "trailing newline"},
      {" Zm9v", "leading space"},
      {"Zm9v\t", "tab"},
      {"Zm9v\r", "carriage return"},
      {"Zm9v*", "other character"},
      {"Z", "length 1 mod 4"},
      {"Zm9vY", "length 1 mod 4"},
      {"Zh", "non-zero unused bits (one byte)"},
      {"Zm9", "non-zero unused bits (two bytes)"},
      {"-_9", "non-zero unused bits in URL-only characters"},
      {std::string_view("Zm\0v", 4), "NUL"},
      {"Zm9\xc3\xa9", "non-ASCII"},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.why << ": " << c.text;
  }
}

TEST(Encoding, Base64RefusesNonCanonicalText) {
  constexpr Refusal kCases[] = {
      {"Zg", "missing padding"},
      {"Zg=", "short padding"},
      {"Zm8", "missing padding"},
      {"Zm9v=", "padding where none is needed"},
      {"Zm9v====", "padding block"},
      {"Zm8==", "too much padding"},
      {"Z===", "three padding characters"},
      {"====", "only padding"},
      {"Zg=a", "padding in the middle"},
      {"Z=g=", "padding in the middle"},
      {"-_8=", "URL-safe alphabet"},
      {"Zm9v\n", "trailing newline"},
      {"Zm9v YmFy", "inner space"},
      {"Zm9v\r\nYmFy", "line break"},
      {"Zh==", "non-zero unused bits (one byte)"},
      {"Zm9=", "non-zero unused bits (two bytes)"},
      {"Zm9vY", "length not a multiple of 4"},
      {"Zm9v*A==", "other character"},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.why << ": " << c.text;
  }
}

TEST(Encoding, HexRefusesBadText) {
  constexpr Refusal kCases[] = {
      {"0", "odd length"},
      {"abc", "odd length"},
      {"0g", "non-hex letter"},
      {"0x00", "prefix"},
      {" 00", "space"},
      {"00 ", "space"},
      {"-1", "sign"},
      {std::string_view("0\0", 2), "NUL"},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(hex_decode(c.text).has_value()) << c.why << ": " << c.text;
  }
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Encoding, QuotedTextEscapesQuotesBackslashesAndControlBytes) {
  EXPECT_EQ(quoted_escaped(""), "\"\"");
  EXPECT_EQ(quoted_escaped("SendInputFailed"), "\"SendInputFailed\"");
  EXPECT_EQ(quoted_escaped("a \"b\" c\\d"), "\"a \\\"b\\\" c\\\\d\"");
  EXPECT_EQ(quoted_escaped("l1\nl2\r\t"), "\"l1\\nl2\\r\\t\"");
  EXPECT_EQ(quoted_escaped(std::string_view("\x01\x7f\0", 3)), "\"\\u{1}\\u{7f}\\u{0}\"");
  EXPECT_EQ(quoted_escaped("caf\xC3\xA9 /"), "\"caf\xC3\xA9 /\"") << "UTF-8 and slashes stay";
}

TEST(Encoding, TrailingSlashesGoAndNothingElse) {
  const struct {
    std::string_view text;
    std::string_view without;
  } kCases[] = {
      {"", ""},
      {"/", ""},
      {"///", ""},
      {"https://cp.example", "https://cp.example"},
      {"https://cp.example/", "https://cp.example"},
      {"https://cp.example/api/v2//", "https://cp.example/api/v2"},
      {"/api", "/api"},
      {"https://cp.example/ ", "https://cp.example/ "},
      {"https://cp.example\\", "https://cp.example\\"},
  };
  for (const auto& c : kCases) EXPECT_EQ(without_trailing_slashes(c.text), c.without) << c.text;
}

}  // namespace
}  // namespace ostrel::core::encoding
