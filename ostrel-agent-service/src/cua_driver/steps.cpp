#include "cua_driver/steps.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "cua_driver/driver_pin.hpp"
#include "operations/authorization_recheck.hpp"
#include "ostrel/platform/ascii.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
using core::desktop_cua::DesktopCuaObservation;
using core::desktop_cua::DesktopCuaRequest;
using core::desktop_cua::DesktopCuaResult;
using core::desktop_cua::DesktopCuaStep;
using core::desktop_cua::DesktopCuaStepResult;
using Clock = Mcp::Clock;
using std::chrono::milliseconds;

// The observation before an action and that of a request without steps.
constexpr std::uint32_t kLongestFirstObservationMs = 7000;

DesktopCuaResult revoked() { return DesktopCuaResult::failure(std::string(core::kAuthorizationLost), false); }

DesktopCuaResult fallback(std::string_view code) { return DesktopCuaResult::fallback(std::string(code)); }

// The end of a run before anything may have changed.
DesktopCuaResult before_effect(std::string code) {
  return code == core::kAuthorizationLost ? revoked() : DesktopCuaResult::fallback(std::move(code));
}

std::uint8_t counted(std::size_t steps) {
  return static_cast<std::uint8_t>(std::min<std::size_t>(steps, std::numeric_limits<std::uint8_t>::max()));
}

// Identifiers are lower-case hexadecimal; a caller may have written them in
// upper case.
bool same_context(std::string_view requested, std::string_view computed) {
  return platform::equals_ignoring_ascii_case(requested, computed);
}

const std::optional<core::desktop_cua::DesktopCuaExpectation>& expectation(const DesktopCuaStep& step) {
  return std::visit([](const auto& action) -> const std::optional<core::desktop_cua::DesktopCuaExpectation>& {
    return action.expect;
  }, step.action);
}

class StepRun {
 public:
  StepRun(std::uint64_t epoch, const DesktopCuaRequest& request, WorkerIo io, const StepWorld& world)
      : epoch_(epoch), request_(request), io_(io), world_(world), authorization_(request.target, epoch, io) {}

  DesktopCuaResult run() {
    if (!world_.start_driver) return fallback(kDriverUnavailable);
    auto started = world_.start_driver();
    if (!started) return fallback(kDriverUnavailable);
    mcp_ = std::move(started).value();
    if (!mcp_->handshake()) return fallback(kDriverProtocolError);
    deadline_ = Clock::now() + milliseconds(request_.timeout_ms);
    mcp_->set_deadline(deadline_);

    if (!request_.target) return list_all();
    if (auto ended = resolve_target()) return std::move(*ended);
    if (request_.steps.empty()) return observe_only();
    for (const DesktopCuaStep& step : request_.steps) {
      if (auto ended = run_step(step)) return std::move(*ended);
    }
    return completed();
  }

 private:
  std::uint32_t pid() const { return request_.target->pid; }
  std::uint64_t window_id() const { return request_.target->window_id; }

  std::optional<std::string> compute_context() const { return io_.world.context_id(pid(), window_id(), epoch_); }

  bool context_holds() const {
    auto now = compute_context();
    return now && *now == context_;
  }

  json::Value state_arguments(std::uint32_t timeout_ms) const {
    return json::Value(json::Object{{"include_accessibility_tree", true},
                                    {"include_screenshot", false},
                                    {"max_elements", request_.max_elements},
                                    {"pid", pid()},
                                    {"timeout_ms", timeout_ms},
                                    {"tree_format", "elements"},
                                    {"window_id", window_id()}});
  }

  std::uint32_t first_observation_ms() const {
    return std::min<std::uint32_t>(request_.timeout_ms, kLongestFirstObservationMs);
  }

  Result<json::Value, std::string> window_state(std::uint32_t timeout_ms) {
    return mcp_->tool("get_window_state", state_arguments(timeout_ms), authorization_, false);
  }

  DesktopCuaResult partial(std::string_view code, bool a, bool b) {
    return partial_result(std::string(code), context_, std::move(observation_), std::move(steps_), a, b);
  }

  DesktopCuaResult completed() {
    DesktopCuaResult result = DesktopCuaResult::completed();
    if (request_.target) result.context_id = context_;
    result.observation = std::move(observation_);
    result.applied_steps = counted(steps_.size());
    result.steps = std::move(steps_);
    result.effect_may_have_committed = effect_;
    return result;
  }

