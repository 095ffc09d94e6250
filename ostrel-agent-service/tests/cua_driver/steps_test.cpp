// One computer-use request against a scripted driver and a scripted
// service: how far each run gets, which form its result takes and whether
// it says the desktop may have changed.
#include "cua_driver/steps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "cua_driver/scripted_driver.hpp"
#include "cua_driver/scripted_service.hpp"

namespace ostrel::service::cua_driver {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;
namespace cua = core::desktop_cua;
using scripted::continue_line;
using scripted::now_ms;
using scripted::reply;
using scripted::ScriptedDriver;
using scripted::ScriptedService;

constexpr std::uint32_t kPid = 42;
constexpr std::uint64_t kWindow = 7;

const std::string kWindows = R"({"structuredContent":{"windows":[{"pid":42,"window_id":7,"title":"Greeter"}]}})";
const std::string kOtherWindows = R"({"structuredContent":{"windows":[{"pid":42,"window_id":8,"title":"Other"}]}})";

// The target's rows with the greeting label showing `greeting`.
std::string window_state(const std::string& greeting) {
  return R"({"structuredContent":{"elements":[)"
         R"({"role":"Edit","label":"Name:","value":"","element_token":"t-name"},)"
         R"({"role":"Edit","label":"PIN:","is_password":true,"element_token":"t-pin"},)"
         R"({"role":"Button","label":"Greet","element_token":"t-greet"},)"
         R"({"role":"Text","label":")" +
         greeting + R"(","element_token":"t-label"}],"truncated":false}})";
}

const std::string kAcknowledged = R"({"structuredContent":{"acknowledged":true}})";
// A tool answer that the client must treat as a failed call.
const std::string kBroken = "BROKEN";

cua::DesktopCuaSelector selector(std::string role, std::string name) { return {std::move(role), std::move(name)}; }
std::optional<cua::DesktopCuaExpectation> expecting(std::string text) { return cua::DesktopCuaExpectation{text}; }

cua::DesktopCuaStep set_name(std::string value, std::string name = "Name:") {
  return cua::DesktopCuaStep{cua::DesktopCuaStep::SetValue{selector("Edit", std::move(name)), std::move(value), {}}};
}
cua::DesktopCuaStep click(std::string name, std::optional<cua::DesktopCuaExpectation> expect = {}) {
  return cua::DesktopCuaStep{cua::DesktopCuaStep::Click{selector("Button", std::move(name)), std::move(expect)}};
}

cua::DesktopCuaRequest request_for(std::vector<cua::DesktopCuaStep> steps, std::uint32_t timeout_ms = 10000) {
  cua::DesktopCuaRequest request;
  request.bridge_id = "bridge";
  request.target = cua::DesktopCuaTarget{kPid, kWindow};
  request.context_id = "ab12";
  request.steps = std::move(steps);
  request.timeout_ms = timeout_ms;
  request.control_epoch = 9;
  return request;
}

// A driver and a service for one request. The driver's window greets the
// name last set once "Greet" is clicked; "moves_on_click" changes the
// target's context at the click, as a window that moves would.
struct Greeter {
  using Tool = std::function<std::string(const std::string& tool, const json::Value& arguments)>;

  Greeter() : world_(scripted::test_world()) {
    world_.context_id = [this](std::uint32_t pid, std::uint64_t window, std::uint64_t epoch) {
      EXPECT_EQ(epoch, 9u);
      if (pid != kPid || window != kWindow || gone_) return std::optional<std::string>();
      return std::optional<std::string>(moved_ ? "ef56" : "ab12");
    };
    steps_world_.eligible = [](std::uint32_t) { return true; };
    steps_world_.safe_edit_names = [](std::uint32_t, std::uint64_t) { return SafeEditNames{"Name:"}; };
    tool_ = [this](const std::string& tool, const json::Value& arguments) { return greeter(tool, arguments); };
  }

  // The window a test without its own script sees.
  std::string greeter(const std::string& tool, const json::Value& arguments) {
    if (tool == "list_windows") return kWindows;
    if (tool == "get_window_state") return window_state(greeting_);
    if (tool == "set_value") name_ = arguments.find("value")->as_string();
    if (tool == "click" && arguments.find("element_token")->as_string() == "t-greet") {
      greeting_ = "Hello, " + name_;
      if (moves_on_click_) moved_ = true;
    }
    return kAcknowledged;
  }

  cua::DesktopCuaResult run(const cua::DesktopCuaRequest& request) {
    service_.serve([this](std::uint64_t n) { return continue_line(!refused_.contains(n), now_ms() + 1000, n); });
    ScriptedDriver driver([this](std::uint64_t id, const json::Value& message) {
      const std::string method = message.find("method")->as_string();
      if (method != "tools/call") return std::vector<std::string>{reply(id, "{}")};
      const json::Value& params = *message.find("params");
      const std::string tool = params.find("name")->as_string();
      tools_.push_back(tool);
      const std::string result = tool_(tool, *params.find("arguments"));
      if (result == kBroken) return std::vector<std::string>{R"({"error":{"code":1},"id":)" + std::to_string(id) + "}\n"};
      return std::vector<std::string>{reply(id, result)};
    });
    steps_world_.start_driver = [&driver]() -> Result<std::unique_ptr<Mcp>, std::string> { return driver.client(); };
    return execute_request_in(9, request, service_.io(world_), steps_world_);
  }

