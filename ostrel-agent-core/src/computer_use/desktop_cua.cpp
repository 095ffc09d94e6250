#include "computer_use/desktop_cua.hpp"

#include <array>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "identity/identity.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::desktop_cua {
namespace {

using json::Error;
using json::ErrorKind;
using json::RecordReader;
using json::Unknown;
using json::Value;

constexpr std::array<std::string_view, 6> kKeyNames = {"ENTER", "END", "TAB", "ESC", "ARROWDOWN", "ARROWUP"};
constexpr std::array<std::string_view, 2> kDeliveryModeNames = {"background", "foreground"};
constexpr std::array<std::string_view, 9> kRoles = {"Edit",     "Button",   "TabItem",   "ComboBox",   "MenuItem",
                                                    "CheckBox", "ListItem", "Hyperlink", "RadioButton"};
constexpr std::string_view kEditRole = "Edit";

constexpr std::uint16_t kMaxElements = 128;
constexpr std::uint32_t kMinTimeoutMs = 100;
constexpr std::uint32_t kMaxTimeoutMs = 30000;
constexpr std::size_t kMaxSteps = 16;
constexpr std::uint64_t kMaxWindowId = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kContextIdDigits = 64;
constexpr std::size_t kMaxTextBytes = 128;

// ---- reading ----

template <typename T>
Result<T, Error> finished(RecordReader& r, T value) {
  if (auto s = r.finish(); !s) return fail(s.error());
  return value;
}

template <std::size_t N>
Result<std::size_t, Error> read_name(const Value& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return fail(Error{ErrorKind::kWrongType});
  for (std::size_t i = 0; i < N; ++i) {
    if (v.as_string() == names[i]) return i;
  }
  return fail(Error{ErrorKind::kInvalidValue});
}

Result<DesktopCuaKey, Error> read_key(const Value& v) {
  auto index = read_name(v, kKeyNames);
  if (!index) return fail(index.error());
  return static_cast<DesktopCuaKey>(*index);
}

Result<DesktopCuaDeliveryMode, Error> read_delivery_mode(const Value& v) {
  auto index = read_name(v, kDeliveryModeNames);
  if (!index) return fail(index.error());
  return static_cast<DesktopCuaDeliveryMode>(*index);
}

Result<DesktopCuaTarget, Error> read_target(const Value& v) {
  DesktopCuaTarget t;
  RecordReader r(v, Unknown::kRefuse);
  r.required("pid", t.pid).required("window_id", t.window_id);
  return finished(r, t);
}

Result<DesktopCuaSelector, Error> read_selector(const Value& v) {
  DesktopCuaSelector s;
  RecordReader r(v, Unknown::kRefuse);
  r.required("role", s.role).required("name", s.name);
  return finished(r, std::move(s));
}

Result<DesktopCuaExpectation, Error> read_expectation(const Value& v) {
  DesktopCuaExpectation e;
  RecordReader r(v, Unknown::kRefuse);
  r.required("text", e.text);
  return finished(r, std::move(e));
}

Result<DesktopCuaStep, Error> read_step(const Value& v) {
  // The tag decides which members the rest of the step may have.
  auto action = json::read_tag(v, "action");
  if (!action) return fail(action.error());
  RecordReader r(v, Unknown::kRefuse);
  std::string tag;
  r.required("action", tag);
  using Step = DesktopCuaStep;
  if (*action == "click") {
    Step::Click a;
    r.required("selector", a.selector, read_selector).optional("expect", a.expect, read_expectation);
    return finished(r, Step{std::move(a)});
  }
  if (*action == "set_value") {
    Step::SetValue a;
    r.required("selector", a.selector, read_selector)
        .required("value", a.value)
        .optional("expect", a.expect, read_expectation);
    return finished(r, Step{std::move(a)});
  }
  if (*action == "press_key") {
    Step::PressKey a;
    r.optional("selector", a.selector, read_selector)
        .required("key", a.key, read_key)
        .optional("expect", a.expect, read_expectation);
    return finished(r, Step{std::move(a)});
  }
  return fail(Error{ErrorKind::kInvalidValue, "action"});
}

Result<DesktopCuaWindow, Error> read_window(const Value& v) {
  DesktopCuaWindow w;
  RecordReader r(v, Unknown::kRefuse);
  r.required("pid", w.pid).required("window_id", w.window_id).required("title", w.title);
  return finished(r, std::move(w));
}

Result<DesktopCuaElement, Error> read_element(const Value& v) {
  DesktopCuaElement e;
  RecordReader r(v, Unknown::kRefuse);
  r.required("role", e.role).required("name", e.name);
  return finished(r, std::move(e));
}

Result<DesktopCuaObservation, Error> read_observation(const Value& v) {
  DesktopCuaObservation o;
  RecordReader r(v, Unknown::kRefuse);
  r.defaulted("windows", o.windows, json::list_of(read_window))
      .defaulted("elements", o.elements, json::list_of(read_element))
      .defaulted("truncated", o.truncated);
  return finished(r, std::move(o));
}

Result<DesktopCuaStepResult, Error> read_step_result(const Value& v) {
  DesktopCuaStepResult s;
  RecordReader r(v, Unknown::kRefuse);
  r.required("status", s.status).required("action", s.action).required("effect_may_have_committed",
                                                                       s.effect_may_have_committed);
  return finished(r, std::move(s));
}

// ---- writing ----

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

Value selector_value(const DesktopCuaSelector& s) { return json::Object{{"role", s.role}, {"name", s.name}}; }

Value expectation_value(const std::optional<DesktopCuaExpectation>& e) {
  return e ? Value(json::Object{{"text", e->text}}) : Value(nullptr);
}

Value step_value(const DesktopCuaStep& step) {
  json::Object o{{"action", step.action_name()}};
  std::visit(
      [&o](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DesktopCuaStep::Click>) {
          o.push_back({"selector", selector_value(a.selector)});
        } else if constexpr (std::is_same_v<T, DesktopCuaStep::SetValue>) {
          o.push_back({"selector", selector_value(a.selector)});
          o.push_back({"value", a.value});
        } else {
          o.push_back({"selector", a.selector ? selector_value(*a.selector) : Value(nullptr)});
          o.push_back({"key", key_name(a.key)});
        }
        o.push_back({"expect", expectation_value(a.expect)});
      },
      step.action);
  return o;
}

