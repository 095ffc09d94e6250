#include "base/json_reader.hpp"
#include "base/json_reader_paths.hpp"
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core::json {
namespace {

using namespace std::string_literals;

// ---- parse: accepted texts ----

TEST(JsonParse, KeepsMembersInDocumentOrderAndDecodesEscapes) {
  auto v = parse(R"( {"b": [1, -2, 1.5, true, false, null], "a": "x\u00e9\ud83d\ude00\n\"\\/", "c": {}} )");
  ASSERT_TRUE(v) << v.error().message();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "c");
  EXPECT_EQ(o[1].value.as_string(), "x\xC3\xA9\xF0\x9F\x98\x80\n\"\\/");
  const Array& a = o[0].value.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0].as_number(), Number::from_unsigned(1));
  EXPECT_EQ(a[1].as_number(), Number::from_signed(-2));
  EXPECT_EQ(a[2].as_number().float_value(), 1.5);
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_FALSE(a[4].as_bool());
  EXPECT_TRUE(a[5].is_null());
  EXPECT_TRUE(o[2].value.is_object());
  EXPECT_EQ(v->find("a"), &o[1].value);
  EXPECT_EQ(v->find("z"), nullptr);
}

TEST(JsonParse, AcceptsEveryJsonWhiteSpaceAroundTheValueAndNulInStrings) {
  auto v = parse(" \t\r\n\"a\\u0000b\" \t\r\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\0b"s);
}

TEST(JsonParse, NumbersKeepTheirForm) {
  struct Case {
    const char* text;
    Number::Form form;
    bool integer_text;
  };
  const Case cases[] = {
      {"0", Number::Form::kUnsigned, true},
      {"18446744073709551615", Number::Form::kUnsigned, true},
      {"18446744073709551616", Number::Form::kFloat, true},
      {"-1", Number::Form::kSigned, true},
      {"-0", Number::Form::kSigned, true},
      {"-9223372036854775808", Number::Form::kSigned, true},
      {"-9223372036854775809", Number::Form::kFloat, true},
      {"1.0", Number::Form::kFloat, false},
      {"1e2", Number::Form::kFloat, false},
      {"1E+2", Number::Form::kFloat, false},
      {"-0.0", Number::Form::kFloat, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_number().form(), c.form);
    EXPECT_EQ(v->as_number().integer_text(), c.integer_text);
  }
  EXPECT_EQ(parse("18446744073709551615")->as_number().unsigned_value(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse("-9223372036854775808")->as_number().signed_value(),
            std::numeric_limits<std::int64_t>::min());
}

// ---- parse: refused texts ----

TEST(JsonParse, RefusesWhatIsNotExactlyOneJsonValue) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"", ErrorKind::kSyntax},
      {" \n ", ErrorKind::kSyntax},
      {"\xEF\xBB\xBF{}", ErrorKind::kSyntax},  // byte-order mark
      {"{} x", ErrorKind::kTrailingData},
      {"{}{}", ErrorKind::kTrailingData},
      {"1 2", ErrorKind::kTrailingData},
      {"01", ErrorKind::kTrailingData},
      {"\"a\"\x00"s, ErrorKind::kTrailingData},
      {"[01]", ErrorKind::kSyntax},
      {"[1,]", ErrorKind::kSyntax},
      {R"({"a":1,})", ErrorKind::kSyntax},
      {"{a:1}", ErrorKind::kSyntax},
      {"'a'", ErrorKind::kSyntax},
      {"NaN", ErrorKind::kSyntax},
      {"Infinity", ErrorKind::kSyntax},
      {"+1", ErrorKind::kSyntax},
      {".5", ErrorKind::kSyntax},
      {"1.", ErrorKind::kSyntax},
      {"-", ErrorKind::kSyntax},
      {"/* c */ 1", ErrorKind::kSyntax},
      {"\f1", ErrorKind::kSyntax},          // form feed is not JSON white space
      {"\xC2\xA0 1", ErrorKind::kSyntax},  // nor is U+00A0
      {"\"a\x01\"", ErrorKind::kSyntax},   // raw control character
      {"[1", ErrorKind::kSyntax},
      {"1e400", ErrorKind::kNumberOutOfRange},
      {"-1e400", ErrorKind::kNumberOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.kind) << v.error().message();
  }
}