  // The mutating marks of the authorize lines, in order.
  std::vector<bool> marks() {
    std::vector<bool> out;
    for (const std::string& line : service_.lines()) {
      out.push_back(json::parse(line).value().find("mutating")->as_bool());
    }
    return out;
  }

  static std::vector<std::string> statuses(const cua::DesktopCuaResult& result) {
    std::vector<std::string> out;
    for (const auto& step : result.steps) out.push_back(step.status);
    return out;
  }

  ScriptedService service_;
  WorkerWorld world_;
  StepWorld steps_world_;
  Tool tool_;
  std::vector<std::string> tools_;
  std::set<std::uint64_t> refused_;
  std::string name_;
  std::string greeting_ = "Hello!";
  std::atomic<bool> moves_on_click_{false};
  std::atomic<bool> moved_{false};
  std::atomic<bool> gone_{false};
};

TEST(Steps, ARequestWithoutTargetListsTheWindowsAndNothingElse) {
  Greeter t;
  cua::DesktopCuaRequest request = request_for({});
  request.target.reset();
  request.context_id.reset();
  const auto result = t.run(request);
  EXPECT_EQ(result.status, "completed");
  EXPECT_FALSE(result.context_id);
  ASSERT_EQ(result.observation.windows.size(), 1u);
  EXPECT_EQ(result.observation.windows[0].title, "Greeter");
  EXPECT_TRUE(result.observation.elements.empty());
  EXPECT_FALSE(result.effect_may_have_committed);
  EXPECT_EQ(t.tools_, std::vector<std::string>{"list_windows"});
  EXPECT_EQ(t.marks(), std::vector<bool>{false});
}

TEST(Steps, AnObservationShowsTheSafeElementsUnderTheTargetsContext) {
  Greeter t;
  const auto result = t.run(request_for({}));
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.context_id, "ab12");
  std::vector<std::string> shown;
  for (const auto& element : result.observation.elements) shown.push_back(element.role + " " + element.name);
  EXPECT_EQ(shown, (std::vector<std::string>{"Edit Name:", "Button Greet", "Text Hello!"}));
  // The list, the state and the native check of its edits.
  EXPECT_EQ(t.marks(), (std::vector<bool>{false, false, false}));
}

TEST(Steps, SetThenClickWithItsExpectedTextCompletesAndVerifies) {
  Greeter t;
  const auto result = t.run(request_for({set_name("Ada"), click("Greet", expecting("Hello, Ada"))}));
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.context_id, "ab12");
  EXPECT_EQ(Greeter::statuses(result), (std::vector<std::string>{"completed", "verified"}));
  EXPECT_EQ(result.applied_steps, 2);
  EXPECT_TRUE(result.effect_may_have_committed);
  EXPECT_TRUE(result.steps[0].effect_may_have_committed && result.steps[1].effect_may_have_committed);
  bool greeted = false;
  for (const auto& element : result.observation.elements) greeted |= element.name == "Hello, Ada";
  EXPECT_TRUE(greeted);
  EXPECT_EQ(t.greeting_, "Hello, Ada");
  // Every observation of rows with an edit asks again before the native
  // check; only the two actions are mutating.
  EXPECT_EQ(t.marks(), (std::vector<bool>{false, false, false, true, false, false, false, false, true, false, false}));
}

TEST(Steps, AnUpperCaseContextIdIsTheSameContextAndTheResultKeepsTheComputedOne) {
  Greeter t;
  cua::DesktopCuaRequest request = request_for({set_name("Ada")});
  request.context_id = "AB12";
  const auto result = t.run(request);
  EXPECT_EQ(result.status, "completed");
  EXPECT_EQ(result.context_id, "ab12");
  EXPECT_EQ(result.applied_steps, 1);
}