// Result records, members in ascending order of their names.
Value window_value(const DesktopCuaWindow& w) {
  return json::Object{{"pid", w.pid}, {"title", w.title}, {"window_id", w.window_id}};
}

Value element_value(const DesktopCuaElement& e) { return json::Object{{"name", e.name}, {"role", e.role}}; }

Value step_result_value(const DesktopCuaStepResult& s) {
  return json::Object{{"action", s.action}, {"effect_may_have_committed", s.effect_may_have_committed},
                      {"status", s.status}};
}

template <typename T, typename F>
Value array_of(const std::vector<T>& items, F to_value) {
  json::Array a;
  a.reserve(items.size());
  for (const T& item : items) a.push_back(to_value(item));
  return a;
}

Value observation_value(const DesktopCuaObservation& o) {
  return json::Object{{"elements", array_of(o.elements, element_value)},
                      {"truncated", o.truncated},
                      {"windows", array_of(o.windows, window_value)}};
}

// What stands in for a result that cannot be sent as it is.
Value replacement(std::string_view code) {
  return json::Object{{"backend", "cua"},
                      {"effect_may_have_committed", true},
                      {"error", code},
                      {"fallback_required", false},
                      {"status", "failed"}};
}

// ---- validation ----

bool bounded_text(std::string_view text, std::size_t min_bytes) {
  return text.size() >= min_bytes && text.size() <= kMaxTextBytes && !platform::has_control_character(text);
}

bool valid_selector(const DesktopCuaSelector& s) {
  bool known_role = false;
  for (std::string_view role : kRoles) known_role = known_role || s.role == role;
  return known_role && bounded_text(s.name, 1);
}

bool valid_expectation(const std::optional<DesktopCuaExpectation>& e) { return !e || bounded_text(e->text, 1); }

bool valid_step(const DesktopCuaStep& step) {
  return std::visit(
      [](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, DesktopCuaStep::Click>) {
          return valid_selector(a.selector) && valid_expectation(a.expect);
        } else if constexpr (std::is_same_v<T, DesktopCuaStep::SetValue>) {
          return valid_selector(a.selector) && a.selector.role == kEditRole && bounded_text(a.value, 0) &&
                 valid_expectation(a.expect);
        } else {
          return (!a.selector || valid_selector(*a.selector)) && valid_expectation(a.expect);
        }
      },
      step.action);
}

