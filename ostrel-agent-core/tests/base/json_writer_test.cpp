#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json_reader.hpp"

namespace ostrel::core::json {
namespace {

using namespace std::string_literals;

std::string compact(const Value& v) {
  auto r = write_compact(v);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : "";
}

Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : Value();
}

// ---- strings ----

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  EXPECT_EQ(compact(Value(all_controls)),
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")");
  // '"' and '\' escaped; "/", U+007F and non-ASCII raw.
  EXPECT_EQ(compact(Value("a\"b\\c/d\x7F" "e\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
            "\"a\\\"b\\\\c/d\x7F" "e\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"");
  // Keys follow the same rules.
  EXPECT_EQ(compact(Value(Object{{"k\n\"\xC3\xA9", 1}})), "{\"k\\n\\\"\xC3\xA9\":1}");
}

TEST(JsonWrite, RefusesInvalidUtf8InStringsAndKeys) {
  const char* const invalid[] = {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                 "\xF5\x80\x80\x80", "\xFF", "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xE2\x28\xA1"};
  for (const char* bytes : invalid) {
    SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
    const std::string s = "ok" + std::string(bytes) + "ok";
    auto as_value = write_compact(Value(Array{Value(s)}));
    ASSERT_FALSE(as_value);
    EXPECT_EQ(as_value.error().kind, ErrorKind::kInvalidUtf8);
    auto as_key = write_canonical(Value(Object{{s, 1}}));
    ASSERT_FALSE(as_key);
    EXPECT_EQ(as_key.error().kind, ErrorKind::kInvalidUtf8);
  }
  const char* const valid[] = {"\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEF\xBF\xBF",
                               "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (const char* bytes : valid) {
    EXPECT_EQ(compact(Value(bytes)), "\"" + std::string(bytes) + "\"");
  }
}

// ---- numbers ----

TEST(JsonWrite, IntegersInPlainDecimal) {
  EXPECT_EQ(compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(compact(Value(0)), "0");
  EXPECT_EQ(compact(Value(-7)), "-7");
  EXPECT_EQ(compact(parsed("-0")), "0");
}

TEST(JsonWrite, OtherNumbersAsTheShortestTextThatReadsBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, "0.1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.30000000000000004, "0.30000000000000004"},
      {100.0, "100"},
      {1.0, "1"},
      {123456789012.0, "123456789012"},
      {1e15, "1e+15"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e300, "1.5e+300"},
      {1e-7, "1e-07"},
      {0.001, "0.001"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551616.0, "18446744073709551616"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = compact(Value(c.value));
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
  }
  // Parsed numbers with a fraction or exponent are written the same way.
  EXPECT_EQ(compact(parsed("[1.0,1e2,1E+2,2.50,-0.0,1e-7]")), "[1,100,100,2.5,-0,1e-07]");
  EXPECT_EQ(compact(parsed("18446744073709551617")), "18446744073709551616");
}

TEST(JsonWrite, RefusesNonFiniteNumbers) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    auto r = write_compact(Value(Array{1, d}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kNotFinite);
    Writer w;
    w.begin_array().number(d).end_array();
    EXPECT_EQ(std::move(w).finish().error().kind, ErrorKind::kNotFinite);
  }
}

TEST(JsonWrite, RoundTripsTheLargestUnsignedAndKeepsCompactDocuments) {
  EXPECT_EQ(compact(parsed("18446744073709551615")), "18446744073709551615");
  const char* doc =
      R"({"z":[18446744073709551615,-9223372036854775808,0,1.5,true,false,null],)"
      R"("a":{"":"","nested":[[],{}]},"s":"tab\tq\"\u0001\u00e9"})";
  auto text = write_compact(parsed(doc));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"z":[18446744073709551615,-9223372036854775808,0,1.5,true,false,null],)"
                   R"("a":{"":"","nested":[[],{}]},"s":"tab\tq\"\u0001)" "\xC3\xA9\"}");
  EXPECT_EQ(parsed(*text), parsed(doc));
}

// ---- layouts and key order ----

const char* const kLayoutDoc = R"({"b":[true,{"y":null,"x":[]}],"a":1,"c":{},"d":[],"e":{"f":"g"}})";

