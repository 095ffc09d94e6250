#include "ostrel/platform/windows_event_log.hpp"

#include <ctime>
#include <cstdio>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform::windows_event_log {

struct EvtObject {
  bool is_result_set = false;
  // Result set: the matching records in the order they are handed out.
  std::vector<std::string> records;
  std::size_t next = 0;
  std::optional<std::uint32_t> timeout_at;
  // Event: its XML.
  std::string xml;
};

namespace {

std::mutex switches_mutex;
std::map<std::string, ChannelSwitches, std::less<>> channel_switches;

std::filesystem::path channel_file(std::string_view channel) {
  return host_root() / "eventlog" / (std::string(channel) + ".events");
}

bool valid_channel_name(std::string_view channel) {
  if (channel.empty() || channel.size() > 200) return false;
  for (char c : channel) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '/' || c == '\\') return false;
  }
  return channel != "." && channel != "..";
}

// ---- what a record says, found by plain text search

std::optional<std::string> element_text(std::string_view xml, std::string_view name, std::size_t from = 0,
                                        std::size_t* end_out = nullptr) {
  const std::string open = "<" + std::string(name);
  std::size_t at = from;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t after = at + open.size();
    if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ' || xml[after] == '/')) break;
    at = after;
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t tag_end = xml.find('>', at);
  if (tag_end == std::string_view::npos) return std::nullopt;
  if (xml[tag_end - 1] == '/') {
    if (end_out) *end_out = tag_end + 1;
    return std::string();
  }
  const std::string close = "</" + std::string(name) + ">";
  const std::size_t close_at = xml.find(close, tag_end + 1);
  if (close_at == std::string_view::npos) return std::nullopt;
  if (end_out) *end_out = close_at + close.size();
  return std::string(xml.substr(tag_end + 1, close_at - tag_end - 1));
}

