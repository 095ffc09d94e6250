// Computer-use requests end to end, against the real programs: the service
// under the service manager stand-in runs its worker in the console session,
// the worker starts the pinned driver, and the driver works the target
// program (ostrel-cua-target), started as the console user on the Xvfb
// console, under an AI room that the user approved. What the requests say
// is checked against the screen and against the window's elements as UI
// Automation reads them from this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ostrel/platform/hresult.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "outside_programs.hpp"
#include "screenshot.hpp"
#include "support/computer_use_room.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace uia = platform::ui_automation;
namespace win = platform::window;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The elements of the target window as the service should report them: the
// password edit never, and the name edit only once it is seen to be the
// program's own edit.
const Json kTargetElements = Json::array({
    {{"role", "Window"}, {"name", "Ostrel greeter"}},
    {{"role", "Text"}, {"name", "Name:"}},
    {{"role", "Edit"}, {"name", "Name:"}},
    {{"role", "Text"}, {"name", "PIN:"}},
    {{"role", "Button"}, {"name", "Greet"}},
    {{"role", "Text"}, {"name", ""}},
});

Json selector(const char* role, const char* name) { return {{"role", role}, {"name", name}}; }
Json expect_text(const char* text) { return {{"text", text}}; }
Json set_value(const char* name, const char* value, Json expect = nullptr) {
  return {{"action", "set_value"}, {"selector", selector("Edit", name)}, {"value", value}, {"expect", expect}};
}
Json click(const char* role, const char* name, Json expect = nullptr) {
  return {{"action", "click"}, {"selector", selector(role, name)}, {"expect", expect}};
}
Json press_key(const char* key, Json on, Json expect = nullptr) {
  return {{"action", "press_key"}, {"selector", on}, {"key", key}, {"expect", expect}};
}
Json step_result(const char* status, const char* action) {
  return {{"status", status}, {"action", action}, {"effect_may_have_committed", true}};
}

