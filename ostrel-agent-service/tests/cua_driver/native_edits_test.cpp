// The native check of edit fields against the computer-use target program
// on the console session's Xvfb display, started as the signed-in user
// starts it; this test process is the worker, recorded as that user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "cua_driver/actions.hpp"
#include "eventually.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/ui_automation.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace tokens = platform::tokens;
namespace uia = platform::ui_automation;
namespace win = platform::window;
using ostrel::testing::eventually;
using ostrel::testing::XvfbServer;

constexpr const char16_t* kOwnClass = u"OstrelNativeEditsTestClass";

win::LResult own_proc(win::Hwnd w, std::uint32_t m, win::WParam wp, win::LParam lp) {
  if (m == win::kWmDestroy) {
    win::post_quit_message(0);
    return 0;
  }
  return win::def_window_proc(w, m, wp, lp);
}

class NativeEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = XvfbServer::start({});
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session_);
    user_ = ostrel::testing::console_user_identity(session_);
    ostrel::testing::place_this_process(user_);
  }

  // On a thread of its own: a thread keeps the connection to the display it
  // first used, and every test has a display of its own.
  static void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

  // Starts the target as the user would and waits for its published window.
  void start_target(const std::vector<std::string>& arguments = {}) {
    platform::ProcessOptions options;
    options.executable = OSTREL_CONSOLE_SESSION;
    options.arguments = {"--host-root", host_.root().string(), "start", "1", OSTREL_CUA_TARGET};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto started = platform::start_process(options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_EQ(started->process.wait().code, 0u);
    ASSERT_TRUE(eventually([&] {
      target_ = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
      return target_ != win::kNoWindow;
    }));
    win::get_window_thread_process_id(target_, &pid_);
    ASSERT_NE(pid_, 0u);
  }

  // The rectangles of the target's elements as UI Automation reads them.
  std::vector<win::Rect> subtree() {
    std::vector<win::Rect> out;
    if (platform::failed(uia::co_initialize_ex(uia::kCoinitMultithreaded))) return out;
    auto automation = uia::Automation::create(uia::kClsctxInprocServer);
    auto root = automation ? automation->element_from_handle(target_)
                           : Result<uia::Element, platform::HResult>(fail(platform::hresult::kFail));
    auto all = root ? root->find_all(uia::kTreeScopeSubtree, automation->create_true_condition().value())
                    : Result<uia::ElementArray, platform::HResult>(fail(platform::hresult::kFail));
    for (std::int32_t i = 0; all && i < all->length().value(); ++i) {
      out.push_back(all->get_element(i).value().current_bounding_rectangle().value());
    }
    uia::co_uninitialize();
    return out;
  }
  std::size_t subtree_size() { return subtree().size(); }

  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<XvfbServer> xvfb_;
  platform::sessions::Session session_;
  tokens::ProcessIdentity user_;
  win::Hwnd target_ = win::kNoWindow;
  std::uint32_t pid_ = 0;
};

