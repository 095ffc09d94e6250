#include "operations/agent_lookup/seams/computer_use.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/json_writer.hpp"
#include "operations/authorization_recheck.hpp"

namespace ostrel::core::agent_lookup {
namespace {

constexpr std::string_view kInvalidArguments = "invalid_arguments";

bool fits(const json::Value& value) {
  auto text = json::write_canonical(value);
  return text.ok() && text->size() <= kCuaResultLimit;
}

json::Value to_value(const DesktopCuaResult& r, bool truncated) {
  json::Object o{
      {"backend", r.backend},
      {"effect_may_have_committed", r.effect_may_have_committed},
      {"error", r.error},
      {"fallback_required", r.fallback_required},
      {"status", r.status},
      {"steps", r.steps},
  };
  if (truncated) o.push_back({"truncated", true});
  return o;
}

}  // namespace

Result<DesktopCuaRequest, std::string> DesktopCuaRequest::read(json::Value arguments) {
  if (!arguments.is_object()) return fail(std::string(kInvalidArguments));
  DesktopCuaRequest request;
  const std::array<std::pair<std::string_view, json::Value*>, 7> slots{{
      {"bridge_id", &request.bridge_id},
      {"target", &request.target},
      {"context_id", &request.context_id},
      {"steps", &request.steps},
      {"delivery_mode", &request.delivery_mode},
      {"max_elements", &request.max_elements},
      {"timeout_ms", &request.timeout_ms},
  }};
  for (json::Member& m : arguments.as_object()) {
    bool known = false;
    for (const auto& [name, slot] : slots) {
      if (m.key == name) {
        *slot = std::move(m.value);
        known = true;
        break;
      }
    }
    if (!known) return fail(std::string(kInvalidArguments));
  }
  if (!request.steps.is_array()) return fail(std::string(kInvalidArguments));
  return request;
}

Status<std::string> DesktopCuaRequest::validate() const { return {}; }

DesktopCuaResult DesktopCuaResult::unavailable() {
  DesktopCuaResult r;
  r.status = "unavailable";
  r.error = "desktop_cua_unavailable";
  r.fallback_required = true;
  return r;
}

DesktopCuaResult DesktopCuaResult::failure(std::string code, bool effect_may_have_committed) {
  DesktopCuaResult r;
  r.status = code == "cancelled" || code == kAuthorizationLost ? "cancelled" : "failed";
  r.error = std::move(code);
  r.effect_may_have_committed = effect_may_have_committed;
  return r;
}

json::Value DesktopCuaResult::into_bounded_value() && {
  json::Value value = to_value(*this, false);
  bool truncated = false;
  while (!fits(value) && !steps.empty()) {
    steps.pop_back();
    truncated = true;
    value = to_value(*this, truncated);
  }
  if (!fits(value)) {
    return json::Object{{"backend", backend}, {"error", "result_exceeded_response_limit"},
                        {"status", "truncated"}};
  }
  return value;
}

DesktopCuaResult CuaProcessExecutor::execute(const DesktopCuaRequest&, const std::atomic<bool>&,
                                             const CuaStepCallback&) {
  return DesktopCuaResult::unavailable();
}

}  // namespace ostrel::core::agent_lookup
