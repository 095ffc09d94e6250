// The automation driver program (ostrel-cua-driver) spoken to over its
// standard input and output, as the computer-use worker speaks to it, with
// the computer-use target program on the test's Xvfb console.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support/window_fixture.hpp"

namespace ostrel::platform {
namespace {

namespace win = ostrel::platform::window;
namespace uia = ostrel::platform::ui_automation;
using json = nlohmann::json;
using win::testing::make_window;
using win::testing::UiThread;

constexpr std::chrono::seconds kAnswerWait{30};

// One running driver: lines in, answers out through a reader thread.
class Driver {
 public:
  static std::unique_ptr<Driver> start() {
    ProcessOptions options;
    options.executable = OSTREL_CUA_DRIVER;
    options.arguments = {"mcp", "--direct"};
    options.standard_input = StdioSpec::pipe();
    options.standard_output = StdioSpec::pipe();
    // The host layer's own settings (the host root) and nothing else.
    options.environment = child_environment({});
    auto started = start_process(options);
    if (!started) return nullptr;
    auto d = std::unique_ptr<Driver>(new Driver(std::move(*started)));
    return d;
  }
  ~Driver() {
    started_.stdin_pipe.close();
    if (started_.process.wait_for(std::chrono::seconds(10)) != WaitOutcome::kExited) {
      (void)started_.process.terminate(1);
    }
    reader_.join();
  }