TEST(JsonParse, SyntaxErrorsCarryAPositionButNoDocumentText) {
  auto v = parse(R"({"secret-value": tru})");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().offset, Error::kNoOffset);
  EXPECT_EQ(v.error().message().find("secret"), std::string::npos);
  EXPECT_EQ(v.error().message().rfind("JSON syntax error at byte ", 0), 0u);
}

// Byte sequences that are not UTF-8; each is refused inside a string and
// (through the writer's own check, json_writer_test) on output.
const char* const kInvalidUtf8[] = {
    "\x80",              // lone continuation byte
    "\xBF",              //
    "\xC0\xAF",          // overlong "/"
    "\xC1\xBF",          // overlong
    "\xE0\x80\xAF",      // overlong, three bytes
    "\xF0\x80\x80\xAF",  // overlong, four bytes
    "\xED\xA0\x80",      // U+D800 encoded
    "\xED\xBF\xBF",      // U+DFFF encoded
    "\xF4\x90\x80\x80",  // above U+10FFFF
    "\xF5\x80\x80\x80",  //
    "\xFF",              //
    "\xC3",              // truncated two-byte sequence
    "\xE2\x82",          // truncated three-byte sequence
    "\xF0\x9F\x98",      // truncated four-byte sequence
    "\xE2\x28\xA1",      // bad continuation
};

TEST(JsonParse, RefusesInvalidUtf8InStringsAndKeys) {
  for (const char* bytes : kInvalidUtf8) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    auto in_value = parse("[\"a" + std::string(bytes) + "\"]");
    ASSERT_FALSE(in_value);
    EXPECT_EQ(in_value.error().kind, ErrorKind::kInvalidUtf8);
    auto in_key = parse("{\"" + std::string(bytes) + "\":1}");
    ASSERT_FALSE(in_key);
    EXPECT_EQ(in_key.error().kind, ErrorKind::kInvalidUtf8);
  }
}

TEST(JsonParse, AcceptsUtf8AtTheEdgesOfEachLength) {
  const char* const valid[] = {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
                               "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\x7F"};
  for (const char* bytes : valid) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    auto v = parse("\"" + std::string(bytes) + "\"");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), bytes);
  }
}

TEST(JsonParse, RefusesUnpairedSurrogateAndBadEscapes) {
  const char* const texts[] = {
      R"("\ud800")",       R"("\udbff x")",   R"("\udc00")",  R"("\ud800\u0041")",
      R"("\ud800\ud800")", R"("\ude00\ud83d")", R"("\u12")",    R"("\x41")",
      R"("\U0041")",       R"("\')",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::kInvalidEscape) << v.error().message();
  }
}

// ---- repeated keys ----

TEST(JsonParse, RefusesARepeatedKeyAtEveryDepth) {
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":0}";
  const std::string texts[] = {
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":1})",
      R"({"x":{"a":1,"a":2}})",
      R"([{"a":1,"a":2}])",
      R"({"x":[1,{"y":[{"a":null,"a":null}]}]})",
      R"({"a":1,"\u0061":2})",  // equal once escapes are resolved
      big,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto v = parse(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::kDuplicateKey);
  }
  // The same key in sibling or nested objects is not a repetition.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})"));
}

TEST(JsonParse, LastDuplicateWinsAtTheFirstPositionWhenAsked) {
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":{\"n\":[1]}}";
  ParseOptions last;
  last.duplicates = DuplicateKeys::kLastWins;

  auto v = parse(R"({"a":1,"b":2,"a":{"c":3,"c":4}})", last);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[1].key, "b");
  EXPECT_EQ(o[0].value, Value(Object{{"c", 4}}));

  auto b = parse(big, last);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->as_object().size(), 40u);
  EXPECT_EQ(b->as_object()[7].key, "k7");
  EXPECT_EQ(*b->find("k7"), Value(Object{{"n", Array{1}}}));
}

