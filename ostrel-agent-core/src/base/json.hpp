// JSON values and the error type shared by the JSON reader and writer.
//
// Value is a plain value type: copyable, movable, no shared state, safe to
// hand between threads. Objects keep their members in document order; the
// reader decides what happens to repeated keys (json_reader.hpp). Numbers
// remember enough of their text to check integer widths exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::core::json {

// Objects up to this size are searched for a repeated key member by member;
// larger ones get an index.
inline constexpr std::size_t kSmallObject = 16;

class Value;
struct Member;
class TreeBuilder;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Type : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// A JSON number. Parsed integers (no fraction, no exponent) that fit are held
// exactly: kUnsigned without a minus sign, kSigned with one ("-0" is kSigned
// 0). Everything else is kFloat; integer_text() tells an integer text that is
// too large for 64 bits (out of range for every width) from a number written
// with a fraction or an exponent (never an integer, even "1.0" or "1e2").
class Number {
 public:
  enum class Form : std::uint8_t { kUnsigned, kSigned, kFloat };

  constexpr Number() : form_(Form::kUnsigned), integer_text_(true), u_(0) {}
  static constexpr Number from_unsigned(std::uint64_t v) { return Number(Form::kUnsigned, true, v); }
  // Negative values, and "-0" from the parser.
  static constexpr Number from_signed(std::int64_t v) {
    Number n(Form::kSigned, true, 0);
    n.i_ = v;
    return n;
  }
  // A non-finite double can be held but is refused by every writer.
  static constexpr Number from_double(double v, bool integer_text = false) {
    Number n(Form::kFloat, integer_text, 0);
    n.d_ = v;
    return n;
  }

  Form form() const { return form_; }
  bool is_integer() const { return form_ != Form::kFloat; }
  // True when the text had no fraction and no exponent.
  bool integer_text() const { return integer_text_; }
  std::uint64_t unsigned_value() const { return u_; }  // form kUnsigned
  std::int64_t signed_value() const { return i_; }     // form kSigned
  double float_value() const { return d_; }            // form kFloat

  // The exact value when it is an integer in range; nullopt otherwise.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // Nearest double for every form.
  double as_double() const;

  friend bool operator==(const Number& a, const Number& b);

 private:
  constexpr Number(Form form, bool integer_text, std::uint64_t u)
      : form_(form), integer_text_(integer_text), u_(u) {}

  Form form_;
  bool integer_text_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
  };
};

class Value {
 public:
  Value();
  Value(std::nullptr_t);      // NOLINT(implicit)
  Value(bool b);              // NOLINT(implicit)
  Value(Number n);            // NOLINT(implicit)
  template <typename I,
            std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I i);                 // NOLINT(implicit)
  Value(double d);            // NOLINT(implicit)
  Value(std::string s);       // NOLINT(implicit)
  Value(std::string_view s);  // NOLINT(implicit)
  Value(const char* s);       // NOLINT(implicit)
  Value(Array a);             // NOLINT(implicit)
  Value(Object o);            // NOLINT(implicit)

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors; the type must match (checked by assert).
  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // First member with this key of an object; nullptr when absent or when
  // this is not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  // The reader builds each value once, where it will stay.
  friend class TreeBuilder;
  template <typename T, typename... Args>
  void emplace(Args&&... args) {
    v_.template emplace<T>(std::forward<Args>(args)...);
  }

  // Index order matches Type.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b);
};

// Defined once Member is complete: building the variant needs its destructor.
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(Number n) : v_(n) {}
template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int>>
inline Value::Value(I i)
    : v_(i < 0 ? Number::from_signed(static_cast<std::int64_t>(i))
               : Number::from_unsigned(static_cast<std::uint64_t>(i))) {}
inline Value::Value(double d) : v_(Number::from_double(d)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// Every object in the value keeps one member per key: the first position
// with the last value (what "last duplicate wins" means for readers that want
// it after parsing with DuplicateKeys::kKeepAll).
void collapse_duplicates(Value& value);

// Stable sort of the members by key in ascending byte order (this level only).
void sort_by_key(Object& object);

// Replaces the value of the first member with this key, or appends one.
void set_member(Object& object, std::string_view key, Value value);

// The first member with this key when it is a string, or a number of the
// unsigned form; nothing when it is absent, of another type, or `object` is
// not an object.
const std::string* string_member(const Value& object, std::string_view key);
// The string member's text, or the empty text.
std::string_view string_or_empty(const Value& object, std::string_view key);
std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key);

// The document form of a value, at every level: one member per key (first
// position, last value) and the members in ascending byte order of their
// keys. What a JSON document holds once parsed, whatever the text repeated.
void make_document(Value& value);

// Every failure of reading or writing JSON. The texts are fixed; `field` is a
// name the caller declared (never text from the document) and `offset` the
// byte position in the text where a syntax fault was found, when known.
enum class ErrorKind : std::uint8_t {
  // Text
  kSyntax,
  kInvalidUtf8,
  kInvalidEscape,
  kTrailingData,
  kTooDeep,
  kTooLarge,
  kDuplicateKey,
  kNumberOutOfRange,
  // Records
  kNotRecord,
  kMissingField,
  kDuplicateField,
  kUnknownField,
  kWrongType,
  kNotInteger,
  kOutOfRange,
  kTooManyElements,
  kInvalidValue,
  // Writing
  kNotFinite,
  kWriterMisuse,
};

struct Error {
  static constexpr std::size_t kNoOffset = std::numeric_limits<std::size_t>::max();

  ErrorKind kind = ErrorKind::kSyntax;
  std::string_view field;  // must point at static text (a declared name)
  std::size_t offset = kNoOffset;

  // The fixed text of the kind alone.
  std::string_view text() const;
  // text(), then " `field`" and " at byte N" where known.
  std::string message() const;
};

}  // namespace ostrel::core::json