  // One request and its answer (nothing when none came in time).
  std::optional<json> call(const std::string& method, json params) {
    const std::uint64_t id = ++last_id_;
    send({{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
    std::unique_lock lock(mu_);
    if (!ready_.wait_for(lock, kAnswerWait, [&] { return !lines_.empty() || ended_; }) || lines_.empty()) {
      return std::nullopt;
    }
    json answer = json::parse(lines_.front(), nullptr, false);
    lines_.pop_front();
    return answer;
  }
  void send(const json& message) { ASSERT_TRUE(started_.stdin_pipe.write_all(message.dump() + "\n").ok()); }

  // A tool call's result member.
  json tool(const std::string& name, json arguments) {
    auto answer = call("tools/call", {{"arguments", std::move(arguments)}, {"name", name}});
    EXPECT_TRUE(answer.has_value()) << name;
    if (!answer) return json();
    EXPECT_EQ((*answer)["id"], last_id_);
    return (*answer)["result"];
  }

 private:
  explicit Driver(StartedProcess started) : started_(std::move(started)) {
    reader_ = std::thread([this] {
      std::string pending;
      char buffer[8192];
      for (;;) {
        auto n = started_.stdout_pipe.read(buffer, sizeof buffer);
        if (!n || *n == 0) break;
        pending.append(buffer, *n);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
          std::lock_guard lock(mu_);
          lines_.push_back(pending.substr(0, end));
          ready_.notify_all();
        }
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      ready_.notify_all();
    });
  }

  StartedProcess started_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  std::uint64_t last_id_ = 0;
};

class CuaDriverProgram : public win::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    (void)win::find_window(nullptr, nullptr);
    ASSERT_EQ(uia::co_initialize_ex(uia::kCoinitMultithreaded), hresult::kOk);
    ProcessOptions options;
    options.executable = OSTREL_CONSOLE_SESSION;
    options.arguments = {"--host-root", host_.root().string(), "start", "1", OSTREL_CUA_TARGET};
    auto started = start_process(options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_EQ(started->process.wait().code, 0u);
    ASSERT_TRUE(soon([&] {
      target_ = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
      return target_ != win::kNoWindow && win::get_foreground_window() == target_;
    }));
    win::get_window_thread_process_id(target_, &pid_);
    driver_ = Driver::start();
    ASSERT_TRUE(driver_);
    auto hello = driver_->call("initialize", {{"capabilities", json::object()},
                                              {"clientInfo", {{"name", "test"}, {"version", "1"}}},
                                              {"protocolVersion", "2024-11-05"}});
    ASSERT_TRUE(hello);
    EXPECT_EQ((*hello)["result"]["serverInfo"]["name"], "cua-driver") << *hello;
    driver_->send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  void TearDown() override {
    driver_.reset();
    if (target_ != win::kNoWindow) {
      win::post_message(target_, win::kWmClose, 0, 0);
      EXPECT_TRUE(soon([&] { return !win::is_window(target_); }));
    }
    uia::co_uninitialize();
    WindowTest::TearDown();
  }

  json where(json more = json::object()) {
    more["pid"] = pid_;
    more["window_id"] = static_cast<std::uint64_t>(target_);
    return more;
  }

  json state(json more = json::object()) {
    json r = driver_->tool("get_window_state", where(std::move(more)));
    EXPECT_FALSE(r.value("isError", false)) << r;
    EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]) << "the text copy";
    return r["structuredContent"];
  }

  std::string token(const std::string& role, const std::string& label) {
    const json now = state();
    for (const json& e : now["elements"]) {
      if (e["role"] == role && e["label"] == label) return e["element_token"];
    }
    ADD_FAILURE() << role << " " << label;
    return "";
  }

  // The result text as UI Automation reads it in this process.
  bool label_reads(const std::string& text) {
    return soon([&] {
      auto automation = uia::Automation::create(uia::kClsctxInprocServer);
      auto root = automation->element_from_handle(target_);
      if (!root) return false;
      auto all = root->find_all(uia::kTreeScopeSubtree, automation->create_true_condition().value());
      if (!all) return false;
      for (std::int32_t i = 0; i < all->length().value(); ++i) {
        if (utf16::to_utf8_lossy(all->get_element(i)->current_name().value()) == text) return true;
      }
      return false;
    });
  }

  bool is_error(const json& result) { return result.value("isError", false); }

  win::Hwnd target_ = win::kNoWindow;
  std::uint32_t pid_ = 0;
  std::unique_ptr<Driver> driver_;
};

TEST_F(CuaDriverProgram, ListsReadsTypesAndClicksInTheBackground) {
  const json listed = driver_->tool("list_windows", {{"pid", pid_}});
  ASSERT_EQ(listed["structuredContent"]["windows"].size(), 1u) << listed;
  EXPECT_EQ(listed["structuredContent"]["windows"][0],
            json({{"pid", pid_}, {"title", "Ostrel greeter"}, {"window_id", static_cast<std::uint64_t>(target_)}}));
  bool found = false;
  const json all = driver_->tool("list_windows", json::object());
  for (const json& w : all["structuredContent"]["windows"]) {
    found = found || w["window_id"] == static_cast<std::uint64_t>(target_);
  }
  EXPECT_TRUE(found) << "every window without a pid";

  const json whole = state();
  ASSERT_EQ(whole["elements"].size(), 7u) << whole;
  EXPECT_FALSE(whole["truncated"]);
  const json& pin = whole["elements"][4];
  EXPECT_EQ(pin["role"], "Edit");
  EXPECT_EQ(pin["label"], "PIN:");
  EXPECT_TRUE(pin["is_password"]);
  EXPECT_FALSE(pin.contains("value")) << "a password edit's value is not read";
  EXPECT_EQ(whole["elements"][2]["value"], "") << "the name edit has a Value pattern";
  EXPECT_FALSE(whole["elements"][5].contains("value")) << "a button has none";
  const json cut = state({{"max_elements", 3}});
  EXPECT_EQ(cut["elements"].size(), 3u);
  EXPECT_TRUE(cut["truncated"]);

  json typed = driver_->tool("set_value", where({{"delivery_mode", "background"},
                                                 {"element_token", token("Edit", "Name:")},
                                                 {"value", "Ada"}}));
  EXPECT_FALSE(is_error(typed)) << typed;
  json clicked = driver_->tool("click", where({{"element_token", token("Button", "Greet")}}));
  EXPECT_FALSE(is_error(clicked)) << clicked;
  EXPECT_TRUE(label_reads("Hello, Ada"));
  EXPECT_EQ(win::get_foreground_window(), target_);
  json pressed = driver_->tool("press_key", where({{"key", "escape"}}));
  EXPECT_FALSE(is_error(pressed)) << pressed;
}

TEST_F(CuaDriverProgram, RefusesStaleForeignAndCoveredTargetsAndBringsTheWindowForward) {
  const std::string greet = token("Button", "Greet");
  struct Case {
    const char* what;
    json arguments;
  };
  const std::string rest = greet.substr(greet.find(':'));
  const std::string stale = greet.substr(0, greet.rfind(':')) + ":1";
  const Case cases[] = {
      {"a token of another window", where({{"element_token", "12345" + rest}})},
      {"a token of an older tree", where({{"element_token", stale}})},
      {"a token that is none", where({{"element_token", "button"}})},
      {"another process's window", {{"element_token", greet}, {"pid", pid_ + 1}, {"window_id", target_}}},
      {"an unknown delivery mode", where({{"delivery_mode", "sideways"}, {"element_token", greet}})},
  };
  for (const Case& c : cases) EXPECT_TRUE(is_error(driver_->tool("click", c.arguments))) << c.what;
  EXPECT_TRUE(is_error(driver_->tool("press_key", where({{"key", "f1"}}))));
  EXPECT_TRUE(is_error(driver_->tool("undo", where())));

  // A window that does not take the front lies over the button.
  UiThread cover([] {
    const win::Hwnd w = make_window(u"Cover", 320, 200, win::kWsCaption);
    win::show_window(w, win::kSwShowNoActivate);
  });
  ASSERT_TRUE(cover.ready());
  ASSERT_TRUE(soon([&] { return win::window_from_point({150, 160}) != target_; }));
  ASSERT_EQ(win::get_foreground_window(), target_);
  const json covered = driver_->tool("click", where({{"element_token", greet}}));
  EXPECT_TRUE(is_error(covered)) << covered;
  cover.quit();

  // Another window in front: background input is refused and leaves it
  // there; foreground input brings the target forward first.
  UiThread front([] {
    const win::Hwnd w = make_window(u"Front", 320, 200);
    win::show_window(w, win::kSwShow);
  });
  ASSERT_TRUE(front.ready());
  ASSERT_TRUE(soon([&] { return win::get_foreground_window() != target_ && win::get_foreground_window() != 0; }));
  const win::Hwnd other = win::get_foreground_window();
  EXPECT_TRUE(is_error(driver_->tool("click", where({{"element_token", greet}}))));
  EXPECT_EQ(win::get_foreground_window(), other) << "background never changes the front window";
  const json brought = driver_->tool("click", where({{"delivery_mode", "foreground"}, {"element_token", greet}}));
  EXPECT_FALSE(is_error(brought)) << brought;
  EXPECT_EQ(win::get_foreground_window(), target_);
  EXPECT_TRUE(label_reads("Hello, "));
  front.quit();
}

}  // namespace
}  // namespace ostrel::platform