TEST(JsonParse, KeepAllLeavesRepeatedKeysForTheReaderAndCollapseResolvesThem) {
  ParseOptions keep;
  keep.duplicates = DuplicateKeys::kKeepAll;
  auto v = parse(R"({"a":1,"b":2,"a":3,"x":{"c":1,"c":[{"d":1,"d":2}]}})", keep);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object().size(), 4u);
  Value collapsed = *v;
  collapse_duplicates(collapsed);
  auto expected = parse(R"({"a":3,"b":2,"x":{"c":[{"d":2}]}})");
  ASSERT_TRUE(expected);
  EXPECT_EQ(collapsed, *expected);

  // Large objects take the indexed path; the result must be the same as parsing with kLastWins.
  std::string big = "{";
  for (int i = 0; i < 30; ++i) big += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"last\"}";
  auto all = parse(big, keep);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->as_object().size(), 31u);
  collapse_duplicates(*all);
  ParseOptions last;
  last.duplicates = DuplicateKeys::kLastWins;
  EXPECT_EQ(*all, *parse(big, last));
  EXPECT_EQ(all->as_object().size(), 20u);
  EXPECT_EQ(all->as_object()[3].value, Value("last"));
  EXPECT_EQ(all->as_object()[5].value, Value(25));
}

// ---- limits ----

TEST(JsonParse, NestingLimitCountsOpenContainers) {
  const auto nested = [](std::size_t depth) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"k\":";
    if (depth > 0 && depth % 2 == 0) s += "1";  // the innermost container is an object
    for (std::size_t i = depth; i > 0; --i) s += ((i - 1) % 2 == 0) ? "]" : "}";
    return s;
  };
  EXPECT_TRUE(parse(nested(64)));
  auto deep = parse(nested(65));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ErrorKind::kTooDeep);

  ParseOptions three;
  three.max_depth = 3;
  EXPECT_TRUE(parse(nested(3), three));
  EXPECT_TRUE(parse("[[],[{}],{\"a\":[]}]", three));
  EXPECT_EQ(parse(nested(4), three).error().kind, ErrorKind::kTooDeep);
  ParseOptions deeper;
  deeper.max_depth = 127;
  EXPECT_TRUE(parse(nested(127), deeper));
  EXPECT_EQ(parse(nested(128), deeper).error().kind, ErrorKind::kTooDeep);
  // Far beyond any limit: refused without recursion.
  EXPECT_EQ(parse(std::string(100000, '['), three).error().kind, ErrorKind::kTooDeep);
}

TEST(JsonParse, SizeLimitIsInclusive) {
  ParseOptions small;
  small.max_bytes = 7;
  EXPECT_TRUE(parse("[1,2,3]", small));
  EXPECT_EQ(parse("[1,2,34]", small).error().kind, ErrorKind::kTooLarge);
}

// ---- the two lexers ----

ParseOptions with_duplicates(DuplicateKeys duplicates) {
  ParseOptions options;
  options.duplicates = duplicates;
  return options;
}

TEST(JsonReaders, FastLexerTakesWhatTheReferenceAcceptsWithTheSameValue) {
  std::string wide = "{";
  for (int i = 0; i < 30; ++i) wide += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  wide += "\"k3\":[\"last\"]}";
  const std::string texts[] = {
      R"( {"b": [1, -2, 1.5, true, false, null], "a": "x\u00e9\ud83d\ude00\n\"\\/\b\f\r\t", "c": {}} )",
      "\"a\\u0000b\"",
      "[0, -0, -0.0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
      "[1e2, 1E+2, 2.5e-3, 1e-400, 123456789012345678901234567890, 0.1]",
      "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\x7F\"",
      R"({"\ud800\udc00":"\udbff\udfff","x":[[],[{}],{"a":[]}]})",
      R"({"a":1,"b":2,"a":{"c":3,"c":4}})",
      R"(["\\udc00 is text", "\uDBFF\uDFFF"])",
      wide,
  };
  for (const std::string& text : texts) {
    for (auto duplicates : {DuplicateKeys::kKeepAll, DuplicateKeys::kLastWins, DuplicateKeys::kRefuse}) {
      SCOPED_TRACE(text + " duplicates " + std::to_string(static_cast<int>(duplicates)));
      const ParseOptions options = with_duplicates(duplicates);
      auto reference = reader_paths::parse_reference(text, options);
      auto fast = reader_paths::parse_fast(text, options);
      ASSERT_EQ(fast.has_value(), reference.ok());
      if (fast) {
        EXPECT_EQ(*fast, *reference);
      }
    }
  }
}

