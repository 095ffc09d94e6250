#include "base/json_reader.hpp"

#include "base/json_reader_paths.hpp"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <nlohmann/json.hpp>
#include <rapidjson/reader.h>

#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::json {

// Builds a Value from parse events, whichever lexer sends them. A value waits
// on a stack as a plain token (its text still where the lexer left it) until
// its container closes; the container is then allocated once at its final
// size and each member built where it stays, so no value is moved or copied
// on its way. Returning false stops the parse; error() then says why.
class TreeBuilder {
 public:
  explicit TreeBuilder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Token{}); }
  bool boolean(bool b) {
    Token t;
    t.type = Type::kBool;
    t.boolean = b;
    return put(t);
  }
  bool number(Number n) {
    Token t;
    t.type = Type::kNumber;
    t.number = n;
    return put(t);
  }
  // `lasting`: the text stays where it is until the parse ends; otherwise a
  // copy is kept.
  bool string(std::string_view text, bool lasting) {
    Token t;
    t.type = Type::kString;
    t.text = lasting ? text : keep(text);
    return put(t);
  }

  bool start_object() { return open(true); }
  bool start_array() { return open(false); }

  bool end_object() {
    const Frame& f = frames_.back();
    Object object(tokens_.size() - f.start);
    for (std::size_t i = 0; i < object.size(); ++i) {
      const Token& t = tokens_[f.start + i];
      object[i].key.assign(t.key);
      build(t, object[i].value);
    }
    return finish(Type::kObject, objects_, std::move(object));
  }

  bool end_array() {
    const Frame& f = frames_.back();
    Array array(tokens_.size() - f.start);
    for (std::size_t i = 0; i < array.size(); ++i) build(tokens_[f.start + i], array[i]);
    return finish(Type::kArray, arrays_, std::move(array));
  }

  bool key(std::string_view k, bool lasting) {
    Frame& f = frames_.back();
    // A key whose mark bit is new to its object repeats none of its keys.
    const std::uint64_t mark = key_mark(k);
    const bool maybe_seen = f.index != nullptr || (f.marks & mark) != 0;
    f.marks |= mark;
    if (options_.duplicates != DuplicateKeys::kKeepAll && maybe_seen) {
      const std::size_t at = find_key(f, k);
      if (at != kNone) {
        if (options_.duplicates == DuplicateKeys::kRefuse) return fail_with(ErrorKind::kDuplicateKey);
        f.target = at;
        return true;
      }
    }
    f.target = tokens_.size();
    Token t;
    t.key = lasting ? k : keep(k);
    tokens_.push_back(t);
    const std::size_t count = tokens_.size() - f.start;
    if (f.index) {
      f.index->emplace(t.key, f.target);
    } else if (count > kSmallObject && options_.duplicates != DuplicateKeys::kKeepAll) {
      f.index = std::make_unique<KeyIndex>();
      for (std::size_t i = f.start; i < tokens_.size(); ++i) f.index->emplace(tokens_[i].key, i);
    }
    return true;
  }

  bool fail_with(ErrorKind kind, std::size_t offset = Error::kNoOffset) {
    failed_ = true;
    error_ = Error{kind, {}, offset};
    return false;
  }

  bool done() const { return done_; }
  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Value& root() { return root_; }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  using KeyIndex = std::unordered_map<std::string_view, std::size_t>;

  // A value waiting for its container; trivially copied on the stack.
  struct Token {
    Type type = Type::kNull;
    bool boolean = false;
    Number number;
    std::string_view key;      // members only
    std::string_view text;     // strings
    std::size_t container = 0;  // arrays and objects: their place in arrays_ or objects_
  };

  struct Frame {
    bool object;
    std::size_t start;          // its first token
    std::size_t arrays_start;   // the containers its own tokens refer to
    std::size_t objects_start;
    std::size_t target = 0;     // object: the token receiving the next value
    std::uint64_t marks = 0;    // object: the key_mark bits of its keys
    std::unique_ptr<KeyIndex> index;
  };

  static std::uint64_t key_mark(std::string_view k) {
    const unsigned first = k.empty() ? 0 : static_cast<unsigned char>(k.front());
    const unsigned last = k.empty() ? 0 : static_cast<unsigned char>(k.back());
    return std::uint64_t{1} << ((k.size() * 7 + first * 3 + last) & 63);
  }

  std::string_view keep(std::string_view text) { return owned_.emplace_back(text); }

  std::size_t find_key(const Frame& f, std::string_view k) const {
    if (f.index) {
      auto it = f.index->find(k);
      return it == f.index->end() ? kNone : it->second;
    }
    // Most keys of an object differ in their length or first byte.
    for (std::size_t i = f.start; i < tokens_.size(); ++i) {
      const std::string_view other = tokens_[i].key;
      if (other.size() == k.size() && (k.empty() || other.front() == k.front()) && other == k) return i;
    }
    return kNone;
  }

  void build(const Token& t, Value& out) {
    switch (t.type) {
      case Type::kNull:
        break;
      case Type::kBool:
        out.emplace<bool>(t.boolean);
        break;
      case Type::kNumber:
        out.emplace<Number>(t.number);
        break;
      case Type::kString:
        out.emplace<std::string>(t.text);
        break;
      case Type::kArray:
        out.emplace<Array>(std::move(arrays_[t.container]));
        break;
      case Type::kObject:
        out.emplace<Object>(std::move(objects_[t.container]));
        break;
    }
  }

  bool put(const Token& t) {
    if (frames_.empty()) {
      build(t, root_);
      done_ = true;
    } else if (frames_.back().object) {
      Token& slot = tokens_[frames_.back().target];
      const std::string_view key = slot.key;
      slot = t;
      slot.key = key;
    } else {
      tokens_.push_back(t);
    }
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= options_.max_depth) return fail_with(ErrorKind::kTooDeep);
    frames_.push_back(Frame{object, tokens_.size(), arrays_.size(), objects_.size()});
    return true;
  }

  // Drops the closing frame's tokens and the containers they referred to,
  // all moved from by now, and hands the built container to its parent.
  template <typename Container>
  bool finish(Type type, std::vector<Container>& built, Container container) {
    const Frame& f = frames_.back();
    tokens_.resize(f.start);
    arrays_.resize(f.arrays_start);
    objects_.resize(f.objects_start);
    frames_.pop_back();
    Token t;
    t.type = type;
    t.container = built.size();
    built.push_back(std::move(container));
    return put(t);
  }

  const ParseOptions& options_;
  Value root_;
  std::vector<Frame> frames_;
  std::vector<Token> tokens_;
  std::vector<Array> arrays_;
  std::vector<Object> objects_;
  std::deque<std::string> owned_;
  bool done_ = false;
  bool failed_ = false;
  Error error_{};
};