bool valid(const DesktopCuaRequest& r) {
  if (!identity::is_canonical_uuid_v4(r.bridge_id)) return false;
  if (r.max_elements < 1 || r.max_elements > kMaxElements) return false;
  if (r.timeout_ms < kMinTimeoutMs || r.timeout_ms > kMaxTimeoutMs) return false;
  if (r.steps.size() > kMaxSteps) return false;
  if (r.target && (r.target->pid == 0 || r.target->window_id < 1 || r.target->window_id > kMaxWindowId)) {
    return false;
  }
  if (r.context_id && !platform::is_hex_text(*r.context_id, kContextIdDigits)) return false;
  if (!r.steps.empty() && (!r.target || !r.context_id)) return false;
  for (const DesktopCuaStep& step : r.steps) {
    if (!valid_step(step)) return false;
  }
  auto written = r.write();
  return written && written->size() <= kRequestLimit;
}

DesktopCuaResult empty_result(std::string status) {
  DesktopCuaResult r;
  r.backend = "cua";
  r.status = std::move(status);
  return r;
}

std::optional<std::size_t> written_size(const Value& v) {
  auto text = json::write_compact(v);
  if (!text) return std::nullopt;
  return text->size();
}

// Written sizes of the first n entries, and whether all of them can be
// written at all.
struct PrefixSizes {
  std::vector<std::size_t> bytes{0};
  std::vector<bool> writable{true};

  template <typename T, typename F>
  PrefixSizes(const std::vector<T>& items, F to_value) {
    bytes.reserve(items.size() + 1);
    writable.reserve(items.size() + 1);
    for (const T& item : items) {
      const auto size = written_size(to_value(item));
      bytes.push_back(bytes.back() + size.value_or(0));
      writable.push_back(writable.back() && size.has_value());
    }
  }
  // An array of the first n entries: brackets and the commas between them.
  std::size_t array_bytes(std::size_t n) const { return 2 + bytes[n] + (n > 0 ? n - 1 : 0); }
};

}  // namespace

std::string_view key_name(DesktopCuaKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }

std::string_view delivery_mode_name(DesktopCuaDeliveryMode mode) {
  return kDeliveryModeNames[static_cast<std::size_t>(mode)];
}

std::string_view DesktopCuaStep::action_name() const {
  constexpr std::array<std::string_view, 3> kNames = {"click", "set_value", "press_key"};
  return kNames[action.index()];
}

Result<DesktopCuaRequest, Error> DesktopCuaRequest::read(const Value& value) {
  DesktopCuaRequest q;
  RecordReader r(value, Unknown::kRefuse);
  r.required("bridge_id", q.bridge_id)
      .optional("target", q.target, read_target)
      .optional("context_id", q.context_id)
      .defaulted("steps", q.steps, json::list_of(read_step))
      .defaulted("delivery_mode", q.delivery_mode, read_delivery_mode)
      .defaulted("max_elements", q.max_elements)
      .defaulted("timeout_ms", q.timeout_ms);
  return finished(r, std::move(q));
}

Result<DesktopCuaRequest, Error> DesktopCuaRequest::read_text(std::string_view text) {
  return json::read_text(text, [](const Value& v) { return read(v); });
}

Value DesktopCuaRequest::to_value() const {
  const Value target_value =
      target ? Value(json::Object{{"pid", target->pid}, {"window_id", target->window_id}}) : Value(nullptr);
  return json::Object{{"bridge_id", bridge_id},
                      {"target", target_value},
                      {"context_id", optional_text(context_id)},
                      {"steps", array_of(steps, step_value)},
                      {"delivery_mode", delivery_mode_name(delivery_mode)},
                      {"max_elements", max_elements},
                      {"timeout_ms", timeout_ms}};
}

Result<std::string, Error> DesktopCuaRequest::write() const { return json::write_compact(to_value()); }

Status<std::string> DesktopCuaRequest::validate() const {
  if (valid(*this)) return {};
  return fail(std::string(kInvalidArguments));
}

DesktopCuaResult DesktopCuaResult::unavailable() { return fallback(std::string(kDesktopCuaUnavailable)); }

DesktopCuaResult DesktopCuaResult::fallback(std::string code) {
  DesktopCuaResult r = empty_result("unavailable");
  r.fallback_required = true;
  r.error = std::move(code);
  return r;
}