// The fast reader checks UTF-8 a word at a time and copies strings in place:
// strings of every length, with an escape or a non-ASCII character at every
// place, ending anywhere against those words and against the end of the text.
TEST(JsonReaders, StringsOfEveryLengthAndPlaceReadAlike) {
  const std::string specials[] = {"", "\\n", "\\u00e9", "\xc3\xa9", "\\\"", "\\ud83d\\ude00"};
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& special : specials) {
      for (std::size_t at = 0; at <= length; at += special.empty() ? length + 1 : 7) {
        std::string body(length, 'x');
        body.insert(at, special);
        for (const std::string& text : {"\"" + body + "\"", "{\"" + body + "\":[\"" + body + "\"]}  ",
                                        std::string(length % 17, ' ') + "[\"" + body + "\"]"}) {
          SCOPED_TRACE(text);
          auto reference = reader_paths::parse_reference(text, {});
          ASSERT_TRUE(reference) << reference.error().message();
          auto fast = reader_paths::parse_fast(text, {});
          ASSERT_TRUE(fast);
          EXPECT_EQ(*fast, *reference);
        }
      }
    }
  }
  // An unescaped control character or a bad byte anywhere is still refused.
  for (std::size_t at = 0; at <= 20; ++at) {
    for (const std::string& bad : {"\x01"s, "\x1b"s, "\x1f"s, "\xff"s, "\xed\xa0\x80"s}) {
      std::string text = "[\"" + std::string(20, 'y') + "\"]";
      text.insert(2 + at, bad);
      EXPECT_FALSE(reader_paths::parse_fast(text, {})) << at;
      EXPECT_FALSE(parse(text)) << at;
    }
  }
}

// A text RapidJSON refuses but the reference accepts is still accepted.
TEST(JsonReaders, ReferenceDecidesTextsTheFastLexerRefuses) {
  EXPECT_FALSE(reader_paths::parse_fast("0e400", {}));
  auto v = parse("0e400");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->as_number(), Number::from_double(0.0));
}

// Faults RapidJSON would let through or name differently: the fast lexer
// leaves each to the reference, which refuses it.
TEST(JsonReaders, FastLexerLeavesEveryRefusalToTheReference) {
  struct Case {
    std::string text;
    ErrorKind kind;
  };
  const Case cases[] = {
      {R"("\udc00")", ErrorKind::kInvalidEscape},  // RapidJSON encodes a lone low surrogate
      {R"({"\udfff":1})", ErrorKind::kInvalidEscape},
      {R"(["a\ud800\u0041"])", ErrorKind::kInvalidEscape},
      {R"(["\uDC00"])", ErrorKind::kInvalidEscape},
      {R"(["\\", "\\\uDFFF"])", ErrorKind::kInvalidEscape},  // after an escaped backslash
      {"[\"\xED\xA0\x80\"]", ErrorKind::kInvalidUtf8},
      {"[\"\xF0\x80\x80\xAF\"]", ErrorKind::kInvalidUtf8},
      {"1e400", ErrorKind::kNumberOutOfRange},
      {"[1, 1e999999999999]", ErrorKind::kNumberOutOfRange},
      {"\"a\"\x00"s, ErrorKind::kTrailingData},  // RapidJSON ends its input at a NUL
      {"[1]\x00 \x00"s, ErrorKind::kTrailingData},
      {"\xEF\xBB\xBF{}", ErrorKind::kSyntax},
      {R"({"a":1,"a":2})", ErrorKind::kDuplicateKey},
      {std::string(65, '[') + std::string(65, ']'), ErrorKind::kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_FALSE(reader_paths::parse_fast(c.text, {}));
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.kind) << v.error().message();
  }
  // Deeper limits than the fast lexer's recursion allows go to the reference.
  ParseOptions deep;
  deep.max_depth = 100000;
  const std::string nested = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(reader_paths::parse_fast(nested, deep));
  EXPECT_TRUE(parse(nested, deep));
}

// ---- typed values and widths ----

template <typename T>
Result<T, Error> read_as(const std::string& text) {
  auto v = parse(text);
  if (!v) return fail(v.error());
  T out{};
  if (auto s = read_value(*v, out); !s) return fail(s.error());
  return out;
}

struct WidthCase {
  const char* text;
  std::optional<ErrorKind> error;  // nullopt: accepted with the value of the text
};

template <typename T>
void check_widths(const std::vector<WidthCase>& cases) {
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_as<T>(c.text);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(std::to_string(*r), c.text);
    }
  }
}

constexpr auto kRange = ErrorKind::kOutOfRange;
constexpr auto kFrac = ErrorKind::kNotInteger;
constexpr auto kType = ErrorKind::kWrongType;

