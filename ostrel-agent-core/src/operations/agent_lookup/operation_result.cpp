#include "operations/agent_lookup/operation_result.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_writer.hpp"

namespace ostrel::core::agent_lookup {
namespace {

// The compact size of a value, kept as a sum of parts. Trimming halves a text
// or drops a list element up to a hundred thousand times; writing the whole
// value again after each step would make that quadratic. The parts that
// change are measured alone and the sum adjusted, which gives the same
// answer because compact JSON is the plain concatenation of its parts. A
// part that cannot be written is counted in `unwritable`: the whole can be
// written only when none is left.
struct Measure {
  std::size_t bytes = 0;
  std::size_t unwritable = 0;

  Measure& operator+=(const Measure& m) {
    bytes += m.bytes;
    unwritable += m.unwritable;
    return *this;
  }
  Measure& operator-=(const Measure& m) {
    bytes -= m.bytes;
    unwritable -= m.unwritable;
    return *this;
  }
  bool within(std::size_t limit) const { return unwritable == 0 && bytes <= limit; }
};

Measure measure(const json::Value& value) {
  auto text = json::write_compact(value);
  if (!text) return {0, 1};
  return {text->size(), 0};
}

Measure measure_key(const std::string& key) {
  Measure m = measure(json::Value(key));
  m.bytes += 1;  // the colon
  return m;
}

bool is_list_member(std::string_view key) { return key == "entries" || key == "samples"; }

// A list that cannot be written is measured element by element, so that
// dropping the elements that cannot be written is accounted for.
Measure measure_member_value(const json::Member& member) {
  const Measure whole = measure(member.value);
  if (whole.unwritable == 0 || !is_list_member(member.key) || !member.value.is_array()) {
    return whole;
  }
  const json::Array& elements = member.value.as_array();
  Measure m{2 + (elements.empty() ? 0 : elements.size() - 1), 0};
  for (const json::Value& element : elements) m += measure(element);
  return m;
}

Measure measure_object(const json::Object& members) {
  Measure m{2 + (members.empty() ? 0 : members.size() - 1), 0};
  for (const json::Member& member : members) {
    m += measure_key(member.key);
    m += measure_member_value(member);
  }
  return m;
}

// Sets `key` to true, keeping the members in key order when it is added.
void set_flag(json::Object& members, std::string_view key, Measure& total) {
  const json::Value flag = true;
  auto found = std::find_if(members.begin(), members.end(),
                            [key](const json::Member& m) { return m.key == key; });
  if (found != members.end()) {
    total -= measure_member_value(*found);
    total += measure(flag);
    found->value = flag;
    return;
  }
  json::Member member{std::string(key), flag};
  total += measure_key(member.key);
  total += measure(flag);
  if (!members.empty()) total.bytes += 1;  // the comma
  auto at = std::find_if(members.begin(), members.end(),
                         [key](const json::Member& m) { return m.key > key; });
  members.insert(at, std::move(member));
}

// The longest prefix of at most half the bytes that does not split a
// character (a cut never lands on a continuation byte).
void halve(std::string& text) {
  std::size_t cut = text.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

void text_phase(json::Object& members, Measure& total, std::size_t limit) {
  auto text_of = [&members](std::string_view key) -> json::Value* {
    for (json::Member& m : members) {
      if (m.key == key) return &m.value;
    }
    return nullptr;
  };
  {
    const json::Value* out = text_of("stdout");
    const json::Value* err = text_of("stderr");
    if (out == nullptr || err == nullptr || !out->is_string() || !err->is_string()) return;
  }
  while (!total.within(limit)) {
    // Looked up again each time: adding the flag moves the members.
    json::Value* out = text_of("stdout");
    json::Value* err = text_of("stderr");
    json::Value* picked = err->as_string().size() > out->as_string().size() ? err : out;
    if (picked->as_string().empty()) return;
    total -= measure(*picked);
    halve(picked->as_string());
    total += measure(*picked);
    set_flag(members, "output_truncated", total);
  }
}

void list_phase(json::Object& members, Measure& total, std::size_t limit) {
  auto nonempty_list = [&members](std::string_view key) -> json::Array* {
    for (json::Member& m : members) {
      if (m.key != key) continue;
      if (!m.value.is_array() || m.value.as_array().empty()) return nullptr;
      return &m.value.as_array();
    }
    return nullptr;
  };
  while (!total.within(limit)) {
    json::Array* list = nonempty_list("entries");
    if (list == nullptr) list = nonempty_list("samples");
    if (list == nullptr) return;
    total -= measure(list->back());
    if (list->size() > 1) total.bytes -= 1;  // the comma before it
    list->pop_back();
    set_flag(members, "truncated", total);
  }
}

json::Value exceeded() {
  return json::Object{{"error", "result_exceeded_response_limit"}, {"status", "truncated"}};
}

}  // namespace

json::Value bound_result(json::Value value, std::size_t limit) {
  if (!value.is_object()) return measure(value).within(limit) ? std::move(value) : exceeded();
  json::Object& members = value.as_object();
  Measure total = measure_object(members);
  if (total.within(limit)) return value;
  text_phase(members, total, limit);
  if (total.within(limit)) return value;
  list_phase(members, total, limit);
  if (total.within(limit)) return value;
  return exceeded();
}

}  // namespace ostrel::core::agent_lookup
