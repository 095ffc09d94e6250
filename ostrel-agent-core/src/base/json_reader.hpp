// Strict JSON reading: text to Value, and typed reading of records.
//
// parse() accepts exactly one JSON value (RFC 8259) with only JSON white
// space (space, tab, line feed, carriage return) around it: no byte-order
// mark, no comments, strictly valid UTF-8, no unpaired surrogate escapes,
// repeated keys refused unless the options say otherwise. Stateless; any
// thread.
//
// RecordReader turns a Value into a record with one call per declared field:
//
//   RecordReader r(value, Unknown::kRefuse, Form::kObjectOrArray);
//   r.required("id", c.id)
//       .required("priority", c.priority)  // std::uint16_t: exact width
//       .optional("turn_profile_id", c.turn_profile_id);  // absent or null
//   if (auto s = r.finish(); !s) return fail(s.error());
//
// The calls declare the fields in order; that order is also the position of
// each field in the array form. The first problem is kept and reported by
// finish(); later calls do nothing once one occurred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::json {

enum class DuplicateKeys : std::uint8_t {
  kRefuse,    // a repeated key in any object fails the parse
  kLastWins,  // one member per key: first position, last value
  kKeepAll,   // every member kept in document order; the record reader decides
};

struct ParseOptions {
  // Most objects and arrays open at once; one more fails with kTooDeep.
  std::size_t max_depth = 64;
  // Largest accepted text in bytes; 0 means no limit.
  std::size_t max_bytes = 0;
  DuplicateKeys duplicates = DuplicateKeys::kRefuse;
};

[[nodiscard]] Result<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// Key-table records read in two forms (the provisioning documents, the Admin
// identity bundle). Both allow 127 open objects and arrays; the 128th fails.
inline constexpr std::size_t kRecordMaxDepth = 127;
// Text form: every member kept as the text wrote it, so the record readers
// refuse a key their own object repeats. A free value inside a record (any
// JSON value) is taken into document form by the reader that keeps it.
[[nodiscard]] Result<Value, Error> parse_record_text(std::string_view text);
// Document form: parsed, then make_document (the last of a repeated key
// wins, keys in ascending byte order at every level).
[[nodiscard]] Result<Value, Error> parse_document(std::string_view text);

// Members whose names no field declares: refused by finish(), or skipped.
enum class Unknown : std::uint8_t { kRefuse, kSkip };
// Whether the record may also be given as a JSON array of its values in
// declared order. Trailing optional and defaulted fields may be left off.
enum class Form : std::uint8_t { kObject, kObjectOrArray };

class RecordReader {
 public:
  // `value` must outlive the reader. Field names passed to the calls must be
  // static text (they end up in Error::field).
  RecordReader(const Value& value, Unknown unknown, Form form = Form::kObject);
  RecordReader(Value&&, Unknown, Form = Form::kObject) = delete;  // would dangle
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Supported T: bool, std::string, std::uint8_t, std::uint16_t,
  // std::uint32_t, std::uint64_t, std::int64_t, Value (any JSON value, null
  // included: a copy), const Value* (no copy), Array, Object, and
  // std::vector<T> of these. Integers refuse a fraction or an exponent (also
  // "1.0" and "1e2"), a minus sign where unsigned ("-0" too) and values
  // outside the width.

  // Must be present; null is a wrong type (except for Value and const Value*).
  template <typename T>
  RecordReader& required(std::string_view name, T& out) {
    if (const Value* v = next(name, Presence::kRequired)) store(name, *v, out);
    return *this;
  }
  // Absent or null: nullopt.
  template <typename T>
  RecordReader& optional(std::string_view name, std::optional<T>& out) {
    out.reset();
    if (const Value* v = next(name, Presence::kOptional)) store(name, *v, out.emplace());
    return *this;
  }
  // Absent: `out` keeps the default the caller put there; null is a wrong type.
  template <typename T>
  RecordReader& defaulted(std::string_view name, T& out) {
    if (const Value* v = next(name, Presence::kDefaulted)) store(name, *v, out);
    return *this;
  }

  // The same with a reader of the caller's, `read(const Value&)` returning
  // Result<T, Error> (a nested record, an enumeration, a list of records).
  template <typename T, typename F>
  RecordReader& required(std::string_view name, T& out, F&& read) {
    if (const Value* v = next(name, Presence::kRequired)) store_with(name, *v, out, read);
    return *this;
  }
  template <typename T, typename F>
  RecordReader& optional(std::string_view name, std::optional<T>& out, F&& read) {
    out.reset();
    if (const Value* v = next(name, Presence::kOptional)) store_with(name, *v, out.emplace(), read);
    return *this;
  }
  template <typename T, typename F>
  RecordReader& defaulted(std::string_view name, T& out, F&& read) {
    if (const Value* v = next(name, Presence::kDefaulted)) store_with(name, *v, out, read);
    return *this;
  }

