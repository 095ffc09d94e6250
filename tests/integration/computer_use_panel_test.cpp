// Computer use from the operator page, as an operator does it: the real
// service with a frame-control endpoint on an Xvfb console, the test's
// greeter started as the console user's program, and headless Chromium on
// the operator page, which streams the desktop. In the page's computer-use
// panel the operator opens an AI room, lists the windows, picks the
// greeter, fills in two steps (the name, then "Greet" expecting the
// greeting) and runs them; the worker drives the pinned driver, the page
// shows the result, and the greeting shows in the window on the screen and
// in the page's video.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

#include "support/computer_use_room.hpp"
#include "console_session.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/window.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "screenshot.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"
#include "xvfb.hpp"

namespace ostrel::testing {
namespace {

namespace win = platform::window;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "op";
// The greeter's result text (tests/support/cua_target).
constexpr int kGreetingControl = 105;

class ComputerUsePanel : public ComputerUseRoom {
 protected:
  void SetUp() override {
    // As under scripts/run: sessions and AI rooms are admitted without asking.
    policy_["remote_support"]["require_local_confirmation"] = false;
    ComputerUseRoom::SetUp();
    if (HasFatalFailure()) return;
    start_greeter();
  }

  void TearDown() override {
    if (greeter_pid_ > 0) ::kill(greeter_pid_, SIGTERM);
    ComputerUseRoom::TearDown();
  }

  // The greeter as the console user starts it from the desktop.
  void start_greeter() {
    const std::string command = std::string(OSTREL_CONSOLE_SESSION) + " --host-root '" + host_.root().string() +
                                "' start 1 '" + OSTREL_CUA_TARGET + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    greeter_pid_ = std::stoi(output);
    ASSERT_TRUE(eventually([&] {
      greeter_ = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
      return greeter_ != win::kNoWindow && win::is_window_visible(greeter_);
    }, 60s));
  }

  Json browser(const std::string& route, const Json& body) {
    auto answer = plane_->control("POST", "/__test/browser/" + route, body.dump(), 60s);
    if (!answer) {
      ADD_FAILURE() << route << ": " << answer.error();
      return Json();
    }
    return Json::parse(*answer);
  }
  Json eval(const std::string& js) { return browser("eval", {{"name", kPage}, {"js", js}}).value("value", Json()); }
  void click(const std::string& selector) { browser("click", {{"name", kPage}, {"selector", selector}}); }
  void fill(const std::string& selector, const std::string& value) {
    browser("fill", {{"name", kPage}, {"selector", selector}, {"value", value}});
  }
  bool page_true(const std::string& js, std::chrono::milliseconds limit) {
    return eventually([&] { return eval(js) == Json(true); }, limit);
  }
  // A click on one of the panel's buttons, until its request is answered.
  // A refusal for want of authorization is clicked again, as an operator
  // would: a loaded machine can miss the worker's one-second permission
  // window, and a step the refusal cut short is safe to repeat here.
  bool run_from(const std::string& selector) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int runs = eval("window.cua.runs").get<int>();
      click(selector);
      if (!page_true("window.cua.runs > " + std::to_string(runs) + " && !window.cua.busy", 120s)) return false;
      if (eval("window.cua.answer.result && window.cua.answer.result.error") != "authorization_expired_or_revoked") {
        return true;
      }
      std::cerr << "refused for want of authorization, once more: " << panel() << "\n";
    }
    return true;
  }
  std::string panel() { return eval("JSON.stringify({ status: window.cua.status, answer: window.cua.answer })").dump(); }

  // How many of the greeting's pixels in the page's video are dark (text).
  int dark_in_video(const win::Rect& r) {
    Json points = Json::array();
    for (int y = r.top + 2; y < r.bottom - 2; y += 2) {
      for (int x = r.left + 2; x < r.right - 2; x += 2) points.push_back({x, y});
    }
    const Json px = eval("window.samplePixels(" + points.dump() + ")");
    int dark = 0;
    for (const Json& p : px) {
      if (p.is_array() && p.size() == 3 && p[0].get<int>() + p[1].get<int>() + p[2].get<int>() < 3 * 100) ++dark;
    }
    return dark;
  }

  pid_t greeter_pid_ = 0;
  win::Hwnd greeter_ = win::kNoWindow;
};