// Shared by every unsigned width: no sign, no fraction, no exponent, no string.
const std::vector<WidthCase> kUnsignedCommon = {
    {"0", {}},       {"-0", kRange},     {"-1", kRange},    {"1.0", kFrac},   {"1e2", kFrac},
    {"1E2", kFrac},  {"0.5", kFrac},     {"-1.5", kFrac},   {"\"1\"", kType}, {"null", kType},
    {"true", kType}, {"[1]", kType},     {"{}", kType},     {"1e-2", kFrac},  {"18446744073709551616", kRange},
};

TEST(JsonReadValue, UnsignedWidthsAreExact) {
  check_widths<std::uint8_t>(kUnsignedCommon);
  check_widths<std::uint8_t>({{"255", {}}, {"256", kRange}});
  check_widths<std::uint16_t>(kUnsignedCommon);
  check_widths<std::uint16_t>({{"65535", {}}, {"65536", kRange}});
  check_widths<std::uint32_t>(kUnsignedCommon);
  check_widths<std::uint32_t>({{"4294967295", {}}, {"4294967296", kRange}});
  check_widths<std::uint64_t>(kUnsignedCommon);
  check_widths<std::uint64_t>({{"18446744073709551615", {}}, {"99999999999999999999999", kRange}});
}

TEST(JsonReadValue, SignedWidthIsExact) {
  check_widths<std::int64_t>({
      {"0", {}},
      {"-1", {}},
      {"9223372036854775807", {}},
      {"9223372036854775808", kRange},
      {"-9223372036854775808", {}},
      {"-9223372036854775809", kRange},
      {"18446744073709551615", kRange},
      {"1.0", kFrac},
      {"-1e2", kFrac},
      {"\"-1\"", kType},
  });
  EXPECT_EQ(*read_as<std::int64_t>("-0"), 0);
}

TEST(JsonReadValue, OtherTypesMatchExactly) {
  EXPECT_EQ(*read_as<bool>("true"), true);
  EXPECT_EQ(read_as<bool>("1").error().kind, kType);
  EXPECT_EQ(read_as<bool>("\"true\"").error().kind, kType);
  EXPECT_EQ(*read_as<std::string>("\"\""), "");
  EXPECT_EQ(read_as<std::string>("null").error().kind, kType);
  EXPECT_EQ(read_as<std::string>("1").error().kind, kType);
  EXPECT_EQ((*read_as<std::vector<std::uint16_t>>("[1,2]")), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(read_as<std::vector<std::uint16_t>>("[1,65536]").error().kind, kRange);
  EXPECT_EQ(read_as<std::vector<std::string>>("{}").error().kind, kType);
  EXPECT_EQ(read_as<Object>("[]").error().kind, kType);
  EXPECT_EQ(read_as<Array>("{}").error().kind, kType);
  EXPECT_TRUE(read_as<Value>("null")->is_null());
}

// ---- records ----
// Example records in the shapes the agent's documents take.

struct Candidate {
  std::string id;
  std::string public_url;
  std::uint16_t priority = 0;
  bool enabled = false;
  std::optional<std::string> turn_profile_id;
};

// Strict, array form allowed, one optional trailing member.
Result<Candidate, Error> read_candidate(const Value& v) {
  Candidate c;
  RecordReader r(v, Unknown::kRefuse, Form::kObjectOrArray);
  r.required("id", c.id)
      .required("public_url", c.public_url)
      .required("priority", c.priority)
      .required("enabled", c.enabled)
      .optional("turn_profile_id", c.turn_profile_id);
  if (auto s = r.finish(); !s) return fail(s.error());
  return c;
}

enum class Mode { kInherit, kEnabled, kDisabled };

Result<Mode, Error> read_mode(const Value& v) {
  if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
  const std::string& s = v.as_string();
  if (s == "inherit_local") return Mode::kInherit;
  if (s == "enabled") return Mode::kEnabled;
  if (s == "disabled") return Mode::kDisabled;
  return fail(Error{ErrorKind::kInvalidValue});
}

struct Policy {
  std::uint32_t schema_version = 0;
  std::uint64_t revision = 0;
  Mode mode = Mode::kInherit;
  std::vector<Candidate> gateways;
  std::optional<std::vector<Candidate>> fallback;
  std::string note = "none";
};

// Nested records, an enumeration, a defaulted member; object form only.
Result<Policy, Error> read_policy(const Value& v) {
  Policy p;
  RecordReader r(v, Unknown::kRefuse);
  r.required("schema_version", p.schema_version)
      .required("revision", p.revision)
      .required("mode", p.mode, read_mode)
      .required("gateways", p.gateways, list_of(read_candidate))
      .optional("fallback", p.fallback, list_of(read_candidate))
      .defaulted("note", p.note);
  if (auto s = r.finish(); !s) return fail(s.error());
  return p;
}

struct Envelope {
  std::uint8_t version = 0;
  std::string key_id;
  std::string payload_b64;
  std::string signature_b64;
};

// Lenient outer record: other members skipped.
Result<Envelope, Error> read_envelope(const Value& v) {
  Envelope e;
  RecordReader r(v, Unknown::kSkip, Form::kObjectOrArray);
  r.required("version", e.version)
      .required("key_id", e.key_id)
      .required("payload_b64", e.payload_b64)
      .required("signature_b64", e.signature_b64);
  if (auto s = r.finish(); !s) return fail(s.error());
  return e;
}

struct RecordCase {
  const char* text;
  std::optional<ErrorKind> error;
  const char* field = "";
};

template <typename F>
void check_records(F read, const std::vector<RecordCase>& cases) {
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_text(c.text, read);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.error) << r.error().message();
    EXPECT_EQ(r.error().field, c.field);
  }
}

