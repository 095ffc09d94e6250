// The worker's MCP client against the real automation driver program,
// verified and started from its folder as a run is, on the console
// session's Xvfb display, with the computer-use target program
// started as the console user, every call under a scripted permission.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "console_session.hpp"
#include "cua_driver/driver_pin.hpp"
#include "cua_driver/mcp.hpp"
#include "cua_driver/scripted_service.hpp"
#include "eventually.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace platform = ostrel::platform;
namespace uia = platform::ui_automation;
namespace win = platform::window;
using scripted::continue_line;
using scripted::now_ms;
using scripted::ScriptedService;
using scripted::test_world;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

class McpWithTheDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    const auto session = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session);
    ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
    (void)win::find_window(nullptr, nullptr);
    ASSERT_EQ(uia::co_initialize_ex(uia::kCoinitMultithreaded), platform::hresult::kOk);

    platform::ProcessOptions target;
    target.executable = OSTREL_CONSOLE_SESSION;
    target.arguments = {"--host-root", host_.root().string(), "start", "1", OSTREL_CUA_TARGET};
    auto shown = platform::start_process(target);
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    ASSERT_EQ(shown->process.wait().code, 0u);
    ASSERT_TRUE(ostrel::testing::eventually([&] {
      window_ = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
      return window_ != win::kNoWindow && win::get_foreground_window() == window_;
    }));
    win::get_window_thread_process_id(window_, &pid_);

    // The pinned driver of this build, from its folder beside the tests.
    const auto folder =
        std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / std::string(kDriverFolderName);
    auto running = start_driver_in(folder, kDriverPinManifest, temp_.path());
    ASSERT_TRUE(running) << running.error();
    auto made = Mcp::start(std::move(running->runtime), std::move(running->input), std::move(running->output));
    ASSERT_TRUE(made);
    mcp_ = std::move(made).value();
    service_.serve([](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n); });
    permit_.emplace(std::nullopt, 7, service_.io(world_));
  }
  void TearDown() override {
    mcp_.reset();
    if (window_ != win::kNoWindow) {
      win::post_message(window_, win::kWmClose, 0, 0);
      EXPECT_TRUE(ostrel::testing::eventually([&] { return !win::is_window(window_); }));
    }
    uia::co_uninitialize();
  }

  json::Value where(std::string more) {
    return parsed("{" + more + R"("pid":)" + std::to_string(pid_) + R"(,"window_id":)" + std::to_string(window_) +
                  "}");
  }

  bool label_reads(const std::string& text) {
    return ostrel::testing::eventually([&] {
      auto automation = uia::Automation::create(uia::kClsctxInprocServer);
      auto root = automation->element_from_handle(window_);
      if (!root) return false;
      auto all = root->find_all(uia::kTreeScopeSubtree, automation->create_true_condition().value());
      if (!all) return false;
      for (std::int32_t i = 0; i < all->length().value(); ++i) {
        if (platform::utf16::to_utf8_lossy(all->get_element(i)->current_name().value()) == text) return true;
      }
      return false;
    });
  }

  std::string token(const json::Value& state, const std::string& role, const std::string& label) {
    for (const json::Value& e : state.find("elements")->as_array()) {
      if (e.find("role")->as_string() == role && e.find("label")->as_string() == label) {
        return e.find("element_token")->as_string();
      }
    }
    ADD_FAILURE() << role << " " << label;
    return "";
  }

  std::vector<bool> marks() {
    std::vector<bool> out;
    for (const std::string& line : service_.lines()) out.push_back(parsed(line).find("mutating")->as_bool());
    return out;
  }

  ostrel::testing::ScopedHostRoot host_;
  ostrel::testing::TempDir temp_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  win::Hwnd window_ = win::kNoWindow;
  std::uint32_t pid_ = 0;
  ScriptedService service_;
  WorkerWorld world_ = test_world();
  std::optional<ParentAuthorization> permit_;
  std::unique_ptr<Mcp> mcp_;
};

TEST_F(McpWithTheDriver, ListsReadsTypesAdaAndGreetsWithoutChangingTheFrontWindow) {
  ASSERT_TRUE(mcp_->handshake().ok());
  auto windows = mcp_->tool("list_windows", parsed(R"({"pid":)" + std::to_string(pid_) + "}"), *permit_, false);
  ASSERT_TRUE(windows) << windows.error();
  const json::Array& list = windows->find("windows")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].find("pid")->as_number().unsigned_value(), pid_);
  EXPECT_EQ(list[0].find("window_id")->as_number().unsigned_value(), window_);

  const std::string observe = R"("include_accessibility_tree":true,"include_screenshot":false,"max_elements":128,)"
                              R"("timeout_ms":7000,"tree_format":"elements",)";
  auto state = mcp_->tool("get_window_state", where(observe), *permit_, false);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->find("elements")->as_array().size(), 7u) << json::write_compact(*state).value();

  auto typed = mcp_->tool("set_value",
                          where(R"("delivery_mode":"background","element_token":")" +
                                token(*state, "Edit", "Name:") + R"(","value":"Ada",)"),
                          *permit_, true);
  ASSERT_TRUE(typed) << typed.error();
  auto clicked = mcp_->tool("click",
                            where(R"("delivery_mode":"background","element_token":")" +
                                  token(*state, "Button", "Greet") + R"(",)"),
                            *permit_, true);
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(label_reads("Hello, Ada"));
  EXPECT_EQ(win::get_foreground_window(), window_) << "background input left the front window";
  EXPECT_EQ(marks(), (std::vector<bool>{false, false, true, true}));
  EXPECT_EQ(mcp_->last_id(), 5u) << "the handshake is id 1, the tools 2 to 5";
}

}  // namespace
}  // namespace ostrel::service::cua_driver