bool is_context_id(const Json& value) {
  if (!value.is_string() || value.get<std::string>().size() != 64) return false;
  for (char c : value.get<std::string>()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The elements without their order-independent details: role and name.
Json roles_and_names(const Json& elements) {
  Json out = Json::array();
  for (const Json& e : elements) out.push_back({{"role", e["role"]}, {"name", e["name"]}});
  return out;
}

class ComputerUseSteps : public ComputerUseRoom {
 protected:
  struct Target {
    std::uint32_t pid = 0;
    win::Hwnd window = win::kNoWindow;
    Json json() const { return {{"pid", pid}, {"window_id", static_cast<std::uint64_t>(window)}}; }
  };

  void SetUp() override {
    // The session status window, a window of the service executable that
    // the console user's token owns, stays on screen while the room is live.
    policy_["tray"] = {{"mode", "enabled"}};
    policy_["remote_support"]["show_session_window_when_tray_active"] = true;
    ASSERT_NO_FATAL_FAILURE(ComputerUseRoom::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_service());
    bridge_ = approved_room();
    ASSERT_FALSE(bridge_.empty());
    // A connection of this thread to an earlier test's server under the
    // same display number notices that at its first request.
    (void)win::find_window(nullptr, nullptr);
    ASSERT_EQ(uia::co_initialize_ex(uia::kCoinitMultithreaded), platform::hresult::kOk);
    apartment_ = true;
    auto made = uia::Automation::create(uia::kClsctxInprocServer);
    ASSERT_TRUE(made);
    automation_ = std::move(made).value();
  }

  void TearDown() override {
    if (late_answers_ > 0) {
      RecordProperty("runs_refused_before_any_effect_and_repeated", late_answers_);
      std::printf("note: %d run(s) refused before any effect were made again\n", late_answers_);
    }
    for (const Target& t : targets_) win::post_message(t.window, win::kWmClose, 0, 0);
    for (auto& p : outside_) {
      (void)p.terminate(1);
      p.wait();
    }
    automation_.reset();
    if (apartment_) uia::co_uninitialize();
    ComputerUseRoom::TearDown();
  }

  // Starts the target program as the console user and waits until its
  // window shows all its controls and is the active window.
  Target start_target(const std::vector<std::string>& arguments = {}) {
    platform::ProcessOptions options;
    options.executable = OSTREL_CONSOLE_SESSION;
    options.arguments = {"--host-root", host_.root().string(), "start", "1", OSTREL_CUA_TARGET};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.ok()) << started.error().text();
    if (!started.ok()) return {};
    EXPECT_EQ(started->process.wait().code, 0u);
    Target t;
    EXPECT_TRUE(eventually([&] {
      for (const win::DesktopWindow& w : win::desktop_windows()) {
        if (w.title != u"Ostrel greeter") continue;
        bool known = false;
        for (const Target& k : targets_) known = known || k.window == w.hwnd;
        if (known || elements(w.hwnd).size() != 7) continue;
        t = {w.process_id, w.hwnd};
        return true;
      }
      return false;
    })) << "no new target window";
    if (t.window == win::kNoWindow) return t;
    targets_.push_back(t);
    EXPECT_TRUE(eventually([&] { return win::get_foreground_window() == t.window; }))
        << "background input goes to the active window only";
    return t;
  }

  // The window's elements as UI Automation reads them here.
  std::vector<uia::Element> elements(win::Hwnd window) {
    std::vector<uia::Element> out;
    auto root = automation_->element_from_handle(window);
    if (!root) return out;
    auto all = root->find_all(uia::kTreeScopeSubtree, automation_->create_true_condition().value());
    if (!all) return out;
    for (std::int32_t i = 0; i < all->length().value_or(0); ++i) {
      if (auto e = all->get_element(i)) out.push_back(std::move(e).value());
    }
    return out;
  }

  // The target's result label: the last text of the window.
  std::optional<uia::Element> result_label(win::Hwnd window) {
    std::optional<uia::Element> last;
    for (uia::Element& e : elements(window)) {
      if (e.current_control_type().value_or(0) == uia::kTextControlTypeId) last = e;
    }
    return last;
  }
  std::string result_text(win::Hwnd window) {
    auto label = result_label(window);
    return label ? platform::utf16::to_utf8_lossy(label->current_name().value_or(u"?")) : "(no label)";
  }

  Json request(const Target& t, const Json& context_id, const Json& steps, std::uint32_t timeout_ms = 30'000) {
    return {{"bridge_id", bridge_}, {"target", t.json()}, {"context_id", context_id}, {"steps", steps},
            {"max_elements", 16}, {"timeout_ms", timeout_ms}};
  }

  // The computer-use result of one run, or null. On a loaded machine the
  // service's answer to a permission can reach the worker after the second
  // it waits (the server is asked twice in a row: the periodic check, then
  // the step's own), and the run ends refused before anything was done on
  // the desktop; such a run is made again, twice at most.
  Json cua_result(const Json& request) {
    Json result;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Json ran = run(request);
      EXPECT_TRUE(ran["result"].is_object()) << ran.dump() << log();
      if (!ran["result"].is_object()) return Json();
      result = ran["result"]["result"];
      const bool refused_before_any_effect = result.value("error", Json()) == "authorization_expired_or_revoked" &&
                                             result.value("effect_may_have_committed", true) == false;
      if (!refused_before_any_effect) break;
      ++late_answers_;
    }
    return result;
  }

  // The target's context id, from an observation of it.
  std::string context_of(const Target& t) {
    const Json observed = cua_result(request(t, nullptr, Json::array()));
    EXPECT_EQ(observed.value("status", ""), "completed") << observed.dump();
    EXPECT_TRUE(is_context_id(observed["context_id"])) << observed.dump();
    return is_context_id(observed["context_id"]) ? observed["context_id"].get<std::string>() : "";
  }

  std::string bridge_;
  std::optional<uia::Automation> automation_;
  bool apartment_ = false;
  std::vector<Target> targets_;
  std::vector<platform::Process> outside_;
  int late_answers_ = 0;
};