// Runs that end before anything could have changed give the fallback or the
// cancelled form, without any step result.
TEST(Steps, EndsBeforeAnyEffect) {
  struct Case {
    const char* name;
    std::function<void(Greeter&, cua::DesktopCuaRequest&)> arrange;
    std::string status;
    std::string error;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {"a stale context id", [](Greeter&, cua::DesktopCuaRequest& r) { r.context_id = "cd34"; }, "unavailable",
       "context_changed", {}},
      {"a target without context", [](Greeter& t, cua::DesktopCuaRequest&) { t.gone_ = true; }, "unavailable",
       "target_unavailable", {}},
      {"a target the driver does not list",
       [](Greeter& t, cua::DesktopCuaRequest&) {
         t.tool_ = [&t](const std::string& tool, const json::Value& a) {
           return tool == "list_windows" ? kOtherWindows : t.greeter(tool, a);
         };
       },
       "unavailable", "target_unavailable", {"list_windows"}},
      {"an unknown name in the first step",
       [](Greeter&, cua::DesktopCuaRequest& r) { r.steps = {click("Farewell")}; }, "unavailable", "target_not_found",
       {"list_windows", "get_window_state"}},
      {"the password field", [](Greeter&, cua::DesktopCuaRequest& r) { r.steps = {set_name("1234", "PIN:")}; },
       "unavailable", "password_target_refused", {"list_windows", "get_window_state"}},
      {"a refused first action", [](Greeter& t, cua::DesktopCuaRequest&) { t.refused_ = {4}; }, "cancelled",
       "authorization_expired_or_revoked", {"list_windows", "get_window_state"}},
      {"an observation that fails",
       [](Greeter& t, cua::DesktopCuaRequest&) {
         t.tool_ = [&t](const std::string& tool, const json::Value& a) {
           return tool == "get_window_state" ? kBroken : t.greeter(tool, a);
         };
       },
       "unavailable", "observation_unavailable", {"list_windows", "get_window_state"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Greeter fresh;
    cua::DesktopCuaRequest request = request_for({set_name("Ada"), click("Greet")});
    c.arrange(fresh, request);
    const auto result = fresh.run(request);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error, c.error);
    EXPECT_TRUE(result.steps.empty());
    EXPECT_EQ(result.applied_steps, 0);
    EXPECT_FALSE(result.effect_may_have_committed);
    EXPECT_FALSE(result.context_id);
    EXPECT_EQ(fresh.tools_, c.tools);
  }
}

// Once a mutating call was permitted every end is a partial result that
// says the desktop may have changed.
TEST(Steps, EndsAfterAnEffectArePartial) {
  struct Case {
    const char* name;
    std::function<void(Greeter&, cua::DesktopCuaRequest&)> arrange;
    std::string error;
    std::vector<std::string> statuses;
  };
  const std::vector<Case> cases = {
      {"an unknown name in the second step",
       [](Greeter&, cua::DesktopCuaRequest& r) { r.steps = {set_name("Ada"), click("Farewell")}; }, "target_not_found",
       {"completed"}},
      {"an action whose answer is lost after its permission",
       [](Greeter& t, cua::DesktopCuaRequest&) {
         t.tool_ = [&t](const std::string& tool, const json::Value& a) {
           return tool == "set_value" ? kBroken : t.greeter(tool, a);
         };
       },
       "driver_protocol_error", {"uncertain"}},
      {"the window moved by the click",
       [](Greeter& t, cua::DesktopCuaRequest& r) {
         t.moves_on_click_ = true;
         r.steps = {set_name("Ada"), click("Greet", expecting("Hello, Ada")), set_name("Bo")};
       },
       "context_changed", {"completed", "completed"}},
      {"the window moved before the second step",
       [](Greeter& t, cua::DesktopCuaRequest& r) {
         t.moves_on_click_ = true;
         r.steps = {click("Greet"), set_name("Bo")};
       },
       "context_changed", {"completed"}},
      {"too little time left to look after the action",
       [](Greeter&, cua::DesktopCuaRequest& r) {
         r.steps = {set_name("Ada"), click("Greet")};
         r.timeout_ms = 1000;
       },
       "request_timeout", {"completed"}},
      {"an expected text never shown",
       [](Greeter&, cua::DesktopCuaRequest& r) {
         r.steps = {set_name("Ada"), click("Greet", expecting("Goodbye"))};
         r.timeout_ms = 2500;
       },
       "expectation_not_met", {"completed", "completed"}},
      {"the service refusing the look after a click",
       [](Greeter& t, cua::DesktopCuaRequest& r) {
         r.steps = {click("Greet", expecting("Hello, "))};
         t.refused_ = {5};
       },
       "authorization_expired_or_revoked", {"completed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Greeter fresh;
    cua::DesktopCuaRequest request = request_for({set_name("Ada"), click("Greet")});
    c.arrange(fresh, request);
    const auto result = fresh.run(request);
    EXPECT_EQ(result.status, "failed");
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(Greeter::statuses(result), c.statuses);
    EXPECT_EQ(result.applied_steps, c.statuses.size());
    EXPECT_TRUE(result.effect_may_have_committed);
    EXPECT_EQ(result.context_id, "ab12");
    EXPECT_FALSE(result.fallback_required);
  }
}

TEST(StepTiming, ObservationsAfterAnActionKeepASecondForTheReply) {
  const Mcp::Clock::time_point now{};
  struct Case {
    std::chrono::milliseconds a;
    std::chrono::milliseconds b;
    std::optional<std::uint32_t> timeout;
  };
  const std::vector<Case> cases = {
      {0ms, 0ms, std::nullopt},      {1099ms, 5000ms, std::nullopt}, {1100ms, 5000ms, 100},
      {5000ms, 1500ms, 500},         {4000ms, 4000ms, 3000},         {60000ms, 60000ms, 3000},
      {-5000ms, 60000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expectation_read_timeout_ms(now, now + c.a, now + c.b), c.timeout) << c.a.count() << " " << c.b.count();
  }
  EXPECT_EQ(expectation_deadline(now, now + 30s), now + 8s);
  EXPECT_EQ(expectation_deadline(now, now + 2s), now + 2s);
}

}  // namespace
}  // namespace ostrel::service::cua_driver
