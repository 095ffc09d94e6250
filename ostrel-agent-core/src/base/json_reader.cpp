#include "base/json_reader.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <nlohmann/json.hpp>

namespace ostrel::core::json {
namespace {

// Objects up to this size are searched for a repeated key member by member;
// larger ones get an index.
constexpr std::size_t kSmallObject = 16;

// Builds a Value from nlohmann's SAX events. Returning false stops the parse;
// error_ then says why.
class Builder {
 public:
  using json = nlohmann::json;

  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  // nlohmann reports an integer text with a minus sign here, and one without
  // through number_unsigned; a text too large for 64 bits through number_float.
  bool number_integer(json::number_integer_t v) { return put(Value(Number::from_signed(v))); }
  bool number_unsigned(json::number_unsigned_t v) { return put(Value(Number::from_unsigned(v))); }
  bool number_float(json::number_float_t v, const std::string& text) {
    return put(Value(Number::from_double(v, is_integer_text(text))));
  }
  // Copied, not moved: the lexer keeps its buffer's capacity for the next token.
  bool string(std::string& s) { return put(Value(std::string(s))); }
  bool binary(json::binary_t&) { return fail_with(ErrorKind::kSyntax); }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = frames_.back();
    Object& object = f.container->as_object();
    if (options_.duplicates != DuplicateKeys::kKeepAll) {
      const std::size_t at = find_key(f, object, k);
      if (at != kNone) {
        if (options_.duplicates == DuplicateKeys::kRefuse) return fail_with(ErrorKind::kDuplicateKey);
        f.target = at;
        return true;
      }
    }
    f.target = object.size();
    if (f.index) f.index->emplace(k, object.size());
    object.push_back(Member{k, Value()});
    if (!f.index && object.size() > kSmallObject && options_.duplicates != DuplicateKeys::kKeepAll) {
      f.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < object.size(); ++i) f.index->emplace(object[i].key, i);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (failed_) return false;
    ErrorKind kind = ErrorKind::kSyntax;
    if (done_) {
      kind = ErrorKind::kTrailingData;
    } else if (e.id == 406) {
      kind = ErrorKind::kNumberOutOfRange;
    } else {
      // The lexer's own fixed descriptions; they tell bad bytes from bad escapes.
      const char* what = e.what();
      if (std::strstr(what, "UTF-8") != nullptr) {
        kind = ErrorKind::kInvalidUtf8;
      } else if (std::strstr(what, "surrogate") != nullptr || std::strstr(what, "'\\u'") != nullptr ||
                 std::strstr(what, "after backslash") != nullptr) {
        kind = ErrorKind::kInvalidEscape;
      }
    }
    failed_ = true;
    error_ = Error{kind, {}, position > 0 ? position - 1 : 0};
    return false;
  }

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Value& root() { return root_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Frame {
    Value* container;
    std::size_t target = 0;  // object: member receiving the next value
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  static bool is_integer_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') continue;
      if (c == '-' && i == 0) continue;
      return false;
    }
    return !text.empty();
  }

  static std::size_t find_key(const Frame& f, const Object& object, const std::string& k) {
    if (f.index) {
      auto it = f.index->find(k);
      return it == f.index->end() ? kNone : it->second;
    }
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (object[i].key == k) return i;
    }
    return kNone;
  }

  bool fail_with(ErrorKind kind) {
    failed_ = true;
    error_ = Error{kind};
    return false;
  }

  // Where the next value goes.
  Value* slot() {
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.container->is_array()) {
      Array& a = f.container->as_array();
      return &a.emplace_back();
    }
    return &f.container->as_object()[f.target].value;
  }

  bool put(Value v) {
    *slot() = std::move(v);
    if (frames_.empty()) done_ = true;
    return true;
  }

  bool open(Value container) {
    if (frames_.size() >= options_.max_depth) return fail_with(ErrorKind::kTooDeep);
    Value* s = slot();
    *s = std::move(container);
    frames_.push_back(Frame{s});
    return true;
  }

  bool close() {
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }

  const ParseOptions& options_;
  Value root_;
  std::vector<Frame> frames_;
  bool done_ = false;
  bool failed_ = false;
  Error error_{};
};

}  // namespace

Result<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return fail(Error{ErrorKind::kTooLarge});
  }
  // nlohmann skips a leading byte-order mark; JSON white space does not include it.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(Error{ErrorKind::kSyntax, {}, 0});
  }
  Builder builder(options);
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool ok = nlohmann::json::sax_parse(begin, end, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.failed()) {
    if (builder.failed()) return fail(builder.error());
    return fail(Error{ErrorKind::kSyntax});
  }
  // nlohmann takes a NUL byte for the end of the input. A NUL can never be
  // part of JSON text (it is escaped inside strings), so one that got this far
  // stands after the value.
  if (const void* nul = std::memchr(text.data(), '\0', text.size()); nul != nullptr) {
    return fail(Error{ErrorKind::kTrailingData, {},
                      static_cast<std::size_t>(static_cast<const char*>(nul) - text.data())});
  }
  return std::move(builder.root());
}

Result<Value, Error> parse_record_text(std::string_view text) {
  return parse(text, ParseOptions{kRecordMaxDepth, 0, DuplicateKeys::kKeepAll});
}