TEST(JsonRecord, StrictRecordRefusesUnknownMissingAndMistypedMembers) {
  check_records(read_candidate, {
      {R"({"id":"a","public_url":"https://a","priority":5,"enabled":true})", {}},
      {R"({"enabled":true,"priority":5,"public_url":"https://a","id":"a","turn_profile_id":"t"})", {}},
      {R"({"id":"a","public_url":"https://a","priority":5,"enabled":true,"turn_profile_id":null})", {}},
      {R"({"id":"a","public_url":"https://a","enabled":true})", ErrorKind::kMissingField, "priority"},
      {R"({"id":"a","public_url":"https://a","priority":5,"enabled":true,"note":1})", ErrorKind::kUnknownField},
      {R"({"id":"a","public_url":"https://a","priority":5,"enabled":"true"})", ErrorKind::kWrongType, "enabled"},
      {R"({"id":"a","public_url":"https://a","priority":65536,"enabled":true})", ErrorKind::kOutOfRange, "priority"},
      {R"({"id":"a","public_url":"https://a","priority":5.0,"enabled":true})", ErrorKind::kNotInteger, "priority"},
      {R"({"id":null,"public_url":"https://a","priority":5,"enabled":true})", ErrorKind::kWrongType, "id"},
      {R"({"id":"a","public_url":"https://a","priority":5,"enabled":true,"turn_profile_id":7})", ErrorKind::kWrongType, "turn_profile_id"},
      {R"({"ID":"a","public_url":"https://a","priority":5,"enabled":true})", ErrorKind::kMissingField, "id"},
      {R"("a")", ErrorKind::kNotRecord},
      {R"(null)", ErrorKind::kNotRecord},
  });
}

TEST(JsonRecord, ArrayFormIsPositionalWithOptionalTrailingMembers) {
  check_records(read_candidate, {
      {R"(["a","https://a",5,true])", {}},
      {R"(["a","https://a",5,true,"t"])", {}},
      {R"(["a","https://a",5,true,null])", {}},
      {R"(["a","https://a",5,true,null,1])", ErrorKind::kTooManyElements},
      {R"(["a","https://a",5])", ErrorKind::kMissingField, "enabled"},
      {R"([])", ErrorKind::kMissingField, "id"},
      {R"(["a",null,5,true])", ErrorKind::kWrongType, "public_url"},
      {R"(["a","https://a",true,5])", ErrorKind::kWrongType, "priority"},
  });
  auto c = read_text(R"(["a","https://a",65535,false,"t"])", read_candidate);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "a");
  EXPECT_EQ(c->public_url, "https://a");
  EXPECT_EQ(c->priority, 65535);
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->turn_profile_id, "t");
  EXPECT_EQ(read_text(R"(["a","https://a",5,true])", read_candidate)->turn_profile_id, std::nullopt);
}

TEST(JsonRecord, NestedRecordsReportTheInnermostField) {
  const char* ok =
      R"({"schema_version":1,"revision":18446744073709551615,"mode":"enabled",)"
      R"("gateways":[["g1","https://g1",1,true],{"id":"g2","public_url":"https://g2","priority":2,"enabled":false}]})";
  auto p = read_text(ok, read_policy);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(p->mode, Mode::kEnabled);
  ASSERT_EQ(p->gateways.size(), 2u);
  EXPECT_EQ(p->gateways[1].id, "g2");
  EXPECT_EQ(p->fallback, std::nullopt);
  EXPECT_EQ(p->note, "none");

  check_records(read_policy, {
      {R"({"schema_version":1,"revision":1,"mode":"disabled","gateways":[],"fallback":null,"note":"n"})", {}},
      {R"({"schema_version":1,"revision":1,"mode":"disabled","gateways":[],"fallback":[]})", {}},
      {R"({"schema_version":1,"revision":1,"mode":"Enabled","gateways":[]})", ErrorKind::kInvalidValue, "mode"},
      {R"({"schema_version":1,"revision":1,"mode":1,"gateways":[]})", ErrorKind::kWrongType, "mode"},
      {R"({"schema_version":4294967296,"revision":1,"mode":"enabled","gateways":[]})", ErrorKind::kOutOfRange, "schema_version"},
      {R"({"schema_version":1,"revision":-1,"mode":"enabled","gateways":[]})", ErrorKind::kOutOfRange, "revision"},
      {R"({"schema_version":1,"revision":1,"mode":"enabled","gateways":{}})", ErrorKind::kWrongType, "gateways"},
      {R"({"schema_version":1,"revision":1,"mode":"enabled","gateways":[["g","u",1,true],{"public_url":"u","priority":1,"enabled":true}]})", ErrorKind::kMissingField, "id"},
      {R"({"schema_version":1,"revision":1,"mode":"enabled","gateways":[{"id":"g","public_url":"u","priority":1,"enabled":true,"x":0}]})", ErrorKind::kUnknownField},
      {R"({"schema_version":1,"revision":1,"mode":"enabled","gateways":[],"note":null})", ErrorKind::kWrongType, "note"},
      {R"([1,1,"enabled",[]])", ErrorKind::kNotRecord},
  });
}

TEST(JsonRecord, LenientRecordSkipsUnknownMembersButNotRepeatedOnes) {
  check_records(read_envelope, {
      {R"({"version":2,"key_id":"k","payload_b64":"p","signature_b64":"s","note":{"a":[1]}})", {}},
      {R"([2,"k","p","s"])", {}},
      {R"([2,"k","p"])", ErrorKind::kMissingField, "signature_b64"},
      {R"([2,"k","p","s","x"])", ErrorKind::kTooManyElements},
      {R"({"version":256,"key_id":"k","payload_b64":"p","signature_b64":"s"})", ErrorKind::kOutOfRange, "version"},
      {R"({"version":2.0,"key_id":"k","payload_b64":"p","signature_b64":"s"})", ErrorKind::kNotInteger, "version"},
      {R"({"version":2,"key_id":"k","payload_b64":"p","signature_b64":"s","version":2})", ErrorKind::kDuplicateKey},
  });
  // A record read from a document kept with every member reports the repeated field.
  ParseOptions keep;
  keep.duplicates = DuplicateKeys::kKeepAll;
  auto r = read_text(R"({"version":2,"key_id":"k","key_id":"k","payload_b64":"p","signature_b64":"s"})",
                     read_envelope, keep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kDuplicateField);
  EXPECT_EQ(r.error().field, "key_id");
}

// A header with named members and every other member gathered, sorted by key
// with the last repetition winning.
struct Header {
  std::string device_id;
  std::optional<std::string> session_id;
  Value extra;
};

Result<Header, Error> read_header(std::string_view text) {
  ParseOptions keep;
  keep.duplicates = DuplicateKeys::kKeepAll;
  auto parsed = parse(text, keep);
  if (!parsed) return fail(parsed.error());
  Header h;
  RecordReader r(*parsed, Unknown::kSkip);
  r.required("device_id", h.device_id).optional("session_id", h.session_id);
  if (auto s = r.finish(); !s) return fail(s.error());
  h.extra = Value(r.rest());
  collapse_duplicates(h.extra);
  sort_by_key(h.extra.as_object());
  return h;
}

TEST(JsonRecord, RestGathersUndeclaredMembers) {
  auto h = read_header(R"({"trace":1,"device_id":"d","body":{"a":1,"a":2},"session_id":null,"trace":2})");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->device_id, "d");
  EXPECT_EQ(h->session_id, std::nullopt);
  EXPECT_EQ(h->extra, Value(Object{{"body", Object{{"a", 2}}}, {"trace", 2}}));

  auto dup = read_header(R"({"device_id":"d","device_id":"e"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind, ErrorKind::kDuplicateField);
  EXPECT_EQ(dup.error().field, "device_id");
}

TEST(JsonRecord, ErrorMessagesNameTheDeclaredFieldOnly) {
  auto r = read_text(R"({"id":"a","public_url":"https://a","priority":5,"enabled":true,"secret":1})",
                     read_candidate);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown field");
  auto m = read_text(R"({"id":"a","public_url":"https://a","enabled":true})", read_candidate);
  EXPECT_EQ(m.error().message(), "missing field `priority`");
  auto p = read_text(R"({"id":"a",)", read_candidate);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind, ErrorKind::kSyntax);
}

}  // namespace
}  // namespace ostrel::core::json

namespace ostrel::core::json {
namespace {

TEST(RecordForms, TextFormKeepsRepeatsDocumentFormResolvesAndSortsThem) {
  auto text = parse_record_text(R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->as_object().size(), 3u);
  auto document = parse_document(R"({"b":1,"a":{"y":1,"x":2,"y":4},"b":3})");
  ASSERT_TRUE(document.ok());
  EXPECT_EQ(write_compact(document.value()).value(), R"({"a":{"x":2,"y":4},"b":3})");
  Value value = text.value();
  make_document(value);
  EXPECT_EQ(write_compact(value).value(), R"({"a":{"x":2,"y":1},"b":3})");

  for (auto parse : {parse_record_text, parse_document}) {
    const auto deep = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(deep(kRecordMaxDepth)).ok());
    EXPECT_EQ(parse(deep(kRecordMaxDepth + 1)).error().kind, ErrorKind::kTooDeep);
    EXPECT_FALSE(parse("\xEF\xBB\xBF{}").ok());
    EXPECT_TRUE(parse("{} \r\n\t").ok());
    EXPECT_EQ(parse("{} {}").error().kind, ErrorKind::kTrailingData);
  }
}

}  // namespace
}  // namespace ostrel::core::json

namespace ostrel::core::json {
namespace {

TEST(MemberReaders, StringAndUnsignedMembersOfTheirTypeOnly) {
  auto parsed = parse(R"({"s":"text","e":"","u":42,"neg":-1,"f":1.0,"x":1e2,"big":18446744073709551616,)"
                      R"("b":true,"n":null,"o":{"s":"inner"},"a":["s"]})");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const Value& v = *parsed;
  const struct {
    std::string_view key;
    const char* text;  // nullptr: not a string member
    std::optional<std::uint64_t> number;
  } kCases[] = {
      {"s", "text", std::nullopt}, {"e", "", std::nullopt},      {"u", nullptr, 42},
      {"neg", nullptr, std::nullopt}, {"f", nullptr, std::nullopt}, {"x", nullptr, std::nullopt},
      {"big", nullptr, std::nullopt}, {"b", nullptr, std::nullopt}, {"n", nullptr, std::nullopt},
      {"o", nullptr, std::nullopt},   {"a", nullptr, std::nullopt}, {"absent", nullptr, std::nullopt},
  };
  for (const auto& c : kCases) {
    const std::string* s = string_member(v, c.key);
    if (c.text == nullptr) {
      EXPECT_EQ(s, nullptr) << c.key;
      EXPECT_EQ(string_or_empty(v, c.key), "") << c.key;
    } else {
      ASSERT_NE(s, nullptr) << c.key;
      EXPECT_EQ(*s, c.text);
      EXPECT_EQ(s, &v.find(c.key)->as_string()) << "points into the document";
      EXPECT_EQ(string_or_empty(v, c.key), c.text);
    }
    EXPECT_EQ(unsigned_member(v, c.key), c.number) << c.key;
  }
  for (const Value& not_object : {Value("s"), Value(Array{Value("s")}), Value(nullptr)}) {
    EXPECT_EQ(string_member(not_object, "s"), nullptr);
    EXPECT_EQ(unsigned_member(not_object, "s"), std::nullopt);
  }
}

}  // namespace
}  // namespace ostrel::core::json