TEST_F(NativeEdits, OnlyTheTargetsUniqueReadableNameEditOfTheSameUnprivilegedUser) {
  on_fresh_thread([&] {
    ASSERT_NO_FATAL_FAILURE(start_target());
    const SafeEditNames name{"Name:"};
    // Published once the target's thread has gone idle.
    ASSERT_TRUE(eventually([&] { return native_safe_edit_names(pid_, target_) == name; }))
        << "the name edit, never the PIN edit";

    EXPECT_TRUE(native_safe_edit_names(pid_ + 1, target_).empty()) << "a window of another process than pid";
    EXPECT_TRUE(native_safe_edit_names(pid_, 0).empty()) << "no window";
    EXPECT_TRUE(native_safe_edit_names(pid_, 0x7FFFFFF0).empty()) << "no such window";

    const auto recorded = tokens::process_identity(pid_);
    ASSERT_TRUE(recorded.has_value());
    tokens::ProcessIdentity elevated = *recorded;
    elevated.token.elevated = true;
    elevated.token.elevation_type = tokens::ElevationType::kFull;
    ASSERT_TRUE(tokens::record_process_identity(pid_, elevated).ok());
    EXPECT_TRUE(native_safe_edit_names(pid_, target_).empty()) << "the target elevated";
    ASSERT_TRUE(tokens::record_process_identity(pid_, *recorded).ok());
    ostrel::testing::place_this_process(elevated);
    EXPECT_TRUE(native_safe_edit_names(pid_, target_).empty()) << "the worker elevated";
    ostrel::testing::place_this_process(user_);
    EXPECT_EQ(native_safe_edit_names(pid_, target_), name);

    // The thread is left outside any apartment, as it came.
    EXPECT_EQ(uia::Automation::create(uia::kClsctxInprocServer).error(), platform::hresult::kCoNotInitialized);

    // An edit whose text equals its name could be a label that shows a secret.
    ASSERT_TRUE(eventually([&] { return win::get_foreground_window() == target_; }));
    const auto rects = subtree();
    ASSERT_EQ(rects.size(), 7u);
    const win::Rect edit = rects[2];
    ASSERT_TRUE(ostrel::testing::xtest_click(xvfb_->display(), (edit.left + edit.right) / 2, (edit.top + edit.bottom) / 2)
                    .ok());
    ASSERT_TRUE(ostrel::testing::xtest_type(xvfb_->display(), "Name:").ok());
    EXPECT_TRUE(eventually([&] { return native_safe_edit_names(pid_, target_).empty(); }));
    ASSERT_TRUE(ostrel::testing::xtest_type(xvfb_->display(), "x").ok());
    EXPECT_TRUE(eventually([&] { return native_safe_edit_names(pid_, target_) == name; }));

    win::post_message(target_, win::kWmClose, 0, 0);
    EXPECT_TRUE(eventually([&] { return !win::is_window(target_); }));
  });
}

// A name two edits share says nothing about which of them a step would
// reach.
TEST_F(NativeEdits, NoNameThatTwoEditsShare) {
  on_fresh_thread([&] {
    ASSERT_NO_FATAL_FAILURE(start_target({"--extra-fields", "1", "--extra-label", "Name:"}));
    // The greeter's seven elements and one labelled edit more.
    ASSERT_TRUE(eventually([&] { return subtree_size() == 9; }));
    EXPECT_TRUE(native_safe_edit_names(pid_, target_).empty());
    win::post_message(target_, win::kWmClose, 0, 0);
    EXPECT_TRUE(eventually([&] { return !win::is_window(target_); }));
  });
}

// The worker's own windows are windows of the service executable: none of
// their edits is ever found safe, though UI Automation shows them.
TEST_F(NativeEdits, NothingInAWindowOfThisExecutable) {
  win::Hwnd top = win::kNoWindow;
  std::atomic<bool> made{false};
  std::thread ui([&] {
    win::WindowClass c;
    c.proc = &own_proc;
    c.instance = win::get_module_handle(nullptr);
    c.class_name = kOwnClass;
    if (win::register_class_ex(c) == 0 && win::get_last_error() != win::kErrorClassAlreadyExists) return;
    top = win::create_window_ex(0, kOwnClass, u"Own", win::kWsOverlappedWindow | win::kWsVisible, 10, 10, 300, 120,
                                win::kNoWindow, 0, c.instance, nullptr);
    win::create_window_ex(0, u"STATIC", u"Name:", win::kWsChild | win::kWsVisible, 10, 10, 80, 20, top, 1, c.instance,
                          nullptr);
    win::create_window_ex(0, u"EDIT", u"", win::kWsChild | win::kWsVisible | win::kWsBorder, 100, 10, 150, 24, top, 2,
                          c.instance, nullptr);
    made = true;
    win::Msg msg;
    while (win::get_message(&msg, win::kNoWindow, 0, 0) > 0) win::dispatch_message(msg);
  });
  ASSERT_TRUE(eventually([&] { return made.load(); }));
  ASSERT_NE(top, win::kNoWindow);
  target_ = top;
  on_fresh_thread([&] {
    EXPECT_TRUE(eventually([&] { return subtree_size() == 3; })) << "the window, its label and its edit";
    EXPECT_TRUE(native_safe_edit_names(platform::current_process_id(), top).empty());
  });
  win::post_message(top, win::kWmClose, 0, 0);
  ui.join();
}

}  // namespace
}  // namespace ostrel::service::cua_driver
