#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "operations/agent_lookup/operation_result.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using json::Array;
using json::Object;
using json::Value;

const std::string kExceeded =
    R"({"error":"result_exceeded_response_limit","status":"truncated"})";

std::string canonical(const Value& v) {
  auto text = json::write_canonical(v);
  return text ? *text : std::string("<unwritable>");
}

// The plain reading of the trimming steps: change one thing, write the whole
// value again, measure, repeat. Flags are appended (the writer sorts keys).
Value reference_bound(Value v, std::size_t limit) {
  auto fits = [&] {
    auto text = json::write_canonical(v);
    return text && text->size() <= limit;
  };
  auto set = [&](const char* key) {
    if (Value* flag = v.find(key)) {
      *flag = true;
    } else {
      v.as_object().push_back(json::Member{key, true});
    }
  };
  const Value* out0 = v.find("stdout");
  const Value* err0 = v.find("stderr");
  if (out0 && err0 && out0->is_string() && err0->is_string()) {
    while (!fits()) {
      Value* out = v.find("stdout");
      Value* err = v.find("stderr");
      Value* picked = err->as_string().size() > out->as_string().size() ? err : out;
      if (!picked->is_string() || picked->as_string().empty()) break;
      std::string& s = picked->as_string();
      std::size_t keep = 0;
      for (std::size_t i = 0; i <= s.size() / 2; ++i) {
        if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) keep = i;
      }
      s = s.substr(0, keep);
      set("output_truncated");
    }
    if (fits()) return v;
  }
  while (!fits()) {
    Value* list = v.find("entries");
    if (!list || !list->is_array() || list->as_array().empty()) list = v.find("samples");
    if (!list || !list->is_array() || list->as_array().empty()) break;
    list->as_array().pop_back();
    set("truncated");
  }
  if (fits()) return v;
  return Object{{"error", "result_exceeded_response_limit"}, {"status", "truncated"}};
}

Array listing(std::size_t count, const std::string& stem) {
  Array a;
  for (std::size_t i = 0; i < count; ++i) {
    a.push_back(Object{{"name", stem + std::to_string(i)}, {"size", i * 37}});
  }
  return a;
}

const std::string kInvalid = "\xC3\x28";  // a lead byte without its continuation

struct Shape {
  const char* name;
  Value value;
};

std::vector<Shape> shapes() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      {"ascii command", Object{{"exit_code", 1},
                               {"stderr", std::string(40, 'e')},
                               {"stdout", std::string(90, 'o')}}},
      {"equal texts", Object{{"stderr", std::string(50, 'x')}, {"stdout", std::string(50, 'y')}}},
      {"multibyte texts", Object{{"stderr", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 caf\xC3\xA9"},
                                 {"stdout", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xF0\x9F\x98\x80"
                                            "\xF0\x9F\x98\x80\xC3\xA9\xC3\xA9x"}}},
      {"escaped texts", Object{{"stderr", std::string("\x01\x02\"\\\n\t", 6) + "tail"},
                               {"stdout", std::string(30, '\x1f')}}},
      {"invalid tail of stdout",
       Object{{"stderr", "short"}, {"stdout", std::string(40, 'a') + kInvalid + "zz"}}},
      {"invalid head of stdout",
       Object{{"stderr", "short"}, {"stdout", kInvalid + std::string(40, 'a')}}},
      {"stdout without stderr", Object{{"entries", listing(6, "n")}, {"stdout", "text"}}},
      {"texts and entries", Object{{"entries", listing(8, "file")},
                                   {"stderr", std::string(20, 'e')},
                                   {"stdout", std::string(60, 'o')}}},
      {"entries", Object{{"entries", listing(20, "item")}, {"kind", "files"}}},
      {"entries and samples",
       Object{{"entries", listing(5, "e")}, {"samples", listing(7, "s")}}},
      {"samples only", Object{{"interval_ms", 1000}, {"samples", listing(12, "cpu")}}},
      {"entries not an array", Object{{"entries", "none"}, {"samples", listing(4, "s")}}},
      {"invalid last entry",
       Object{{"entries", [] {
                Array a = listing(6, "n");
                a.push_back(Object{{"name", kInvalid}});
                return a;
              }()}}},
      {"invalid first entry",
       Object{{"entries", [] {
                Array a{Object{{"name", kInvalid}}};
                for (Value& v : listing(6, "n")) a.push_back(std::move(v));
                return a;
              }()}}},
      {"big flags present", Object{{"entries", listing(6, "n")},
                                   {"output_truncated", std::string(40, 'f')},
                                   {"stderr", "err"},
                                   {"stdout", std::string(50, 'o')},
                                   {"truncated", Array{1, 2, 3, 4, 5}}}},
      {"unwritable flag replaced", Object{{"entries", listing(4, "n")}, {"truncated", nan}}},
      {"unsorted members", Object{{"zeta", 1},
                                  {"stdout", std::string(30, 'o')},
                                  {"entries", listing(5, "n")},
                                  {"alpha", "a"},
                                  {"stderr", std::string(10, 'e')}}},
      {"unwritable elsewhere", Object{{"entries", listing(3, "n")}, {"value", nan}}},
      {"nothing trimmable", Object{{"data", std::string(80, 'd')}}},
      {"not an object", Array{1, 2, 3, std::string(50, 'x')}},
      {"empty object", Object{}},
  };
}