TEST_F(ComputerUsePanel, TheOperatorTypesANameIntoTheGreeterAndClicksGreetFromThePanel) {
  ASSERT_NO_FATAL_FAILURE(start_service());

  // The page streams the desktop from the start.
  const auto opened = plane_->open_operator_page(kPage, "device_id=" + install_.device_id);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(page_true("window.session.frames.length > 5", 90s)) << eval("window.session.status") << log();
  const win::Hwnd greeting = win::get_dlg_item(greeter_, kGreetingControl);
  win::Rect area;
  ASSERT_TRUE(greeting != win::kNoWindow && win::get_window_rect(greeting, &area));
  EXPECT_EQ(dark_in_video(area), 0) << "no greeting yet";

  click("#cuaRoom");
  ASSERT_TRUE(page_true("window.cua.room !== null && !window.cua.busy", 150s))
      << eval("document.getElementById('cuaRoomStatus').textContent") << log();

  // A sanitized worker on a busy machine can take longer than the panel's
  // default to start and read the desktop.
  fill("#cuaTimeout", "30000");
  ASSERT_TRUE(run_from("#cuaWindows")) << panel() << log();
  const std::string window_id = std::to_string(static_cast<std::uint64_t>(greeter_));
  const Json listed = eval("window.cua.windows.find((w) => w.window_id === " + window_id + ") || null");
  ASSERT_TRUE(listed.is_object()) << panel() << log();
  EXPECT_EQ(listed["title"], "Ostrel greeter");
  EXPECT_EQ(listed["pid"], greeter_pid_);

  ASSERT_TRUE(run_from("#cuaWindowList button[data-window-id=\"" + window_id + "\"]")) << panel() << log();
  ASSERT_TRUE(page_true("/^[0-9a-f]{64}$/.test(window.cua.context_id)", 1s)) << panel();
  EXPECT_EQ(eval("document.getElementById('cuaContext').textContent"), eval("window.cua.context_id"));
  const Json elements = eval("window.cua.elements");
  EXPECT_NE(std::find(elements.begin(), elements.end(), Json{{"role", "Edit"}, {"name", "Name:"}}), elements.end())
      << elements.dump();
  EXPECT_NE(std::find(elements.begin(), elements.end(), Json{{"role", "Button"}, {"name", "Greet"}}), elements.end())
      << elements.dump();
  EXPECT_EQ(std::find(elements.begin(), elements.end(), Json{{"role", "Edit"}, {"name", "PIN:"}}), elements.end())
      << "a password edit is never shown: " << elements.dump();

  // The first row is a set_value on an Edit; the second is added.
  fill("#cuaSteps tr[data-step=\"0\"] [data-field=name]", "Name:");
  fill("#cuaSteps tr[data-step=\"0\"] [data-field=value]", "Ada");
  click("#cuaAddStep");
  browser("select", {{"name", kPage}, {"selector", "#cuaSteps tr[data-step=\"1\"] [data-field=action]"}, {"value", "click"}});
  fill("#cuaSteps tr[data-step=\"1\"] [data-field=role]", "Button");
  fill("#cuaSteps tr[data-step=\"1\"] [data-field=name]", "Greet");
  fill("#cuaSteps tr[data-step=\"1\"] [data-field=expect]", "Hello, Ada");
  browser("select", {{"name", kPage}, {"selector", "#cuaDelivery"}, {"value", "foreground"}});
  fill("#cuaTimeout", "25000");
  ASSERT_TRUE(run_from("#cuaRun")) << panel() << log();

  EXPECT_EQ(eval("document.getElementById('cuaResultStatus').textContent"), "completed") << panel();
  EXPECT_EQ(eval("document.getElementById('cuaResultOperation').textContent"), "completed") << panel();
  EXPECT_EQ(eval("document.getElementById('cuaResultError').textContent"), "none") << panel();
  EXPECT_EQ(eval("document.getElementById('cuaResultApplied').textContent"), "2") << panel();
  EXPECT_EQ(eval("document.getElementById('cuaResultEffect').textContent"), "yes") << panel();
  EXPECT_EQ(eval("Array.from(document.querySelectorAll('#cuaResultSteps li'), (li) => li.dataset.status)"),
            (Json{"completed", "verified"}))
      << panel();
  EXPECT_EQ(eval("window.cua.answer.request.steps"),
            (Json{{{"action", "set_value"}, {"selector", {{"role", "Edit"}, {"name", "Name:"}}}, {"value", "Ada"},
                   {"expect", nullptr}},
                  {{"action", "click"}, {"selector", {{"role", "Button"}, {"name", "Greet"}}},
                   {"expect", {{"text", "Hello, Ada"}}}}}));

  // The window changed on the console, and the page's video shows it.
  char16_t text[64] = {};
  const int n = win::get_window_text(greeting, text, 64);
  EXPECT_EQ(std::u16string(text, static_cast<std::size_t>(std::max(n, 0))), u"Hello, Ada");
  const Image screen = capture_settled_screen(xvfb_->display(), area.left, area.top, area.right - area.left,
                                              area.bottom - area.top);
  EXPECT_EQ(count_text_lines(screen), 1) << "the greeting on the screen";
  EXPECT_TRUE(eventually([&] { return dark_in_video(area) > 20; }, 30s)) << "the greeting in the video: " << dark_in_video(area);
}

}  // namespace
}  // namespace ostrel::testing
