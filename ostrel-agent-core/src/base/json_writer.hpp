// JSON writing: from a Value, or streamed field by field with Writer.
//
// Every form shares these rules:
// - strings escape only '"' and '\' (with a backslash), U+0008 U+0009 U+000A
//   U+000C U+000D as \b \t \n \f \r, and the other characters below U+0020
//   as \u00 with two lowercase hex digits; "/", U+007F and all non-ASCII text
//   are written as raw UTF-8. A string or key that is not valid UTF-8 fails
//   the write (kInvalidUtf8).
// - integers in plain decimal ("-" when negative; "-0" from a parsed text is
//   written "0"); other numbers as the shortest text that reads back to the
//   same double (std::to_chars): fixed notation when it is no longer than the
//   exponent form, else a mantissa, "e", a sign and at least two exponent
//   digits ("1e+100", "1e-07", "1.5e+300"); fixed notation shows the exact
//   value of the double ("18446744073709551616" for 2^64). NaN and infinity
//   fail the write (kNotFinite).
// - compact: no white space at all. pretty: every member or element on its
//   own line indented by two blanks per level, ": " after keys, empty
//   containers as "{}" and "[]", no line feed after the last character.
// Stateless functions; a Writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::json {

enum class Layout : std::uint8_t { kCompact, kPretty };
enum class KeyOrder : std::uint8_t {
  kDocument,  // members as the Value holds them
  kSorted,    // ascending byte order of the UTF-8 key, at every level
};

// How non-integral numbers are written. Integers are plain decimal in both.
enum class NumberText : std::uint8_t {
  kShortest,    // the shortest round-trip text of std::to_chars ("1e-07")
  kEcmaScript,  // the same digits laid out as ECMAScript writes numbers ("1e-7", "0.000001")
};

[[nodiscard]] Result<std::string, Error> write(const Value& value, Layout layout = Layout::kCompact,
                                               KeyOrder order = KeyOrder::kDocument,
                                               NumberText numbers = NumberText::kShortest);
[[nodiscard]] inline Result<std::string, Error> write_compact(const Value& value) {
  return write(value, Layout::kCompact, KeyOrder::kDocument);
}
[[nodiscard]] inline Result<std::string, Error> write_pretty(const Value& value) {
  return write(value, Layout::kPretty, KeyOrder::kDocument);
}
// Sorted keys at every level, compact: the form that digests and signatures
// are computed over.
[[nodiscard]] inline Result<std::string, Error> write_canonical(const Value& value) {
  return write(value, Layout::kCompact, KeyOrder::kSorted);
}

// Streams one JSON value in the order of the calls, for records written in a
// fixed key order without building a Value:
//
//   Writer w(Layout::kPretty);
//   w.begin_object().field("version", 1).field("key_id", id).end_object();
//   auto text = std::move(w).finish();
//
// A call out of place (a value where a key is due, an unbalanced end, a
// second top-level value), a non-finite number or invalid UTF-8 is recorded
// and reported by finish(); the calls after it do nothing.
// The ECMAScript text of a finite non-integral-or-integral double: shortest
// round-trip digits, plain up to 21 integer digits and down to 1e-6, else
// "d.ddde+N" / "d.ddde-N". Zero of either sign is "0".
std::string ecmascript_number_text(double value);

class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact, NumberText numbers = NumberText::kShortest);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view key);

  Writer& null();
  Writer& boolean(bool b);
  Writer& number(std::uint64_t n);
  Writer& number(std::int64_t n);
  Writer& number(double d);
  Writer& number(const Number& n);
  Writer& string(std::string_view s);
  // A whole value, laid out at the current depth.
  Writer& value(const Value& v, KeyOrder order = KeyOrder::kDocument);

  // key(name) followed by the value; T is anything Value can be built from,
  // or a Value.
  template <typename T>
  Writer& field(std::string_view name, const T& v) {
    key(name);
    return put(v);
  }

  // The text, or the first problem. The writer is spent afterwards.
  [[nodiscard]] Result<std::string, Error> finish() &&;

 private:
  struct Level {
    bool object;
    bool has_items = false;
    bool key_done = false;
  };

  template <typename T>
  Writer& put(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return number(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return number(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Value>) {
      return value(v);
    } else if constexpr (std::is_same_v<T, Number>) {
      return number(v);
    } else {
      return string(std::string_view(v));
    }
  }

  bool before_value();
  void newline_indent(std::size_t depth);
  void fail_with(ErrorKind kind);
  void write_value(const Value& v, KeyOrder order);

  Layout layout_;
  NumberText numbers_;
  bool failed_ = false;
  bool done_ = false;
  Error error_{};
  std::string out_;
  std::vector<Level> levels_;
};

}  // namespace ostrel::core::json