// Every limit from 0 to just past the full size: each boundary where one more
// step is or is not needed.
TEST(BoundResult, MatchesRewritingAfterEveryStepAtEveryLimit) {
  for (const Shape& shape : shapes()) {
    auto full = json::write_canonical(shape.value);
    const std::size_t top = full ? full->size() + 2 : 400;
    for (std::size_t limit = 0; limit <= top; ++limit) {
      const std::string expected = canonical(reference_bound(shape.value, limit));
      const std::string got = canonical(bound_result(shape.value, limit));
      ASSERT_EQ(got, expected) << shape.name << " at limit " << limit;
      if (got != kExceeded) {
        ASSERT_LE(got.size(), limit) << shape.name;
      }
    }
  }
}

// Random shapes: texts with multibyte, escaped and invalid bytes, lists of
// varied elements, pre-existing flags.
TEST(BoundResult, MatchesRewritingAfterEveryStepOnRandomShapes) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state](std::uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  const std::vector<std::string> pieces = {"a", "bc", "\xC3\xA9", "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80", "\n", "\"", "\x05", kInvalid};
  auto text = [&](std::size_t max_pieces, bool allow_invalid) {
    std::string s;
    const std::size_t n = next(max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t p = next(allow_invalid ? pieces.size() : pieces.size() - 1);
      s += pieces[p];
    }
    return s;
  };
  auto list = [&](bool allow_invalid) {
    Array a;
    const std::size_t n = next(15);
    for (std::size_t i = 0; i < n; ++i) {
      if (next(3) == 0) {
        a.push_back(i);
      } else {
        a.push_back(Object{{"n", text(6, allow_invalid && next(8) == 0)}, {"i", i}});
      }
    }
    return a;
  };
  for (int round = 0; round < 300; ++round) {
    Object members;
    if (next(4) != 0) members.push_back({"stdout", text(60, next(5) == 0)});
    if (next(4) != 0) members.push_back({"stderr", text(60, next(5) == 0)});
    if (next(2) == 0) members.push_back({"entries", list(next(5) == 0)});
    if (next(2) == 0) members.push_back({"samples", list(next(5) == 0)});
    if (next(4) == 0) members.push_back({"truncated", text(10, false)});
    if (next(4) == 0) members.push_back({"output_truncated", false});
    if (next(2) == 0) members.push_back({"exit_code", next(300)});
    const Value value = Object(members);
    auto full = json::write_canonical(value);
    const std::size_t top = full ? full->size() + 1 : 300;
    for (int probe = 0; probe < 12; ++probe) {
      const std::size_t limit = next(top + 1);
      ASSERT_EQ(canonical(bound_result(value, limit)), canonical(reference_bound(value, limit)))
          << "round " << round << " limit " << limit << " value " << canonical(value);
    }
  }
}

Value padded_to(std::size_t size) {
  // {"data":"..."} is 11 bytes around the text.
  return Object{{"data", std::string(size - 11, 'p')}};
}

TEST(BoundResult, ResponseLimitBoundary) {
  const Value exact = padded_to(kResponseLimit);
  ASSERT_EQ(canonical(exact).size(), kResponseLimit);
  EXPECT_EQ(bound_result(exact), exact);
  EXPECT_EQ(canonical(bound_result(padded_to(kResponseLimit + 1))), kExceeded);
  EXPECT_EQ(canonical(bound_result(padded_to(200000))), kExceeded);
}

TEST(BoundResult, LongStdoutIsHalvedOnce) {
  const Value value =
      Object{{"exit_code", 0}, {"stderr", ""}, {"stdout", std::string(200000, 'x')}};
  const Value bounded = bound_result(value);
  ASSERT_TRUE(bounded.find("stdout"));
  EXPECT_EQ(bounded.find("stdout")->as_string(), std::string(100000, 'x'));
  ASSERT_TRUE(bounded.find("output_truncated"));
  EXPECT_EQ(*bounded.find("output_truncated"), Value(true));
  EXPECT_EQ(bounded.find("exit_code")->as_number().as_u64(), 0u);
}

TEST(BoundResult, HalvingCutsBeforeASplitCharacter) {
  // 82 bytes with a four-byte character at 38..41; half is 41, inside it.
  const std::string a(38, 'a');
  const Value value =
      Object{{"stderr", ""}, {"stdout", a + "\xF0\x9F\x98\x80" + std::string(40, 'b')}};
  const Value bounded = bound_result(value, 100);
  EXPECT_EQ(bounded.find("stdout")->as_string(), a);
}

TEST(BoundResult, StdoutWithoutStderrSkipsTheTextPhase) {
  const Value value = Object{{"stdout", std::string(200000, 'x')}};
  EXPECT_EQ(canonical(bound_result(value)), kExceeded);
}

TEST(BoundResult, LongListKeepsItsFirstEntriesInOrder) {
  Array entries;
  for (int i = 0; i < 5000; ++i) {
    entries.push_back(Object{{"name", "entry-" + std::to_string(i) + std::string(40, '.')}});
  }
  const Value bounded = bound_result(Object{{"entries", entries}, {"samples", Array{1, 2, 3}}});
  const std::string text = canonical(bounded);
  EXPECT_LE(text.size(), kResponseLimit);
  const Array& kept = bounded.find("entries")->as_array();
  ASSERT_GT(kept.size(), 0u);
  ASSERT_LT(kept.size(), entries.size());
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], entries[i]);
  EXPECT_EQ(*bounded.find("truncated"), Value(true));
  EXPECT_EQ(bounded.find("samples")->as_array().size(), 3u);
  // One more entry would not have fitted.
  Value longer = bounded;
  longer.find("entries")->as_array().push_back(entries[kept.size()]);
  EXPECT_GT(canonical(longer).size(), kResponseLimit);
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
