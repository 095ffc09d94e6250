#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace ostrel::core::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than '"' and '\'.
constexpr bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Length of the well-formed UTF-8 sequence at s[i] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends s as a quoted JSON string; false when s is not valid UTF-8.
bool append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return false;
      out.append(s.data() + i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
  }
  out.push_back('"');
  return true;
}

template <typename T>
void append_integer(std::string& out, T v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool append_double(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  if (r.ec != std::errc()) return false;
  out.append(buf, r.ptr);
  return true;
}

bool append_ecmascript(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  out += ecmascript_number_text(d);
  return true;
}

}  // namespace

std::string ecmascript_number_text(double value) {
  if (value == 0) return "0";
  if (value < 0) return "-" + ecmascript_number_text(-value);
  // Shortest round-trip digits, then the ECMAScript layout of them.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value,
                                 std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) return digits + std::string(static_cast<std::size_t>(n - k), '0');
  if (0 < n && n <= 21) {
    return digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  }
  if (-6 < n && n <= 0) return "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  const int e = n - 1;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += e >= 0 ? "e+" : "e-";
  out += std::to_string(std::abs(e));
  return out;
}

Writer::Writer(Layout layout, NumberText numbers) : layout_(layout), numbers_(numbers) {}

void Writer::fail_with(ErrorKind kind) {
  if (failed_) return;
  failed_ = true;
  error_ = Error{kind};
}

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separator and indentation before a value; false when no value is due here.
bool Writer::before_value() {
  if (failed_) return false;
  if (levels_.empty()) {
    if (done_) {
      fail_with(ErrorKind::kWriterMisuse);
      return false;
    }
    return true;
  }
  Level& level = levels_.back();
  if (level.object) {
    if (!level.key_done) {
      fail_with(ErrorKind::kWriterMisuse);
      return false;
    }
    level.key_done = false;
    return true;
  }
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  if (layout_ == Layout::kPretty) newline_indent(levels_.size());
  return true;
}

Writer& Writer::key(std::string_view key) {
  if (failed_) return *this;
  if (levels_.empty() || !levels_.back().object || levels_.back().key_done) {
    fail_with(ErrorKind::kWriterMisuse);
    return *this;
  }
  Level& level = levels_.back();
  if (level.has_items) out_.push_back(',');
  level.has_items = true;
  if (layout_ == Layout::kPretty) newline_indent(levels_.size());
  if (!append_string(out_, key)) {
    fail_with(ErrorKind::kInvalidUtf8);
    return *this;
  }
  out_ += layout_ == Layout::kPretty ? ": " : ":";
  level.key_done = true;
  return *this;
}

Writer& Writer::begin_object() {
  if (!before_value()) return *this;
  out_.push_back('{');
  levels_.push_back(Level{true});
  return *this;
}

Writer& Writer::begin_array() {
  if (!before_value()) return *this;
  out_.push_back('[');
  levels_.push_back(Level{false});
  return *this;
}

Writer& Writer::end_object() {
  if (failed_) return *this;
  if (levels_.empty() || !levels_.back().object || levels_.back().key_done) {
    fail_with(ErrorKind::kWriterMisuse);
    return *this;
  }
  const bool had_items = levels_.back().has_items;
  levels_.pop_back();
  if (had_items && layout_ == Layout::kPretty) newline_indent(levels_.size());
  out_.push_back('}');
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::end_array() {
  if (failed_) return *this;
  if (levels_.empty() || levels_.back().object) {
    fail_with(ErrorKind::kWriterMisuse);
    return *this;
  }
  const bool had_items = levels_.back().has_items;
  levels_.pop_back();
  if (had_items && layout_ == Layout::kPretty) newline_indent(levels_.size());
  out_.push_back(']');
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::null() {
  if (!before_value()) return *this;
  out_ += "null";
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::boolean(bool b) {
  if (!before_value()) return *this;
  out_ += b ? "true" : "false";
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  if (!before_value()) return *this;
  append_integer(out_, n);
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  if (!before_value()) return *this;
  append_integer(out_, n);
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::number(double d) {
  if (!before_value()) return *this;
  const bool written = numbers_ == NumberText::kEcmaScript ? append_ecmascript(out_, d) : append_double(out_, d);
  if (!written) {
    fail_with(ErrorKind::kNotFinite);
    return *this;
  }
  if (levels_.empty()) done_ = true;
  return *this;
}

Writer& Writer::number(const Number& n) {
  switch (n.form()) {
    case Number::Form::kUnsigned: return number(n.unsigned_value());
    case Number::Form::kSigned: return number(n.signed_value());
    case Number::Form::kFloat: return number(n.float_value());
  }
  return *this;
}

Writer& Writer::string(std::string_view s) {
  if (!before_value()) return *this;
  if (!append_string(out_, s)) {
    fail_with(ErrorKind::kInvalidUtf8);
    return *this;
  }
  if (levels_.empty()) done_ = true;
  return *this;
}

void Writer::write_value(const Value& v, KeyOrder order) {
  switch (v.type()) {
    case Type::kNull: null(); return;
    case Type::kBool: boolean(v.as_bool()); return;
    case Type::kNumber: number(v.as_number()); return;
    case Type::kString: string(v.as_string()); return;
    case Type::kArray:
      begin_array();
      for (const Value& e : v.as_array()) {
        if (failed_) return;
        write_value(e, order);
      }
      end_array();
      return;
    case Type::kObject: {
      const Object& object = v.as_object();
      begin_object();
      if (order == KeyOrder::kSorted && object.size() > 1) {
        std::vector<const Member*> sorted;
        sorted.reserve(object.size());
        for (const Member& m : object) sorted.push_back(&m);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        for (const Member* m : sorted) {
          if (failed_) return;
          key(m->key);
          write_value(m->value, order);
        }
      } else {
        for (const Member& m : object) {
          if (failed_) return;
          key(m.key);
          write_value(m.value, order);
        }
      }
      end_object();
      return;
    }
  }
}

Writer& Writer::value(const Value& v, KeyOrder order) {
  write_value(v, order);
  return *this;
}

Result<std::string, Error> Writer::finish() && {
  if (!failed_ && (!levels_.empty() || !done_)) fail_with(ErrorKind::kWriterMisuse);
  if (failed_) return fail(error_);
  return std::move(out_);
}

Result<std::string, Error> write(const Value& value, Layout layout, KeyOrder order, NumberText numbers) {
  Writer w(layout, numbers);
  w.value(value, order);
  return std::move(w).finish();
}

}  // namespace ostrel::core::json