DesktopCuaResult DesktopCuaResult::completed() { return empty_result("completed"); }

DesktopCuaResult DesktopCuaResult::failure(std::string code, bool effect_may_have_committed) {
  DesktopCuaResult r = empty_result(code == "cancelled" || code == kAuthorizationLost ? "cancelled" : "failed");
  r.effect_may_have_committed = effect_may_have_committed;
  r.error = std::move(code);
  return r;
}

Result<DesktopCuaResult, Error> DesktopCuaResult::read(const Value& value) {
  DesktopCuaResult res;
  RecordReader r(value, Unknown::kRefuse);
  r.required("backend", res.backend)
      .required("status", res.status)
      .optional("context_id", res.context_id)
      .defaulted("observation", res.observation, read_observation)
      .defaulted("steps", res.steps, json::list_of(read_step_result))
      .required("applied_steps", res.applied_steps)
      .required("fallback_required", res.fallback_required)
      .required("effect_may_have_committed", res.effect_may_have_committed)
      .optional("error", res.error);
  return finished(r, std::move(res));
}

Result<DesktopCuaResult, Error> DesktopCuaResult::read_text(std::string_view text) {
  return json::read_text(text, [](const Value& v) { return read(v); });
}

Value DesktopCuaResult::to_value() const {
  return json::Object{{"applied_steps", applied_steps},
                      {"backend", backend},
                      {"context_id", optional_text(context_id)},
                      {"effect_may_have_committed", effect_may_have_committed},
                      {"error", optional_text(error)},
                      {"fallback_required", fallback_required},
                      {"observation", observation_value(observation)},
                      {"status", status},
                      {"steps", array_of(steps, step_result_value)}};
}

json::Value DesktopCuaResult::into_bounded_value() && {
  // The text is the rest of the result plus the two arrays and the flag, so
  // each entry is measured once and every removal is arithmetic.
  const PrefixSizes elements(observation.elements, element_value);
  const PrefixSizes windows(observation.windows, window_value);
  // The rest is measured with two empty arrays and "false".
  DesktopCuaObservation entries = std::move(observation);
  observation = {};
  const auto rest_bytes = written_size(to_value());
  observation = std::move(entries);
  constexpr std::size_t kEmptyArrays = 4;
  constexpr std::size_t kFalseOverTrue = 1;

  std::size_t kept_elements = observation.elements.size();
  std::size_t kept_windows = observation.windows.size();
  bool truncated = observation.truncated;
  const auto fits = [&] {
    if (!rest_bytes || !elements.writable[kept_elements] || !windows.writable[kept_windows]) return false;
    const std::size_t bytes = *rest_bytes - kEmptyArrays + elements.array_bytes(kept_elements) +
                              windows.array_bytes(kept_windows) - (truncated ? kFalseOverTrue : 0);
    return bytes <= kResultLimit;
  };
  while (!fits()) {
    if (kept_elements > 0) {
      --kept_elements;
    } else if (kept_windows > 0) {
      --kept_windows;
    } else {
      return replacement(kResultExceededResponseLimit);
    }
    truncated = true;
  }
  observation.elements.resize(kept_elements);
  observation.windows.resize(kept_windows);
  observation.truncated = truncated;
  Value bounded = to_value();
  // The sums above decide; this one write only guards the bound itself.
  if (written_size(bounded).value_or(kResultLimit + 1) > kResultLimit) {
    return replacement(kResultExceededResponseLimit);
  }
  return bounded;
}

json::Value bounded_value_by_rewriting(DesktopCuaResult result) {
  Value v = result.to_value();
  for (;;) {
    const auto size = written_size(v);
    if (size && *size <= kResultLimit) return v;
    Value* observation = v.find("observation");
    Value* elements = observation == nullptr ? nullptr : observation->find("elements");
    Value* windows = observation == nullptr ? nullptr : observation->find("windows");
    if (elements != nullptr && elements->is_array() && !elements->as_array().empty()) {
      elements->as_array().pop_back();
    } else if (windows != nullptr && windows->is_array() && !windows->as_array().empty()) {
      windows->as_array().pop_back();
    } else {
      return replacement(kResultExceededResponseLimit);
    }
    json::set_member(observation->as_object(), "truncated", true);
  }
}

}  // namespace ostrel::core::desktop_cua
