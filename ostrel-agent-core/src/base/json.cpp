#include "base/json.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrel::core::json {

std::optional<std::uint64_t> Number::as_u64() const {
  if (form_ == Form::kUnsigned) return u_;
  return std::nullopt;
}

std::optional<std::int64_t> Number::as_i64() const {
  switch (form_) {
    case Form::kUnsigned:
      if (u_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u_);
      }
      return std::nullopt;
    case Form::kSigned:
      return i_;
    case Form::kFloat:
      return std::nullopt;
  }
  return std::nullopt;
}

double Number::as_double() const {
  switch (form_) {
    case Form::kUnsigned:
      return static_cast<double>(u_);
    case Form::kSigned:
      return static_cast<double>(i_);
    case Form::kFloat:
      return d_;
  }
  return d_;
}

bool operator==(const Number& a, const Number& b) {
  if (a.form_ != b.form_) return false;
  switch (a.form_) {
    case Number::Form::kUnsigned:
      return a.u_ == b.u_;
    case Number::Form::kSigned:
      return a.i_ == b.i_;
    case Number::Form::kFloat:
      return a.d_ == b.d_;
  }
  return false;
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
bool operator==(const Member& a, const Member& b) {
  return a.key == b.key && a.value == b.value;
}

namespace {

void collapse_object(Object& object) {
  if (object.size() < 2) return;
  std::vector<bool> drop(object.size(), false);
  bool any = false;
  if (object.size() <= kSmallObject) {
    for (std::size_t i = 1; i < object.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (!drop[j] && object[j].key == object[i].key) {
          object[j].value = std::move(object[i].value);
          drop[i] = true;
          any = true;
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(object.size());
    for (std::size_t i = 0; i < object.size(); ++i) {
      auto [it, inserted] = first.try_emplace(object[i].key, i);
      if (!inserted) {
        object[it->second].value = std::move(object[i].value);
        drop[i] = true;
        any = true;
      }
    }
  }
  if (!any) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) object[out] = std::move(object[i]);
    ++out;
  }
  object.resize(out);
}

}  // namespace

void collapse_duplicates(Value& value) {
  if (value.is_array()) {
    for (Value& v : value.as_array()) collapse_duplicates(v);
  } else if (value.is_object()) {
    Object& object = value.as_object();
    collapse_object(object);
    for (Member& m : object) collapse_duplicates(m.value);
  }
}

void sort_by_key(Object& object) {
  std::stable_sort(object.begin(), object.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
}

void set_member(Object& object, std::string_view key, Value value) {
  for (Member& m : object) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  object.push_back({std::string(key), std::move(value)});
}

const std::string* string_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string_view string_or_empty(const Value& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v == nullptr || !v->is_number() || v->as_number().form() != Number::Form::kUnsigned) return std::nullopt;
  return v->as_number().unsigned_value();
}

namespace {
void sort_every_object(Value& value) {
  if (value.is_array()) {
    for (Value& v : value.as_array()) sort_every_object(v);
  } else if (value.is_object()) {
    sort_by_key(value.as_object());
    for (Member& m : value.as_object()) sort_every_object(m.value);
  }
}
}  // namespace

void make_document(Value& value) {
  collapse_duplicates(value);
  sort_every_object(value);
}

std::string_view Error::text() const {
  switch (kind) {
    case ErrorKind::kSyntax: return "JSON syntax error";
    case ErrorKind::kInvalidUtf8: return "JSON text is not valid UTF-8";
    case ErrorKind::kInvalidEscape: return "JSON string has an invalid escape";
    case ErrorKind::kTrailingData: return "JSON value is followed by more data";
    case ErrorKind::kTooDeep: return "JSON nesting is too deep";
    case ErrorKind::kTooLarge: return "JSON text is too large";
    case ErrorKind::kDuplicateKey: return "JSON object has a repeated key";
    case ErrorKind::kNumberOutOfRange: return "JSON number is out of range";
    case ErrorKind::kNotRecord: return "record is not a JSON object";
    case ErrorKind::kMissingField: return "missing field";
    case ErrorKind::kDuplicateField: return "duplicate field";
    case ErrorKind::kUnknownField: return "unknown field";
    case ErrorKind::kWrongType: return "invalid type";
    case ErrorKind::kNotInteger: return "number is not an integer";
    case ErrorKind::kOutOfRange: return "integer is out of range";
    case ErrorKind::kTooManyElements: return "too many elements";
    case ErrorKind::kInvalidValue: return "invalid value";
    case ErrorKind::kNotFinite: return "number is not finite";
    case ErrorKind::kWriterMisuse: return "JSON writer calls are out of order";
  }
  return "JSON error";
}

std::string Error::message() const {
  std::string out(text());
  if (!field.empty()) {
    out += " `";
    out += field;
    out += '`';
  }
  if (offset != kNoOffset) {
    out += " at byte ";
    out += std::to_string(offset);
  }
  return out;
}

}  // namespace ostrel::core::json