Result<Value, Error> parse_document(std::string_view text) {
  auto parsed = parse(text, ParseOptions{kRecordMaxDepth, 0, DuplicateKeys::kLastWins});
  if (!parsed) return parsed;
  make_document(parsed.value());
  return parsed;
}

// ---- typed slots ----

namespace {

Status<Error> wrong_type() { return fail(Error{ErrorKind::kWrongType}); }

Status<Error> read_unsigned(const Value& v, std::uint64_t max, std::uint64_t& out) {
  if (!v.is_number()) return wrong_type();
  const Number& n = v.as_number();
  switch (n.form()) {
    case Number::Form::kUnsigned:
      if (n.unsigned_value() > max) return fail(Error{ErrorKind::kOutOfRange});
      out = n.unsigned_value();
      return {};
    case Number::Form::kSigned:
      return fail(Error{ErrorKind::kOutOfRange});
    case Number::Form::kFloat:
      break;
  }
  return fail(Error{n.integer_text() ? ErrorKind::kOutOfRange : ErrorKind::kNotInteger});
}

template <typename U>
Status<Error> read_narrow(const Value& v, U& out) {
  std::uint64_t wide = 0;
  if (auto s = read_unsigned(v, std::numeric_limits<U>::max(), wide); !s) return s;
  out = static_cast<U>(wide);
  return {};
}

}  // namespace

Status<Error> read_value(const Value& v, bool& out) {
  if (!v.is_bool()) return wrong_type();
  out = v.as_bool();
  return {};
}

Status<Error> read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return wrong_type();
  out = v.as_string();
  return {};
}

Status<Error> read_value(const Value& v, std::uint8_t& out) { return read_narrow(v, out); }
Status<Error> read_value(const Value& v, std::uint16_t& out) { return read_narrow(v, out); }
Status<Error> read_value(const Value& v, std::uint32_t& out) { return read_narrow(v, out); }
Status<Error> read_value(const Value& v, std::uint64_t& out) { return read_narrow(v, out); }

Status<Error> read_value(const Value& v, std::int64_t& out) {
  if (!v.is_number()) return wrong_type();
  const Number& n = v.as_number();
  if (n.form() == Number::Form::kFloat) {
    return fail(Error{n.integer_text() ? ErrorKind::kOutOfRange : ErrorKind::kNotInteger});
  }
  auto i = n.as_i64();
  if (!i) return fail(Error{ErrorKind::kOutOfRange});
  out = *i;
  return {};
}

Status<Error> read_value(const Value& v, Value& out) {
  out = v;
  return {};
}

Status<Error> read_value(const Value& v, const Value*& out) {
  out = &v;
  return {};
}

Status<Error> read_value(const Value& v, Array& out) {
  if (!v.is_array()) return wrong_type();
  out = v.as_array();
  return {};
}

Status<Error> read_value(const Value& v, Object& out) {
  if (!v.is_object()) return wrong_type();
  out = v.as_object();
  return {};
}

Result<std::string, Error> read_tag(const Value& value, std::string_view tag) {
  std::string name;
  RecordReader r(value, Unknown::kSkip);
  r.required(tag, name);
  if (auto s = r.finish(); !s) return fail(s.error());
  return name;
}

// ---- RecordReader ----

RecordReader::RecordReader(const Value& value, Unknown unknown, Form form)
    : value_(value), unknown_(unknown) {
  if (value.is_object()) return;
  if (form == Form::kObjectOrArray && value.is_array()) {
    array_form_ = true;
    return;
  }
  set_error(ErrorKind::kNotRecord, {});
}

void RecordReader::set_error(ErrorKind kind, std::string_view field) {
  if (failed_) return;
  failed_ = true;
  error_ = Error{kind, field};
}

const Value* RecordReader::next(std::string_view name, Presence presence) {
  const std::size_t position = index_++;
  if (failed_) return nullptr;
  names_.push_back(name);
  const Value* found = nullptr;
  if (array_form_) {
    const Array& a = value_.as_array();
    if (position < a.size()) found = &a[position];
  } else {
    for (const Member& m : value_.as_object()) {
      if (m.key != name) continue;
      if (found != nullptr) {
        set_error(ErrorKind::kDuplicateField, name);
        return nullptr;
      }
      found = &m.value;
    }
  }
  if (found == nullptr) {
    if (presence == Presence::kRequired) set_error(ErrorKind::kMissingField, name);
    return nullptr;
  }
  if (found->is_null() && presence == Presence::kOptional) return nullptr;
  return found;
}

Status<Error> RecordReader::finish() {
  if (!failed_) {
    if (array_form_) {
      if (value_.as_array().size() > index_) set_error(ErrorKind::kTooManyElements, {});
    } else if (unknown_ == Unknown::kRefuse) {
      for (const Member& m : value_.as_object()) {
        bool declared = false;
        for (std::string_view n : names_) {
          if (m.key == n) {
            declared = true;
            break;
          }
        }
        if (!declared) {
          set_error(ErrorKind::kUnknownField, {});
          break;
        }
      }
    }
  }
  if (failed_) return fail(error_);
  return {};
}

Object RecordReader::rest() const {
  Object out;
  if (!value_.is_object()) return out;
  for (const Member& m : value_.as_object()) {
    bool declared = false;
    for (std::string_view n : names_) {
      if (m.key == n) {
        declared = true;
        break;
      }
    }
    if (!declared) out.push_back(m);
  }
  return out;
}

}  // namespace ostrel::core::json