TEST_F(ComputerUseSteps, ListsTheUsersOwnWindowsObservesTheTargetAndGreetsAda) {
  // A window on the display that no process of the session owns.
  ASSERT_TRUE(require_program(kXmessageProgram));
  platform::ProcessOptions x;
  x.executable = kXmessageProgram.path;
  x.arguments = {"-geometry", "+600+500", "Not one of ours"};
  x.environment = std::vector<std::string>{"DISPLAY=" + xvfb_->display()};
  auto xmessage = platform::start_process(x);
  ASSERT_TRUE(xmessage.ok()) << xmessage.error().text();
  outside_.push_back(std::move(xmessage->process));
  unsigned long foreign = 0;
  ASSERT_TRUE(eventually([&] { return (foreign = top_level_named(xvfb_->display(), "xmessage")) != 0; }));

  const Target target = start_target();
  ASSERT_NE(target.window, win::kNoWindow);

  // The service's own windows on this desktop (the session status window
  // the service shows the user while the room is live).
  std::set<std::uint32_t> service_pids;
  const fs::path service = fs::canonical(service_executable());
  ASSERT_TRUE(eventually([&] {
    for (const win::DesktopWindow& w : win::desktop_windows()) {
      std::error_code ec;
      if (fs::equivalent(fs::read_symlink("/proc/" + std::to_string(w.process_id) + "/exe", ec), service, ec)) {
        service_pids.insert(w.process_id);
      }
    }
    return !service_pids.empty();
  })) << "a window of the service executable is on the desktop";

  // Without a target: the windows, and only those of the user's own programs.
  const Json listed = cua_result({{"bridge_id", bridge_}, {"max_elements", 16}, {"timeout_ms", 30'000}});
  ASSERT_TRUE(listed.is_object());
  EXPECT_EQ(listed["status"], "completed") << listed.dump();
  EXPECT_TRUE(listed["context_id"].is_null());
  EXPECT_TRUE(listed["observation"]["elements"].empty());
  bool target_listed = false;
  for (const Json& w : listed["observation"]["windows"]) {
    if (w["window_id"] == static_cast<std::uint64_t>(target.window)) {
      target_listed = true;
      EXPECT_EQ(w["pid"], target.pid);
      EXPECT_EQ(w["title"], "Ostrel greeter");
    }
    EXPECT_NE(w["window_id"], foreign) << "a window without a token record: " << w.dump();
    EXPECT_EQ(service_pids.count(w["pid"].get<std::uint32_t>()), 0u) << "a window of the service: " << w.dump();
  }
  EXPECT_TRUE(target_listed) << listed.dump();

  // With the target: its context and its elements.
  const Json observed = cua_result(request(target, nullptr, Json::array()));
  ASSERT_TRUE(observed.is_object());
  EXPECT_EQ(observed["status"], "completed") << observed.dump();
  ASSERT_TRUE(is_context_id(observed["context_id"])) << observed.dump();
  EXPECT_EQ(roles_and_names(observed["observation"]["elements"]), kTargetElements) << observed.dump();
  const Json context = observed["context_id"];

  // The label before: nothing on it.
  auto label = result_label(target.window);
  ASSERT_TRUE(label);
  const win::Rect at = label->current_bounding_rectangle().value();
  const Image before = capture_settled_screen(xvfb_->display(), at.left, at.top, at.right - at.left, at.bottom - at.top);
  EXPECT_EQ(count_text_lines(before), 0);

  const Json greeted = cua_result(request(
      target, context, Json::array({set_value("Name:", "Ada"), click("Button", "Greet", expect_text("Hello, Ada"))})));
  ASSERT_TRUE(greeted.is_object());
  EXPECT_EQ(greeted["status"], "completed") << greeted.dump();
  EXPECT_TRUE(greeted["error"].is_null()) << greeted.dump();
  EXPECT_EQ(greeted["steps"], Json::array({step_result("completed", "set_value"), step_result("verified", "click")}))
      << greeted.dump();
  EXPECT_EQ(greeted["applied_steps"], 2);
  EXPECT_EQ(greeted["effect_may_have_committed"], true);
  EXPECT_EQ(greeted["fallback_required"], false);
  EXPECT_EQ(greeted["context_id"], context);
  bool hello_seen = false;
  for (const Json& e : greeted["observation"]["elements"]) hello_seen = hello_seen || e["name"] == "Hello, Ada";
  EXPECT_TRUE(hello_seen) << "the observation after the last step: " << greeted.dump();

  // What the user sees: the label reads it, on the screen as well.
  EXPECT_EQ(result_text(target.window), "Hello, Ada");
  const Image after = capture_settled_screen(xvfb_->display(), at.left, at.top, at.right - at.left, at.bottom - at.top);
  EXPECT_EQ(count_text_lines(after), 1);
  EXPECT_GT(compare_images(before, after).worst_block, 40.0) << "the label's pixels changed";
  const win::Rect r = elements(target.window).front().current_bounding_rectangle().value();
  const Image window = capture_settled_screen(xvfb_->display(), r.left, r.top, r.right - r.left, r.bottom - r.top);
  EXPECT_EQ(compare_with_reference(window, "cua-target-greeted-ada.png"), "");
  EXPECT_FALSE(worker_running());
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace ostrel::testing

namespace ostrel::testing {
namespace {

TEST_F(ComputerUseSteps, StepsThatCannotBeDoneEndWhereTheyStopped) {
  Target plain = start_target();
  ASSERT_NE(plain.window, win::kNoWindow);
  const std::string context = context_of(plain);
  ASSERT_FALSE(context.empty());
  // Started later, over the first one, once the cases of that one are done.
  Target moving;
  std::string context_before_move;

  enum class On { kPlain, kMoving };
  enum class Context { kCurrent, kBeforeTheMove };
  struct Case {
    const char* what;
    On on;
    Json steps;
    const char* status;
    std::vector<const char*> errors;  // one of these; none: no error
    // The step results; null: one step, whichever its status (an action
    // cut short by the request's end may be "uncertain"), or none when the
    // request's time ran out before the action.
    Json step_results = Json::array();
    bool effect = true;
    const char* label = nullptr;  // what the result label reads afterwards
    std::uint32_t timeout_ms = 30'000;
    Context context = Context::kCurrent;
  };
  const Case cases[] = {
      {"the PIN edit", On::kPlain, Json::array({set_value("PIN:", "1234")}), "unavailable",
       {"password_target_refused", "password_target_unverified"}, Json::array(), false, ""},
      {"no such element before any effect", On::kPlain, Json::array({click("Button", "Wave")}), "unavailable",
       {"target_not_found"}, Json::array(), false, ""},
      {"no such element after a completed step", On::kPlain,
       Json::array({set_value("Name:", "Cy"), click("Button", "Wave")}), "failed", {"target_not_found"},
       Json::array({step_result("completed", "set_value")}), true, ""},
      {"an expected text that never shows", On::kPlain,
       Json::array({click("Button", "Greet", expect_text("Goodbye"))}), "failed", {"expectation_not_met"},
       Json::array({step_result("completed", "click")}), true, "Hello, Cy"},
      {"Enter in the name edit greets", On::kPlain,
       Json::array({set_value("Name:", "Bob"), press_key("ENTER", selector("Edit", "Name:"), expect_text("Hello, Bob"))}),
       "completed", {}, Json::array({step_result("completed", "set_value"), step_result("verified", "press_key")}), true,
       "Hello, Bob"},
      // Less than the 1.1 s an observation needs is left after the action; on a slow
      // machine the action itself runs out of time, which is "no valid reply in time",
      // or the time runs out before it.
      {"a second's time budget", On::kPlain, Json::array({set_value("Name:", "Dee"), click("Button", "Greet")}),
       "failed", {"request_timeout", "driver_protocol_error"}, nullptr, true, nullptr, 1'000},
      {"a window that moves between two steps", On::kMoving,
       Json::array({click("Button", "Greet"), click("Button", "Greet")}), "failed", {"context_changed"},
       Json::array({step_result("completed", "click")}), true, "Hello, "},
      {"a context id from before the move", On::kMoving, Json::array({set_value("Name:", "Eve")}), "unavailable",
       {"context_changed"}, Json::array(), false, "Hello, ", 30'000, Context::kBeforeTheMove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.on == On::kMoving && moving.window == win::kNoWindow) {
      moving = start_target({"--move-on-greet"});
      ASSERT_NE(moving.window, win::kNoWindow);
    }
    const Target& target = c.on == On::kPlain ? plain : moving;
    std::string id = context;
    if (c.context == Context::kBeforeTheMove) {
      id = context_before_move;
    } else if (c.on == On::kMoving) {
      id = context_before_move = context_of(moving);
    }
    ASSERT_FALSE(id.empty());
    const Json result = cua_result(request(target, id, c.steps, c.timeout_ms));
    ASSERT_TRUE(result.is_object());
    if (c.step_results.is_null() && result["steps"].empty() && result["effect_may_have_committed"] == false) {
      // A budget this short can run out before the action on a busy machine
      // (the time the worker takes to start, to list and to observe the
      // window is the machine's): then nothing was done. The worker says so
      // in the fallback form, or the service ends the run at its own bound,
      // the budget and 5 s, before the worker's answer.
      if (result["status"] == "unavailable") {
        const std::set<std::string> before_the_action = {"request_timeout", "observation_unavailable",
                                                         "driver_protocol_error"};
        EXPECT_EQ(before_the_action.count(result.value("error", std::string())), 1u) << result.dump();
        EXPECT_EQ(result["fallback_required"], true) << result.dump();
      } else {
        EXPECT_EQ(result["status"], "failed") << result.dump();
        EXPECT_EQ(result["error"], "desktop_cua_timeout") << result.dump();
        EXPECT_EQ(result["fallback_required"], false) << result.dump();
      }
      EXPECT_EQ(result["applied_steps"], 0) << result.dump();
      EXPECT_TRUE(result["context_id"].is_null()) << result.dump();
      continue;
    }
    EXPECT_EQ(result["status"], c.status) << result.dump();
    if (c.errors.empty()) {
      EXPECT_TRUE(result["error"].is_null()) << result.dump();
    } else {
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), result.value("error", std::string())), c.errors.end())
          << result.dump();
    }
    if (c.step_results.is_null()) {
      ASSERT_EQ(result["steps"].size(), 1u) << result.dump();
      EXPECT_EQ(result["steps"][0]["action"], "set_value") << result.dump();
      EXPECT_EQ(result["applied_steps"], 1);
      if (result.value("error", std::string()) == "driver_protocol_error") {
        EXPECT_EQ(result["steps"][0]["status"], "uncertain") << "cut short after its permission: " << result.dump();
      }
    } else {
      EXPECT_EQ(result["steps"], c.step_results) << result.dump();
      EXPECT_EQ(result["applied_steps"], c.step_results.size()) << result.dump();
    }
    EXPECT_EQ(result["effect_may_have_committed"], c.effect) << result.dump();
    EXPECT_EQ(result["fallback_required"], std::string(c.status) == "unavailable") << result.dump();
    if (std::string(c.status) == "unavailable") {
      EXPECT_TRUE(result["context_id"].is_null()) << result.dump();
      EXPECT_TRUE(result["observation"]["elements"].empty()) << "nothing was observed: " << result.dump();
    } else if (!(c.step_results.is_null() && result["context_id"].is_null())) {
      // A short budget can also end in the worker's fallback form after its
      // permitted step, which names no context.
      EXPECT_EQ(result["context_id"], id) << result.dump();
    }
    if (c.label != nullptr) {
      EXPECT_EQ(result_text(target.window), c.label);
    }
  }
  EXPECT_FALSE(worker_running());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ComputerUseSteps, ARoomEndedWhileAStepAwaitsItsTextCancelsTheRun) {
  const Target target = start_target();
  ASSERT_NE(target.window, win::kNoWindow);
  const std::string context = context_of(target);
  ASSERT_FALSE(context.empty());

  // The greeting shows "Hello, " and never the text the step waits for; the
  // room ends while the worker looks for it.
  const std::string id = queue_run(request(target, context, Json::array({click("Button", "Greet", expect_text("Goodbye"))})));
  ASSERT_TRUE(eventually([&] { return result_text(target.window) == "Hello, "; })) << log();
  ASSERT_TRUE(end_room()) << log();
  const Json document = first_result(id);
  ASSERT_TRUE(document.is_object()) << log();
  const Json& result = document["result"];
  EXPECT_EQ(document["status"], "cancelled") << document.dump();
  EXPECT_EQ(result["status"], "cancelled") << result.dump();
  EXPECT_EQ(result["error"], "authorization_expired_or_revoked") << result.dump();
  EXPECT_EQ(result["effect_may_have_committed"], true) << "the click was permitted: " << result.dump();
  EXPECT_EQ(result["fallback_required"], false);
  // The executor's failure form names the click it permitted; how it ended
  // is the worker's to say, and the worker was ended.
  EXPECT_EQ(result["steps"],
            Json::array({{{"action", "click"}, {"effect_may_have_committed", true}, {"status", "uncertain"}}}))
      << result.dump();
  EXPECT_EQ(result["applied_steps"], 1) << result.dump();
  EXPECT_TRUE(result["context_id"].is_null());
  EXPECT_TRUE(eventually([&] { return !worker_running(); }));
  EXPECT_FALSE(fs::exists(marker()));

  // The bridge acts no more.
  const Json refused = run(request(target, context, Json::array({click("Button", "Greet")})));
  ASSERT_TRUE(refused["result"].is_object()) << refused.dump();
  EXPECT_EQ(refused["result"]["result"]["error"], "authorization_expired_or_revoked") << refused.dump();
  EXPECT_EQ(refused["result"]["result"]["effect_may_have_committed"], false) << refused.dump();
}

}  // namespace
}  // namespace ostrel::testing