  DesktopCuaResult list_all() {
    auto listed = mcp_->tool("list_windows", json::Value(json::Object{}), authorization_, false);
    if (!listed) return before_effect(std::move(listed).error());
    observation_.windows = parse_windows_with(*listed, world_.eligible);
    return completed();
  }

  // The target's context, computed three times around the window list; a
  // result when the run ends here.
  std::optional<DesktopCuaResult> resolve_target() {
    auto first = compute_context();
    if (!first) return fallback(kTargetUnavailable);
    if (request_.context_id && !same_context(*request_.context_id, *first)) return fallback(kContextChanged);
    if (auto second = compute_context(); !second || *second != *first) return fallback(kContextChanged);
    authorization_.set_expected_context(*first);

    auto listed = mcp_->tool("list_windows", json::Value(json::Object{{"pid", pid()}}), authorization_, false);
    if (!listed) return before_effect(std::move(listed).error());
    std::vector<core::desktop_cua::DesktopCuaWindow> windows = parse_windows_with(*listed, world_.eligible);
    const bool listed_target = std::any_of(windows.begin(), windows.end(), [this](const auto& window) {
      return window.pid == pid() && window.window_id == window_id();
    });
    if (!listed_target) return fallback(kTargetUnavailable);

    auto third = compute_context();
    if (!third) return fallback(kTargetUnavailable);
    if (request_.context_id && !same_context(*request_.context_id, *third)) return fallback(kContextChanged);
    context_ = std::move(*third);
    authorization_.set_expected_context(context_);
    windows_ = std::move(windows);
    return std::nullopt;
  }

  DesktopCuaResult observe_only() {
    if (!context_holds()) return fallback(kContextChanged);
    auto state = window_state(first_observation_ms());
    if (!state) return before_effect(std::move(state).error());
    SafeEditNames names;
    if (has_edit_row(*state)) {
      if (!authorization_.call(false)) return revoked();
      names = world_.safe_edit_names(pid(), window_id());
    }
    observation_ = parse_observation(*state, windows_, names);
    return completed();
  }

  std::optional<DesktopCuaResult> context_lost() {
    if (effect_) return partial(kContextChanged, true, true);
    return fallback(kContextChanged);
  }

  std::optional<DesktopCuaResult> run_step(const DesktopCuaStep& step) {
    if (!context_holds()) return context_lost();
    auto state = window_state(first_observation_ms());
    if (!state) {
      std::string code = std::move(state).error();
      if (code == core::kAuthorizationLost && !effect_) return revoked();
      if (effect_) return partial(kObservationUnavailable, true, true);
      return fallback(kObservationUnavailable);
    }
    SafeEditNames names;
    if (has_edit_row(*state)) {
      if (!authorization_.call(false)) {
        if (effect_) return partial(core::kAuthorizationLost, true, true);
        return revoked();
      }
      names = world_.safe_edit_names(pid(), window_id());
    }
    observation_ = parse_observation(*state, windows_, names);

    auto action = build_action(step, pid(), window_id(), *state, request_.delivery_mode, names);
    if (!action) {
      std::string code = std::move(action).error();
      if (effect_) return partial(code, true, true);
      return before_effect(std::move(code));
    }
    if (!context_holds()) return context_lost();

    auto done = mcp_->tool(action->tool, action->arguments, authorization_, true);
    const bool permitted = authorization_.mutating_permitted();
    if (permitted) effect_ = true;
    if (!done) {
      std::string code = std::move(done).error();
      if (permitted) {
        steps_.push_back(DesktopCuaStepResult{"uncertain", action->action, true});
        return partial(code, true, true);
      }
      if (effect_) return partial(code, true, false);
      return before_effect(std::move(code));
    }
    steps_.push_back(DesktopCuaStepResult{"completed", action->action, permitted});

    if (const auto& expected = expectation(step)) return await_text(expected->text);
    return observe_after(deadline_, deadline_);
  }