std::optional<std::string> attribute_value(std::string_view xml, std::string_view element, std::string_view name) {
  const std::string open = "<" + std::string(element) + " ";
  const std::size_t at = xml.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t tag_end = xml.find('>', at);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = xml.substr(at, tag_end - at);
  const std::string key = " " + std::string(name) + "=";
  const std::size_t k = tag.find(key);
  if (k == std::string_view::npos || k + key.size() >= tag.size()) return std::nullopt;
  const char quote = tag[k + key.size()];
  if (quote != '"' && quote != '\'') return std::nullopt;
  const std::size_t end = tag.find(quote, k + key.size() + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(k + key.size() + 1, end - k - key.size() - 1));
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as Unix milliseconds.
std::optional<std::int64_t> system_time_ms(std::string_view text) {
  if (text.size() < 20 || text.back() != 'Z' || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto field = [&](std::size_t at, std::size_t n) { return parse_decimal(text.substr(at, n)); };
  auto y = field(0, 4), mo = field(5, 2), d = field(8, 2), h = field(11, 2), mi = field(14, 2), s = field(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  std::int64_t ms = 0;
  std::string_view rest = text.substr(19, text.size() - 20);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2) return std::nullopt;
    std::string digits(rest.substr(1));
    digits.resize(3, '0');
    auto f = parse_decimal(digits);
    if (!f) return std::nullopt;
    ms = *f;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(*y - 1900);
  tm.tm_mon = static_cast<int>(*mo - 1);
  tm.tm_mday = static_cast<int>(*d);
  tm.tm_hour = static_cast<int>(*h);
  tm.tm_min = static_cast<int>(*mi);
  tm.tm_sec = static_cast<int>(*s);
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

struct Facts {
  std::optional<std::string> provider;
  std::optional<std::int64_t> event_id;
  std::optional<std::int64_t> system_time_ms;
  std::vector<std::string> data;
};

Facts facts_of(std::string_view xml) {
  Facts f;
  f.provider = attribute_value(xml, "Provider", "Name");
  if (auto id = element_text(xml, "EventID")) f.event_id = parse_decimal(*id);
  if (auto t = attribute_value(xml, "TimeCreated", "SystemTime")) f.system_time_ms = system_time_ms(*t);
  if (auto event_data = element_text(xml, "EventData")) {
    std::size_t at = 0;
    std::size_t end = 0;
    while (auto value = element_text(*event_data, "Data", at, &end)) {
      f.data.push_back(*value);
      at = end;
    }
  }
  return f;
}

// ---- the query language: parsed into a tree once, evaluated per record

enum class Scope { kTop, kSystem, kEventData };
enum class Compare { kEq, kNe, kLt, kLe, kGt, kGe };

struct Node {
  enum class Kind { kAnd, kOr, kProvider, kTimeDiff, kEventId, kData } kind;
  std::vector<Node> children;
  std::string text;
  Compare compare = Compare::kEq;
  std::int64_t number = 0;
};

bool compare(std::int64_t a, Compare op, std::int64_t b) {
  switch (op) {
    case Compare::kEq: return a == b;
    case Compare::kNe: return a != b;
    case Compare::kLt: return a < b;
    case Compare::kLe: return a <= b;
    case Compare::kGt: return a > b;
    case Compare::kGe: return a >= b;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Node> query() {
    if (!eat("*") || !eat("[")) return std::nullopt;
    auto node = expression(Scope::kTop);
    if (!node || !eat("]")) return std::nullopt;
    skip_blanks();
    if (pos_ != text_.size()) return std::nullopt;
    return node;
  }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool eat(std::string_view token) {
    skip_blanks();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  // A keyword: the token not followed by a name character.
  bool eat_word(std::string_view word) {
    skip_blanks();
    if (text_.substr(pos_, word.size()) != word) return false;
    const std::size_t after = pos_ + word.size();
    if (after < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[after])) || text_[after] == '_'))
      return false;
    pos_ = after;
    return true;
  }
  std::optional<std::string> quoted() {
    skip_blanks();
    if (pos_ >= text_.size() || (text_[pos_] != '\'' && text_[pos_] != '"')) return std::nullopt;
    const char quote = text_[pos_];
    const std::size_t end = text_.find(quote, pos_ + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return value;
  }
  std::optional<std::int64_t> number() {
    skip_blanks();
    std::size_t end = pos_;
    while (end < text_.size() && std::isdigit(static_cast<unsigned char>(text_[end]))) ++end;
    if (end == pos_ || end - pos_ > 18) return std::nullopt;
    auto v = parse_decimal(text_.substr(pos_, end - pos_));
    pos_ = end;
    return v;
  }
  std::optional<Compare> comparison() {
    for (auto [token, op] : {std::pair{"<=", Compare::kLe}, {">=", Compare::kGe}, {"!=", Compare::kNe},
                             {"=", Compare::kEq}, {"<", Compare::kLt}, {">", Compare::kGt}}) {
      if (eat(token)) return op;
    }
    return std::nullopt;
  }

  std::optional<Node> expression(Scope scope) {
    auto first = conjunction(scope);
    if (!first) return std::nullopt;
    Node node{Node::Kind::kOr, {}, {}, {}, 0};
    node.children.push_back(std::move(*first));
    while (eat_word("or")) {
      auto next = conjunction(scope);
      if (!next) return std::nullopt;
      node.children.push_back(std::move(*next));
    }
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  std::optional<Node> conjunction(Scope scope) {
    auto first = term(scope);
    if (!first) return std::nullopt;
    Node node{Node::Kind::kAnd, {}, {}, {}, 0};
    node.children.push_back(std::move(*first));
    while (eat_word("and")) {
      auto next = term(scope);
      if (!next) return std::nullopt;
      node.children.push_back(std::move(*next));
    }
    if (node.children.size() == 1) return std::move(node.children.front());
    return node;
  }

  std::optional<Node> bracketed(Scope inner) {
    if (!eat("[")) return std::nullopt;
    auto node = expression(inner);
    if (!node || !eat("]")) return std::nullopt;
    return node;
  }

  std::optional<Node> term(Scope scope) {
    if (++depth_ > 32) return std::nullopt;
    struct Leave {
      int& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (eat("(")) {
      auto node = expression(scope);
      if (!node || !eat(")")) return std::nullopt;
      return node;
    }
    if (scope == Scope::kTop) {
      if (eat_word("System")) return bracketed(Scope::kSystem);
      if (eat_word("EventData")) return bracketed(Scope::kEventData);
      return std::nullopt;
    }
    if (scope == Scope::kSystem) {
      if (eat_word("Provider")) {
        if (!eat("[") || !eat("@Name") || !eat("=")) return std::nullopt;
        auto name = quoted();
        if (!name || !eat("]")) return std::nullopt;
        return Node{Node::Kind::kProvider, {}, *name, {}, 0};
      }
      if (eat_word("TimeCreated")) {
        if (!eat("[") || !eat_word("timediff") || !eat("(") || !eat("@SystemTime") || !eat(")")) return std::nullopt;
        auto op = comparison();
        auto n = number();
        if (!op || !n || !eat("]")) return std::nullopt;
        return Node{Node::Kind::kTimeDiff, {}, {}, *op, *n};
      }
      if (eat_word("EventID")) {
        auto op = comparison();
        auto n = number();
        if (!op || !n) return std::nullopt;
        return Node{Node::Kind::kEventId, {}, {}, *op, *n};
      }
      return std::nullopt;
    }
    if (eat_word("Data")) {
      if (!eat("=")) return std::nullopt;
      auto value = quoted();
      if (!value) return std::nullopt;
      return Node{Node::Kind::kData, {}, *value, {}, 0};
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};


bool matches(const Node& node, const Facts& facts, std::int64_t now_ms) {
  switch (node.kind) {
    case Node::Kind::kAnd:
      for (const Node& c : node.children) {
        if (!matches(c, facts, now_ms)) return false;
      }
      return true;
    case Node::Kind::kOr:
      for (const Node& c : node.children) {
        if (matches(c, facts, now_ms)) return true;
      }
      return false;
    case Node::Kind::kProvider:
      return facts.provider && equals_ignoring_ascii_case(*facts.provider, node.text);
    case Node::Kind::kTimeDiff:
      return facts.system_time_ms && compare(now_ms - *facts.system_time_ms, node.compare, node.number);
    case Node::Kind::kEventId:
      return facts.event_id && compare(*facts.event_id, node.compare, node.number);
    case Node::Kind::kData:
      for (const std::string& d : facts.data) {
        if (equals_ignoring_ascii_case(d, node.text)) return true;
      }
      return false;
  }
  return false;
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<EvtHandle, std::uint32_t> evt_query(std::string_view channel, std::string_view query, std::uint32_t flags) {
  if ((flags & kEvtQueryChannelPath) == 0) return fail(kErrorInvalidParameter);
  if (!valid_channel_name(channel)) return fail(kErrorEvtChannelNotFound);
  auto tree = Parser(query).query();
  if (!tree) return fail(kErrorEvtInvalidQuery);
  ChannelSwitches switches;
  {
    std::lock_guard lock(switches_mutex);
    if (auto it = channel_switches.find(channel); it != channel_switches.end()) switches = it->second;
  }
  std::ifstream in(channel_file(channel), std::ios::binary);
  if (!in) return fail(kErrorEvtChannelNotFound);
  if (switches.stale_query) return fail(kErrorEvtQueryResultStale);

  auto object = std::make_shared<EvtObject>();
  object->is_result_set = true;
  object->timeout_at = switches.timeout_at;
  const std::int64_t now = wall_clock_ms();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (matches(*tree, facts_of(line), now)) object->records.push_back(line);
  }
  if (flags & kEvtQueryReverseDirection) std::reverse(object->records.begin(), object->records.end());
  return EvtHandle(std::move(object));
}

Result<EvtHandle, std::uint32_t> evt_next(const EvtHandle& results, std::chrono::milliseconds /*timeout*/) {
  EvtObject* set = results.get();
  if (set == nullptr || !set->is_result_set) return fail(kErrorInvalidHandle);
  if (set->timeout_at && *set->timeout_at == set->next) {
    set->timeout_at.reset();
    return fail(kErrorTimeout);
  }
  if (set->next >= set->records.size()) return fail(kErrorNoMoreItems);
  auto event = std::make_shared<EvtObject>();
  event->xml = set->records[set->next++];
  return EvtHandle(std::move(event));
}

std::uint32_t evt_render(const EvtHandle& event, std::uint32_t flags, std::span<std::uint8_t> buffer,
                         std::uint32_t& buffer_used) {
  EvtObject* e = event.get();
  if (e == nullptr || e->is_result_set) return kErrorInvalidHandle;
  if (flags != kEvtRenderEventXml) return kErrorInvalidParameter;
  std::vector<std::uint8_t> bytes = utf16::le_bytes(utf16::from_utf8_lossy(e->xml));
  bytes.push_back(0);
  bytes.push_back(0);
  buffer_used = static_cast<std::uint32_t>(bytes.size());
  if (buffer.size() < bytes.size()) return kErrorInsufficientBuffer;
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return 0;
}

namespace {

// Text as XML character data, or as an attribute value in single quotes,
// escaped as Windows renders events.
std::string xml_text(std::string_view text, bool attribute) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      // A record is one line of the channel file.
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool report_event(std::string_view source, std::uint16_t type, std::uint32_t event_id, std::string_view text) {
  const char* level = type == kEventLogErrorType ? "2" : type == kEventLogWarningType ? "3" : "4";
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto fraction =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char when[64];
  std::snprintf(when, sizeof when, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
  return append_event("Application",
                      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
                          xml_text(source, true) + "'/><EventID Qualifiers='0'>" + std::to_string(event_id) +
                          "</EventID><Level>" + level + "</Level><TimeCreated SystemTime='" + when +
                          "'/><Channel>Application</Channel></System><EventData><Data>" + xml_text(text, false) +
                          "</Data></EventData></Event>");
}

bool create_channel(std::string_view channel) {
  if (!valid_channel_name(channel)) return false;
  std::error_code ec;
  std::filesystem::create_directories(host_root() / "eventlog", ec);
  std::ofstream out(channel_file(channel), std::ios::binary | std::ios::app);
  return static_cast<bool>(out);
}

bool append_event(std::string_view channel, std::string_view xml) {
  if (xml.find('\n') != std::string_view::npos || !create_channel(channel)) return false;
  std::ofstream out(channel_file(channel), std::ios::binary | std::ios::app);
  out << xml << '\n';
  return static_cast<bool>(out.flush());
}

void set_channel_switches(std::string_view channel, const ChannelSwitches& switches) {
  std::lock_guard lock(switches_mutex);
  channel_switches[std::string(channel)] = switches;
}

void clear_channel_switches() {
  std::lock_guard lock(switches_mutex);
  channel_switches.clear();
}

}  // namespace ostrel::platform::windows_event_log