namespace {

// nlohmann's SAX events. The reference reader: it decides every text the
// fast one below does not take, so each refusal keeps its kind and offset.
class NlohmannEvents {
 public:
  using json = nlohmann::json;

  explicit NlohmannEvents(TreeBuilder& builder) : b_(builder) {}

  bool null() { return b_.null(); }
  bool boolean(bool v) { return b_.boolean(v); }
  // An integer text with a minus sign comes here, one without through
  // number_unsigned, and one too large for 64 bits through number_float.
  bool number_integer(json::number_integer_t v) { return b_.number(Number::from_signed(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return b_.number(Number::from_unsigned(v)); }
  bool number_float(json::number_float_t v, const std::string& text) {
    return b_.number(Number::from_double(v, is_integer_text(text)));
  }
  // The lexer reuses its buffer for the next token.
  bool string(std::string& s) { return b_.string(s, false); }
  bool binary(json::binary_t&) { return b_.fail_with(ErrorKind::kSyntax); }
  bool start_object(std::size_t) { return b_.start_object(); }
  bool start_array(std::size_t) { return b_.start_array(); }
  bool end_object() { return b_.end_object(); }
  bool end_array() { return b_.end_array(); }
  bool key(std::string& k) { return b_.key(k, false); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (b_.failed()) return false;
    ErrorKind kind = ErrorKind::kSyntax;
    if (b_.done()) {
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
    return b_.fail_with(kind, position > 0 ? position - 1 : 0);
  }

 private:
  static bool is_integer_text(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c >= '0' && c <= '9') continue;
      if (c == '-' && i == 0) continue;
      return false;
    }
    return !text.empty();
  }

  TreeBuilder& b_;
};

}  // namespace

namespace reader_paths {

Result<Value, Error> parse_reference(std::string_view text, const ParseOptions& options) {
  // nlohmann skips a leading byte-order mark; JSON white space does not include it.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return fail(Error{ErrorKind::kSyntax, {}, 0});
  }
  TreeBuilder builder(options);
  NlohmannEvents events(builder);
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool ok = nlohmann::json::sax_parse(begin, end, &events, nlohmann::json::input_format_t::json,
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

}  // namespace reader_paths

namespace {

// RapidJSON's SAX events: the fast reader, several times quicker than
// nlohmann's lexer on large texts. It only ever accepts; wherever it would
// refuse, or could not tell a text apart as nlohmann does, the text goes to
// the reference reader instead, which then decides.
class RapidjsonEvents {
 public:
  using SizeType = rapidjson::SizeType;

  // `surrogate_escapes`: the text may hold a "\u" escape of a surrogate;
  // only then can a string come out holding an unpaired one.
  RapidjsonEvents(TreeBuilder& builder, bool surrogate_escapes)
      : b_(builder), surrogate_escapes_(surrogate_escapes) {}