  std::optional<DesktopCuaResult> await_text(const std::string& text) {
    const Clock::time_point until = expectation_deadline(Clock::now(), deadline_);
    mcp_->set_deadline(until);
    std::optional<json::Value> last;
    bool met = false;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= until) break;
      if (!context_holds()) return partial(kContextChanged, effect_, effect_);
      const auto timeout = expectation_read_timeout_ms(now, until, deadline_);
      if (!timeout) break;
      auto state = window_state(*timeout);
      if (!state) {
        if (last) {
          if (auto refused = refresh(*last)) return partial(*refused, effect_, false);
        }
        return partial(state.error(), effect_, false);
      }
      last = std::move(state).value();
      if (text_contains(*last, text)) {
        met = true;
        break;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      std::this_thread::sleep_for(std::clamp(left, milliseconds(0), kExpectationPoll));
    }
    if (last) {
      if (auto refused = refresh(*last)) return partial(*refused, effect_, false);
    }
    mcp_->set_deadline(deadline_);
    if (!met) return partial(Clock::now() >= deadline_ ? kRequestTimeout : kExpectationNotMet, effect_, false);
    steps_.back().status = "verified";
    return std::nullopt;
  }

  std::optional<DesktopCuaResult> observe_after(Clock::time_point a, Clock::time_point b) {
    const auto timeout = expectation_read_timeout_ms(Clock::now(), a, b);
    if (!timeout) return partial(kRequestTimeout, effect_, false);
    auto state = window_state(*timeout);
    if (!state) return partial(state.error(), effect_, false);
    if (auto refused = refresh(*state)) return partial(*refused, effect_, false);
    return std::nullopt;
  }

  std::optional<std::string> refresh(const json::Value& state) {
    return refresh_observation(state, pid(), window_id(), observation_, authorization_, world_);
  }

  std::uint64_t epoch_;
  const DesktopCuaRequest& request_;
  WorkerIo io_;
  const StepWorld& world_;
  ParentAuthorization authorization_;
  // Declared after the authorization: the driver run ends first.
  std::unique_ptr<Mcp> mcp_;
  Clock::time_point deadline_{};
  std::string context_;
  std::vector<core::desktop_cua::DesktopCuaWindow> windows_;
  DesktopCuaObservation observation_;
  std::vector<DesktopCuaStepResult> steps_;
  // Rises once a mutating call was permitted, and never falls.
  bool effect_ = false;
};

}  // namespace

StepWorld system_step_world() {
  StepWorld world;
  world.start_driver = []() -> Result<std::unique_ptr<Mcp>, std::string> {
    auto started = start_driver();
    if (!started) return fail(std::string(kDriverUnavailable));
    StartedDriver driver = std::move(started).value();
    return Mcp::start(std::move(driver.runtime), std::move(driver.input), std::move(driver.output));
  };
  world.eligible = [](std::uint32_t pid) { return same_user_unprivileged_process(pid); };
  world.safe_edit_names = [](std::uint32_t pid, std::uint64_t window_id) {
    return native_safe_edit_names(pid, window_id);
  };
  return world;
}

Clock::time_point expectation_deadline(Clock::time_point now, Clock::time_point deadline) {
  return std::min(now + kExpectationLimit, deadline);
}

std::optional<std::uint32_t> expectation_read_timeout_ms(Clock::time_point now, Clock::time_point a,
                                                         Clock::time_point b) {
  const Clock::time_point until = std::min(a, b);
  const milliseconds left =
      until > now ? std::chrono::duration_cast<milliseconds>(until - now) : milliseconds(0);
  if (left < kShortestObservation) return std::nullopt;
  return static_cast<std::uint32_t>(std::min(left - milliseconds(1000), kLongestObservation).count());
}

std::optional<std::string> refresh_observation(const json::Value& value, std::uint32_t pid, std::uint64_t window_id,
                                               DesktopCuaObservation& observation,
                                               ParentAuthorization& authorization, const StepWorld& world) {
  SafeEditNames names;
  if (has_edit_row(value)) {
    if (auto permitted = authorization.call(false); !permitted) return std::move(permitted).error();
    names = world.safe_edit_names(pid, window_id);
  }
  observation = parse_observation(value, std::move(observation.windows), names);
  return std::nullopt;
}

DesktopCuaResult partial_result(std::string code, std::string context, DesktopCuaObservation observation,
                                std::vector<DesktopCuaStepResult> steps, bool a, bool b) {
  DesktopCuaResult result = DesktopCuaResult::failure(std::move(code), a || b);
  result.status = "failed";
  result.context_id = std::move(context);
  result.observation = std::move(observation);
  result.applied_steps = counted(steps.size());
  result.steps = std::move(steps);
  return result;
}

DesktopCuaResult execute_request_in(std::uint64_t control_epoch, const DesktopCuaRequest& request, WorkerIo io,
                                    const StepWorld& world) {
  return StepRun(control_epoch, request, io, world).run();
}

std::optional<DesktopCuaResult> execute_request(std::uint64_t control_epoch, const DesktopCuaRequest& request,
                                                WorkerIo io) {
  const StepWorld world = system_step_world();
  return execute_request_in(control_epoch, request, io, world);
}

}  // namespace ostrel::service::cua_driver
