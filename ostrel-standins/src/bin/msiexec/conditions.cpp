#include "conditions.hpp"

#include <cctype>
#include <charconv>
#include <vector>

#include "ostrel/platform/ascii.hpp"

namespace ostrel::standins::msiexec {
namespace {

struct Token {
  enum Kind { kName, kText, kNumber, kOpen, kClose, kNot, kAnd, kOr, kCompare, kEnd } kind;
  std::string text;
};

using platform::equals_ignoring_ascii_case;

std::optional<std::vector<Token>> tokens(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '(') {
      out.push_back({Token::kOpen, "("});
      ++i;
    } else if (c == ')') {
      out.push_back({Token::kClose, ")"});
      ++i;
    } else if (c == '"') {
      const std::size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.push_back({Token::kText, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (c == '=' || c == '<' || c == '>') {
      std::string op(1, c);
      if (i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) op += s[++i];
      out.push_back({Token::kCompare, op});
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
      std::size_t end = i + 1;
      while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
      out.push_back({Token::kNumber, std::string(s.substr(i, end - i))});
      i = end;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '!' || c == '$' || c == '&' ||
               c == '?' || c == '%') {
      std::size_t end = i + 1;
      while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_' || s[end] == '.')) {
        ++end;
      }
      const std::string_view word = s.substr(i, end - i);
      if (equals_ignoring_ascii_case(word, "NOT")) {
        out.push_back({Token::kNot, "NOT"});
      } else if (equals_ignoring_ascii_case(word, "AND")) {
        out.push_back({Token::kAnd, "AND"});
      } else if (equals_ignoring_ascii_case(word, "OR")) {
        out.push_back({Token::kOr, "OR"});
      } else if (c == '!' || c == '$' || c == '&' || c == '?' || c == '%') {
        return std::nullopt;  // feature, component and environment terms are not modelled
      } else {
        out.push_back({Token::kName, std::string(word)});
      }
      i = end;
    } else {
      return std::nullopt;
    }
  }
  out.push_back({Token::kEnd, ""});
  return out;
}

struct Value {
  std::string text;
  bool number = false;
};

class Parser {
 public:
  Parser(std::vector<Token> t, const PropertyLookup& p) : tokens_(std::move(t)), property_(p) {}

  std::optional<bool> run() {
    auto v = disjunction();
    if (!v || peek().kind != Token::kEnd) return std::nullopt;
    return v;
  }

 private:
  const Token& peek() const { return tokens_[at_]; }
  const Token& next() { return tokens_[at_++]; }

  std::optional<bool> disjunction() {
    auto left = conjunction();
    while (left && peek().kind == Token::kOr) {
      next();
      auto right = conjunction();
      if (!right) return std::nullopt;
      left = *left || *right;
    }
    return left;
  }
  std::optional<bool> conjunction() {
    auto left = negation();
    while (left && peek().kind == Token::kAnd) {
      next();
      auto right = negation();
      if (!right) return std::nullopt;
      left = *left && *right;
    }
    return left;
  }
  std::optional<bool> negation() {
    if (peek().kind == Token::kNot) {
      next();
      auto v = negation();
      if (!v) return std::nullopt;
      return !*v;
    }
    return comparison();
  }
  std::optional<Value> term() {
    const Token t = next();
    if (t.kind == Token::kName) return Value{property_(t.text), false};
    if (t.kind == Token::kText) return Value{t.text, false};
    if (t.kind == Token::kNumber) return Value{t.text, true};
    return std::nullopt;
  }
  static std::optional<long long> integer(const std::string& s) {
    long long v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  }
  std::optional<bool> comparison() {
    if (peek().kind == Token::kOpen) {
      next();
      auto v = disjunction();
      if (!v || next().kind != Token::kClose) return std::nullopt;
      return v;
    }
    auto left = term();
    if (!left) return std::nullopt;
    if (peek().kind != Token::kCompare) {
      if (left->number) return integer(left->text).value_or(0) != 0;
      return !left->text.empty();
    }
    const std::string op = next().text;
    auto right = term();
    if (!right) return std::nullopt;
    int order = 0;
    const auto a = integer(left->text);
    const auto b = integer(right->text);
    if (a && b) {
      order = *a < *b ? -1 : (*a > *b ? 1 : 0);
    } else {
      order = left->text.compare(right->text);
      order = order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    if (op == "=") return order == 0;
    if (op == "<>") return order != 0;
    if (op == "<") return order < 0;
    if (op == ">") return order > 0;
    if (op == "<=") return order <= 0;
    if (op == ">=") return order >= 0;
    return std::nullopt;
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
  const PropertyLookup& property_;
};

}  // namespace

std::optional<bool> evaluate_condition(std::string_view condition, const PropertyLookup& property) {
  std::size_t first = condition.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  auto t = tokens(condition);
  if (!t) return std::nullopt;
  return Parser(std::move(*t), property).run();
}

std::string format_text(std::string_view text, const PropertyLookup& property, const PropertyLookup& file) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '[') {
      const std::size_t end = text.find(']', i + 1);
      if (end != std::string_view::npos) {
        const std::string_view name = text.substr(i + 1, end - i - 1);
        out += !name.empty() && name[0] == '#' ? file(name.substr(1)) : property(name);
        i = end + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(std::move(current));
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (any) out.push_back(std::move(current));
  return out;
}

}  // namespace ostrel::standins::msiexec