TEST(JsonWrite, CompactAndPrettyLayouts) {
  const Value v = parsed(kLayoutDoc);
  EXPECT_EQ(compact(v), kLayoutDoc);
  auto pretty = write_pretty(v);
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"y\": null,\n"
            "      \"x\": []\n"
            "    }\n"
            "  ],\n"
            "  \"a\": 1,\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": {\n"
            "    \"f\": \"g\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(*write_pretty(Value(Array{})), "[]");
  EXPECT_EQ(*write_pretty(Value(Object{})), "{}");
  EXPECT_EQ(*write_pretty(Value("s")), "\"s\"");
  EXPECT_EQ(*write_pretty(Value(Array{1, 2})), "[\n  1,\n  2\n]");
}

TEST(JsonWrite, CanonicalSortsKeysByBytesAtEveryLevel) {
  const Value v = parsed(
      R"({"b":1,"\u00e9":2,"a":{"d":[{"y":1,"x":2}],"c":3},"Z":4,"aa":5,"":6,"a\u0000":7,"~":8})");
  auto canonical = write_canonical(v);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "{\"\":6,\"Z\":4,\"a\":{\"c\":3,\"d\":[{\"x\":2,\"y\":1}]},\"a\\u0000\":7,"
                        "\"aa\":5,\"b\":1,\"~\":8,\"\xC3\xA9\":2}");
  // Sorting does not touch the value; document order stays available.
  EXPECT_EQ(v.as_object()[0].key, "b");
  EXPECT_EQ(*write(v, Layout::kPretty, KeyOrder::kSorted), *write_pretty(parsed(*canonical)));
}

// ---- streaming writer ----

TEST(JsonWriter, StreamsRecordsInCallOrder) {
  Writer w(Layout::kPretty);
  w.begin_object()
      .field("schema_version", 1)
      .field("entity_id", "e")
      .field("ok", true)
      .field("ratio", 0.5)
      .field("big", std::numeric_limits<std::uint64_t>::max())
      .field("neg", std::int64_t{-3})
      .field("note", std::string("n"));
  w.key("list").begin_array().string("x").null().end_array();
  w.field("embedded", parsed(R"({"k":[1,{}]})"));
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"entity_id\": \"e\",\n"
            "  \"ok\": true,\n"
            "  \"ratio\": 0.5,\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"neg\": -3,\n"
            "  \"note\": \"n\",\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"embedded\": {\n"
            "    \"k\": [\n"
            "      1,\n"
            "      {}\n"
            "    ]\n"
            "  }\n"
            "}");
}

TEST(JsonWriter, CompactStreamMatchesTheValueWriter) {
  Writer w;
  w.begin_object().field("version", 1).field("key_id", "k").key("a").value(parsed("[1,{\"b\":2}]")).end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":1,"key_id":"k","a":[1,{"b":2}]})");
}

TEST(JsonWriter, ReportsCallsOutOfPlace) {
  using Step = void (*)(Writer&);
  const Step misuse[] = {
      [](Writer&) {},                                                 // nothing written
      [](Writer& w) { w.begin_object(); },                            // left open
      [](Writer& w) { w.begin_object().number(std::uint64_t{1}).end_object(); },  // value without key
      [](Writer& w) { w.begin_object().key("a").end_object(); },      // key without value
      [](Writer& w) { w.begin_object().key("a").key("b"); },          // two keys
      [](Writer& w) { w.begin_array().key("a"); },                    // key in an array
      [](Writer& w) { w.key("a"); },                                  // key at the top
      [](Writer& w) { w.begin_array().end_object(); },                // mismatched end
      [](Writer& w) { w.end_array(); },                               // end with nothing open
      [](Writer& w) { w.null().null(); },                             // two top-level values
      [](Writer& w) { w.begin_array().end_array().begin_array(); },   // two top-level values
  };
  for (std::size_t i = 0; i < std::size(misuse); ++i) {
    SCOPED_TRACE(i);
    Writer w;
    misuse[i](w);
    auto r = std::move(w).finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::kWriterMisuse);
  }
  Writer bad_key;
  bad_key.begin_object().field("\xFF", 1).end_object();
  EXPECT_EQ(std::move(bad_key).finish().error().kind, ErrorKind::kInvalidUtf8);
}

}  // namespace
}  // namespace ostrel::core::json