  // The first problem: the record's own shape, a field, an unknown member
  // (with Unknown::kRefuse) or an array longer than the declared fields.
  [[nodiscard]] Status<Error> finish();

  // Members of the object form that no call declared, in document order.
  Object rest() const;

 private:
  enum class Presence : std::uint8_t { kRequired, kOptional, kDefaulted };

  // The value of the next declared field, or nullptr when it is absent (null
  // counts as absent for optional fields) or an error is already recorded.
  const Value* next(std::string_view name, Presence presence);
  void set_error(ErrorKind kind, std::string_view field);
  static std::string_view blame(std::string_view name, const Error& e);

  template <typename T>
  void store(std::string_view name, const Value& v, T& out);
  template <typename T, typename F>
  void store_with(std::string_view name, const Value& v, T& out, F& read);

  const Value& value_;
  Unknown unknown_;
  bool array_form_ = false;
  bool failed_ = false;
  Error error_{};
  std::size_t index_ = 0;
  std::vector<std::string_view> names_;
};

// Reading one value into a typed slot; the building blocks of RecordReader,
// usable for array elements and top-level values too.
[[nodiscard]] Status<Error> read_value(const Value& v, bool& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::string& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::uint8_t& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::uint16_t& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::uint32_t& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::uint64_t& out);
[[nodiscard]] Status<Error> read_value(const Value& v, std::int64_t& out);
[[nodiscard]] Status<Error> read_value(const Value& v, Value& out);
[[nodiscard]] Status<Error> read_value(const Value& v, const Value*& out);
[[nodiscard]] Status<Error> read_value(const Value& v, Array& out);
[[nodiscard]] Status<Error> read_value(const Value& v, Object& out);

template <typename T>
[[nodiscard]] Status<Error> read_value(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return fail(Error{ErrorKind::kWrongType});
  out.clear();
  out.reserve(v.as_array().size());
  for (const Value& e : v.as_array()) {
    if (auto s = read_value(e, out.emplace_back()); !s) return s;
  }
  return {};
}

// The tag of a tagged union: the string member `tag` of an object, read
// before the rest because it decides which other members are declared. An
// absent, repeated or non-string tag is an error naming `tag` (static text).
[[nodiscard]] Result<std::string, Error> read_tag(const Value& value, std::string_view tag);

// A reader of a JSON array whose elements each go through `read`.
template <typename F>
auto list_of(F read) {
  return [read](const Value& v) {
    using Element = std::decay_t<decltype(read(v).value())>;
    using Out = Result<std::vector<Element>, Error>;
    if (!v.is_array()) return Out(fail(Error{ErrorKind::kWrongType}));
    std::vector<Element> out;
    out.reserve(v.as_array().size());
    for (const Value& e : v.as_array()) {
      auto r = read(e);
      if (!r) return Out(fail(std::move(r).error()));
      out.push_back(std::move(r).value());
    }
    return Out(std::move(out));
  };
}

// Parse a text and read it with `read(const Value&)`, which returns
// Result<T, Error>: the usual shape of a record read from a file or a body.
template <typename F>
auto read_text(std::string_view text, F&& read, const ParseOptions& options = {})
    -> decltype(read(std::declval<const Value&>())) {
  auto parsed = parse(text, options);
  if (!parsed) return fail(std::move(parsed).error());
  return read(parsed.value());
}

// A field error names the innermost declared field. Faults of a nested
// record as a whole (an unknown member, too many elements) name none: the
// enclosing field's name would read as if it were the unknown one.
inline std::string_view RecordReader::blame(std::string_view name, const Error& e) {
  if (!e.field.empty()) return e.field;
  if (e.kind == ErrorKind::kUnknownField || e.kind == ErrorKind::kTooManyElements) return {};
  return name;
}

template <typename T>
void RecordReader::store(std::string_view name, const Value& v, T& out) {
  if (auto s = read_value(v, out); !s) set_error(s.error().kind, blame(name, s.error()));
}

template <typename T, typename F>
void RecordReader::store_with(std::string_view name, const Value& v, T& out, F& read) {
  auto r = read(v);
  if (!r) {
    set_error(r.error().kind, blame(name, r.error()));
    return;
  }
  out = std::move(r).value();
}

}  // namespace ostrel::core::json