  bool Null() { return b_.null(); }
  bool Bool(bool v) { return b_.boolean(v); }
  // Every number comes as its text (kParseNumbersAsStringsFlag).
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* s, SizeType length, bool) { return number(std::string_view(s, length)); }
  bool String(const char* s, SizeType length, bool) {
    const std::string_view text(s, length);
    return (!surrogate_escapes_ || plain_escapes(text)) && b_.string(text, true);
  }
  bool StartObject() { return b_.start_object(); }
  bool Key(const char* s, SizeType length, bool) {
    const std::string_view text(s, length);
    return (!surrogate_escapes_ || plain_escapes(text)) && b_.key(text, true);
  }
  bool EndObject(SizeType) { return b_.end_object(); }
  bool StartArray() { return b_.start_array(); }
  bool EndArray(SizeType) { return b_.end_array(); }

 private:
  // The text was checked as UTF-8 before, but RapidJSON turns a "\u"
  // escape of an unpaired low surrogate into its three-byte form (ED B0..BF
  // ..), which nlohmann refuses. Valid input bytes never hold ED A0..BF.
  static bool plain_escapes(std::string_view s) {
    const char* const end = s.data() + s.size();
    for (const char* p = s.data();
         (p = static_cast<const char*>(std::memchr(p, 0xED, static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
      if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0) return false;
    }
    return true;
  }

  // What nlohmann makes of a number text: an integer that fits exactly (the
  // signed form when the text has a minus sign), otherwise strtod's double
  // of the text with the locale's decimal point, as its lexer does.
  bool number(std::string_view text) {
    const bool integer =
        std::none_of(text.begin(), text.end(), [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    const char* first = text.data();
    const char* last = first + text.size();
    if (integer && text.front() == '-') {
      std::int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return b_.number(Number::from_signed(v));
      }
    } else if (integer) {
      std::uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec == std::errc() && r.ptr == last) {
        return b_.number(Number::from_unsigned(v));
      }
    }
    std::string& buffer = number_text_;
    buffer.assign(text);
    const std::lconv* locale = std::localeconv();
    const char point = locale->decimal_point == nullptr ? '.' : *locale->decimal_point;
    if (point != '.') {
      for (char& c : buffer) {
        if (c == '.') c = point;
      }
    }
    char* end = nullptr;
    const double d = std::strtod(buffer.c_str(), &end);
    // Out of range: the reference reader names the fault.
    if (end != buffer.c_str() + buffer.size() || !std::isfinite(d)) return false;
    return b_.number(Number::from_double(d, integer));
  }

  TreeBuilder& b_;
  const bool surrogate_escapes_;
  std::string number_text_;
};

// True when a backslash is followed by "u" and a surrogate's first two hex
// digits (D8..DF); an escaped backslash before such text errs on the safe side.
bool may_hold_surrogate_escape(std::string_view text) {
  const char* const end = text.data() + text.size();
  for (const char* p = text.data();
       (p = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
    if (end - p < 4 || p[1] != 'u' || (p[2] | 0x20) != 'd') continue;
    const char c = static_cast<char>(p[3] | 0x20);
    if (c == '8' || c == '9' || (c >= 'a' && c <= 'f')) return true;
  }
  return false;
}

// The fast reader recurses once per open container.
constexpr std::size_t kFastMaxDepth = 512;

}  // namespace

namespace reader_paths {

std::optional<Value> parse_fast(std::string_view text, const ParseOptions& options) {
  if (options.max_depth > kFastMaxDepth || text.size() > std::numeric_limits<rapidjson::SizeType>::max()) {
    return std::nullopt;
  }
  // The whole text is checked as UTF-8 first, in one quick pass, so that
  // RapidJSON copies string bytes without decoding each. Bytes outside
  // strings are JSON syntax, which it checks itself. (Its 16-byte string
  // scans are left off: this version lets 0x1A..0x1F through unescaped.)
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  TreeBuilder builder(options);
  RapidjsonEvents events(builder, may_hold_surrogate_escape(text));
  // Read in place from a copy that ends in NULs: strings and numbers are
  // then handed over from the copy, never through the reader's own stack,
  // which this version of RapidJSON grows by arithmetic on a null pointer.
  constexpr std::size_t kPadding = 4;
  std::string copy;
  copy.reserve(text.size() + kPadding);
  copy.append(text);
  copy.append(kPadding, '\0');
  rapidjson::InsituStringStream stream(copy.data());
  rapidjson::Reader reader;
  constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
  const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, events);
  // It also stops at a NUL byte, which is never JSON text.
  if (result.IsError() || builder.failed() || !builder.done() || stream.Tell() != text.size()) {
    return std::nullopt;
  }
  return std::move(builder.root());
}

}  // namespace reader_paths

Result<Value, Error> parse(std::string_view text, const ParseOptions& options) {
  if (options.max_bytes != 0 && text.size() > options.max_bytes) {
    return fail(Error{ErrorKind::kTooLarge});
  }
  if (auto fast = reader_paths::parse_fast(text, options)) return std::move(*fast);
  return reader_paths::parse_reference(text, options);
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
