// The support window end to end: the real "--support-ui" child of the
// service executable on an Xvfb console, started by the real launcher as the
// console user and answered with XTest clicks at the positions the window
// facility reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/user_environment.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "screenshot.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/support_window.hpp"
#include "support_runtime/ui_protocol.hpp"
#include "support_runtime/user_binding.hpp"
#include "support_runtime/window_launcher.hpp"
#include "support_window_driver.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace fs = std::filesystem;
namespace win = platform::window;
namespace sessions = platform::sessions;
namespace tokens = platform::tokens;
using namespace std::chrono_literals;
using ostrel::testing::eventually;

const std::string kNonce = "00112233445566778899aabbccddeeff";
const std::string kDigest = std::string(32, 'a') + std::string(32, '5');

fs::path service_host() { return fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host"; }

SupportGrant grant(std::uint64_t expires_at_ms) {
  SupportGrant g;
  g.room_id = "room-7";
  g.epoch = 2;
  g.grant_revision = 1;
  g.controller_kind = ControllerKind::kHuman;
  g.controller_session_id = "media-session-4";
  g.controller_connection_id = "12";
  g.expires_at_ms = expires_at_ms;
  g.policy_revision = 3;
  g.participants = {{"p-1", "Dana Operator", "operator", true}, {"p-2", "Eli Viewer", "viewer", false}};
  return g;
}

std::u16string text_of(win::Hwnd w) {
  char16_t buffer[1024];
  const int n = win::get_window_text(w, buffer, 1024);
  return std::u16string(buffer, static_cast<std::size_t>(std::max(n, 0)));
}

win::Rect rect_of(win::Hwnd w) {
  win::Rect r{};
  EXPECT_TRUE(win::get_window_rect(w, &r));
  return r;
}

// The expiry line of the body (its third), which changes with every run.
const std::vector<ostrel::testing::Mask> kExpiryLine = {{3 + 18, 3 + 23 + 18 + 28, 470, 16}};

// The window as drawn, once two pictures in a row agree.
ostrel::testing::Image settled_picture(const std::string& display, const win::Rect& r) {
  auto picture = ostrel::testing::capture_settled_screen(display, r.left, r.top, r.right - r.left, r.bottom - r.top);
  EXPECT_GT(picture.width, 0) << "the screen could not be read";
  return picture;
}

std::vector<std::string> descriptors_of(std::uint32_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = fs::read_symlink(entry.path(), ec);
    out.push_back(entry.path().filename().string() + " -> " + (ec ? std::string("?") : target.string()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> environment_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> out;
  std::string entry;
  while (std::getline(in, entry, '\0')) out.push_back(entry);
  return out;
}

struct ChildRun {
  std::uint32_t exit_code = 0;
  std::string output;
};

class SupportWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = ostrel::testing::signed_in_session(1, xvfb_->display());
    ostrel::testing::use_console_session(session_);
    // This test process is the capture helper: LocalSystem in the console session.
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(session_.id));
    auto binding = windows_ui::active_user_binding();
    ASSERT_TRUE(binding.has_value());
    binding_ = *binding;
  }

  static std::uint64_t now() { return now_ms(); }

  std::string request_line(UiRequestKind kind, const UiScope& scope, const std::string& binding) const {
    UiRequestEnvelope envelope{kind, &scope, kNonce, kDigest, binding};
    auto text = ui_request_text(envelope);
    EXPECT_TRUE(text.ok());
    return text.value_or("") + "\n";
  }

  // One window through the real launcher, answered on a thread of its own.
  std::future<Result<std::string, std::string>> launch(UiRequestKind kind, const UiScope& scope) {
    line_ = request_line(kind, scope, binding_);
    windows_ui::WindowLaunch launch{service_host(), session_.id, binding_, line_, scope_deadline_ms(scope)};
    return std::async(std::launch::async, [launch] { return windows_ui::launch_support_window(launch); });
  }

  static UiResponse reply_of(std::future<Result<std::string, std::string>>& pending) {
    auto reply = pending.get();
    EXPECT_TRUE(reply.ok()) << reply.error();
    if (!reply) return {};
    EXPECT_FALSE(reply->empty());
    EXPECT_EQ(reply->back(), '\n');
    auto parsed = parse_ui_response(reply->substr(0, reply->size() - 1));
    EXPECT_TRUE(parsed.ok()) << *reply;
    if (!parsed) return {};
    EXPECT_EQ(parsed->nonce, kNonce);
    EXPECT_EQ(parsed->grant_digest, kDigest);
    return *parsed;
  }

  // The child started straight as the console user, bypassing the launcher.
  ChildRun run_child(const std::string& input) {
    const tokens::TokenHandle user(ostrel::testing::console_user_token(session_));
    auto environment = platform::create_environment_block(user);
    EXPECT_TRUE(environment.ok());
    platform::ProcessOptions options;
    options.executable = service_host();
    options.arguments = {"--support-ui"};
    options.environment = environment.value_or(std::vector<std::string>{});
    options.standard_input = platform::StdioSpec::pipe();
    options.standard_output = platform::StdioSpec::pipe();
    options.identity = ostrel::testing::console_user_identity(session_);
    auto job = platform::Job::create();
    EXPECT_TRUE(job.ok());
    auto started = platform::start_process(options, &*job);
    EXPECT_TRUE(started.ok());
    if (!started) return {};
    auto reader = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 20);
    EXPECT_TRUE(started->stdin_pipe.write_all(input).ok());
    started->stdin_pipe.close();
    ChildRun run;
    run.exit_code = started->process.wait().code;
    run.output = reader->join().bytes;
    return run;
  }

  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  ostrel::testing::ScopedHostRoot host_;
  sessions::Session session_;
  std::string binding_;
  std::string line_;
};

TEST_F(SupportWindowEndToEnd, AConsentWindowIsApprovedWithAClick) {
  platform::set_env("OSTREL_TEST_PARENT_ONLY", "1");
  const UiScope scope = SupportScope{grant(now() + 600'000)};
  auto pending = launch(UiRequestKind::kConfirm, scope);
  const win::Hwnd window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval");
  platform::unset_env("OSTREL_TEST_PARENT_ONLY");
  ASSERT_NE(window, win::kNoWindow);

  // What the console user sees, read back through the facility.
  const win::Rect outer = rect_of(window);
  EXPECT_EQ(outer.right - outer.left, windows_ui::kWindowWidth);
  EXPECT_EQ(outer.bottom - outer.top, windows_ui::kWindowHeight);
  EXPECT_EQ(win::get_window_long_ptr(window, win::kGwlExStyle), win::kWsExDlgModalFrame);
  EXPECT_EQ(win::get_window_long_ptr(window, win::kGwlStyle) & (win::kWsCaption | win::kWsSysMenu),
            win::kWsCaption | win::kWsSysMenu);
  std::vector<win::Hwnd> children;
  win::enum_child_windows(window, [&](win::Hwnd c) {
    children.push_back(c);
    return true;
  });
  ASSERT_EQ(children.size(), 3u);
  win::Rect client_origin_probe = rect_of(children[0]);
  const int client_left = client_origin_probe.left - 18;
  const int client_top = client_origin_probe.top - 18;
  EXPECT_EQ(text_of(children[0]), platform::utf16::from_utf8_lossy(windows_ui::window_body(scope, false)));
  EXPECT_EQ(rect_of(children[0]), (win::Rect{client_left + 18, client_top + 18, client_left + 488, client_top + 238}));
  const struct {
    int id;
    std::u16string text;
    win::Rect at;
  } buttons[] = {
      {windows_ui::kApproveButtonId, u"Approve session", {250, 250, 380, 282}},
      {windows_ui::kDenyButtonId, u"Deny", {390, 250, 480, 282}},
  };
  for (const auto& b : buttons) {
    const win::Hwnd button = win::get_dlg_item(window, b.id);
    ASSERT_NE(button, win::kNoWindow) << b.id;
    EXPECT_EQ(text_of(button), b.text);
    EXPECT_EQ(rect_of(button), (win::Rect{client_left + b.at.left, client_top + b.at.top, client_left + b.at.right,
                                          client_top + b.at.bottom}));
    EXPECT_NE(win::get_window_long_ptr(button, win::kGwlStyle) & win::kWsTabStop, 0);
  }
  EXPECT_EQ(win::get_dlg_item(window, windows_ui::kStopButtonId), win::kNoWindow);

  // The child: the console user's unelevated token on WinSta0\Default, the
  // user's environment, its three standard descriptors and the X connection.
  std::uint32_t pid = 0;
  win::get_window_thread_process_id(window, &pid);
  ASSERT_NE(pid, 0u);
  auto identity = tokens::process_identity(pid);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->token, ostrel::testing::console_user_token(session_));
  EXPECT_EQ(identity->window_station, u"WinSta0");
  EXPECT_EQ(identity->desktop, u"Default");
  const auto environment = environment_of(pid);
  const auto has = [&](const std::string& entry) {
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };
  EXPECT_TRUE(has("USERNAME=alice"));
  EXPECT_TRUE(has("USERPROFILE=" + (host_.root() / "drive_c" / "Users" / "alice").string()));
  EXPECT_FALSE(has("OSTREL_TEST_PARENT_ONLY=1"));
  // The picture: the body's six lines, both buttons, within a tolerance.
  const auto picture = settled_picture(xvfb_->display(), outer);
  EXPECT_EQ(ostrel::testing::compare_with_reference(picture, "support-consent-window.png", kExpiryLine), "");
  EXPECT_EQ(ostrel::testing::count_text_lines(
                picture.crop(client_left - outer.left + 18, client_top - outer.top + 18, 470, 220)),
            6);
  for (const auto& b : buttons) {
    const auto face = picture.crop(client_left - outer.left + b.at.left, client_top - outer.top + b.at.top,
                                   b.at.right - b.at.left, b.at.bottom - b.at.top);
    EXPECT_EQ(ostrel::testing::count_text_lines(face), 1) << "a button with its one line of text";
  }

  // Once it is drawn (fonts are loaded by then).
  const auto descriptors = descriptors_of(pid);
  EXPECT_EQ(descriptors.size(), 4u) << ::testing::PrintToString(descriptors);
  EXPECT_EQ(descriptors[0].substr(0, 5), "0 -> ");
  EXPECT_EQ(descriptors[1].substr(0, 5), "1 -> ");
  EXPECT_EQ(descriptors[2], "2 -> /dev/null");
  EXPECT_NE(descriptors[3].find("socket:"), std::string::npos);

  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, windows_ui::kApproveButtonId).ok());
  EXPECT_EQ(reply_of(pending).decision, UiDecision::kApprove);
  EXPECT_TRUE(ostrel::testing::wait_until_closed(window));
}

TEST_F(SupportWindowEndToEnd, DenyAndClosingTheWindowBothDeny) {
  const UiScope scope = ScreenshotScope{"shot-1", now() + 600'000};
  {
    auto pending = launch(UiRequestKind::kConfirm, scope);
    const win::Hwnd window = ostrel::testing::wait_for_support_window();
    ASSERT_NE(window, win::kNoWindow);
    EXPECT_EQ(text_of(win::get_dlg_item(window, 0)), u"Allow Ostrel to capture and send one screenshot to the administrator?");
    ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, windows_ui::kDenyButtonId).ok());
    EXPECT_EQ(reply_of(pending).decision, UiDecision::kDeny);
  }
  auto pending = launch(UiRequestKind::kConfirm, scope);
  const win::Hwnd window = ostrel::testing::wait_for_support_window();
  ASSERT_NE(window, win::kNoWindow);
  ASSERT_TRUE(ostrel::testing::send_window_manager_close(xvfb_->display(), window).ok());
  EXPECT_EQ(reply_of(pending).decision, UiDecision::kDeny);
}

TEST_F(SupportWindowEndToEnd, TheStatusWindowStopsWithoutTakingTheFocus) {
  auto holder = ostrel::testing::XEventRecorder::open(xvfb_->display());
  ASSERT_TRUE(holder.ok()) << holder.error();
  const unsigned long focus = ostrel::testing::input_focus(xvfb_->display());
  const UiScope scope = SupportScope{grant(now() + 600'000)};
  auto pending = launch(UiRequestKind::kStatus, scope);
  const win::Hwnd window = ostrel::testing::wait_for_support_window(u"Ostrel remote support session");
  ASSERT_NE(window, win::kNoWindow);
  const win::Rect outer = rect_of(window);
  EXPECT_EQ(outer.left, xvfb_->width() - windows_ui::kStatusRightOffset);
  EXPECT_EQ(outer.top, xvfb_->height() - windows_ui::kStatusBottomOffset);
  EXPECT_EQ(win::get_window_long_ptr(window, win::kGwlExStyle),
            win::kWsExNoActivate | win::kWsExToolWindow | win::kWsExTopmost);
  EXPECT_EQ(win::get_dlg_item(window, windows_ui::kApproveButtonId), win::kNoWindow);
  const auto state = ostrel::testing::window_atom_names(xvfb_->display(), window, "_NET_WM_STATE");
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());
  EXPECT_EQ(ostrel::testing::compare_with_reference(settled_picture(xvfb_->display(), outer),
                                                    "support-status-window.png", kExpiryLine),
            "");

  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, windows_ui::kStopButtonId).ok());
  EXPECT_EQ(reply_of(pending).decision, UiDecision::kStop);
  EXPECT_EQ(ostrel::testing::input_focus(xvfb_->display()), focus) << "the user's program kept the focus";
}

TEST_F(SupportWindowEndToEnd, ClosingTheStatusWindowStopsAndItsDeadlineDenies) {
  {
    auto pending = launch(UiRequestKind::kStatus, SupportScope{grant(now() + 600'000)});
    const win::Hwnd window = ostrel::testing::wait_for_support_window();
    ASSERT_NE(window, win::kNoWindow);
    ASSERT_TRUE(ostrel::testing::send_window_manager_close(xvfb_->display(), window).ok());
    EXPECT_EQ(reply_of(pending).decision, UiDecision::kStop);
  }
  // At its deadline the window answers by itself; the launcher gives up at
  // the same moment, so the child is asked directly. The deadline leaves a
  // sanitized child on a loaded machine the time to start and show.
  const ChildRun run = run_child(request_line(UiRequestKind::kStatus, SupportScope{grant(now() + 10'000)}, binding_));
  EXPECT_EQ(run.exit_code, 0u);
  auto reply = parse_ui_response(run.output.substr(0, run.output.find('\n')));
  ASSERT_TRUE(reply.ok()) << run.output;
  EXPECT_EQ(reply->decision, UiDecision::kDeny);
}

TEST_F(SupportWindowEndToEnd, AConsentWindowThatTimesOutDenies) {
  const auto started = std::chrono::steady_clock::now();
  const ChildRun run =
      run_child(request_line(UiRequestKind::kConfirm, ScreenshotScope{"shot-2", now() + 10'000}, binding_));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s) << "not before its deadline";
  EXPECT_EQ(run.exit_code, 0u);
  auto reply = parse_ui_response(run.output.substr(0, run.output.find('\n')));
  ASSERT_TRUE(reply.ok()) << run.output;
  EXPECT_EQ(reply->decision, UiDecision::kDeny);
}

TEST_F(SupportWindowEndToEnd, AChangeAtTheConsoleWhileTheWindowIsShownMakesItUnavailable) {
  const struct {
    const char* name;
    std::function<void(sessions::SessionTable&)> change;
  } cases[] = {
      {"another session takes the console",
       [](sessions::SessionTable& t) {
         auto other = ostrel::testing::signed_in_session(2);
         other.user_name = u"bob";
         t.sessions.push_back(other);
         t.console = 2;
       }},
      {"the workstation locks",
       [](sessions::SessionTable& t) {
         t.find(1)->lock_flags = sessions::kSessionStateLock;
         t.find(1)->input_desktop = u"Winlogon";
       }},
  };
  for (const auto& c : cases) {
    ostrel::testing::use_console_session(session_);
    auto pending = launch(UiRequestKind::kConfirm, SupportScope{grant(now() + 600'000)});
    const win::Hwnd window = ostrel::testing::wait_for_support_window();
    ASSERT_NE(window, win::kNoWindow) << c.name;
    ASSERT_TRUE(sessions::update_session_table(c.change).ok());
    ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, windows_ui::kApproveButtonId).ok());
    EXPECT_EQ(reply_of(pending).decision, UiDecision::kUnavailable) << c.name;
    ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) {
                  t.sessions.erase(std::remove_if(t.sessions.begin(), t.sessions.end(),
                                                  [](const sessions::Session& s) { return s.id == 2; }),
                                   t.sessions.end());
                }).ok());
  }
}

TEST_F(SupportWindowEndToEnd, AWindowThatCannotBeShownDenies) {
  // The session's desktop has no display to show it on.
  session_.x_display.clear();
  ostrel::testing::use_console_session(session_);
  auto pending = launch(UiRequestKind::kConfirm, SupportScope{grant(now() + 600'000)});
  EXPECT_EQ(reply_of(pending).decision, UiDecision::kDeny);
}

TEST_F(SupportWindowEndToEnd, MalformedOverLongOrUnterminatedLinesGetNoReply) {
  const std::string valid = request_line(UiRequestKind::kConfirm, ScreenshotScope{"s", now() + 600'000}, binding_);
  // Another logon's binding: answered at once ("unavailable"), no window.
  const std::string other = request_line(UiRequestKind::kConfirm, ScreenshotScope{"s", now() + 600'000},
                                         std::string(64, '0'));
  const std::string body = other.substr(0, other.size() - 2);  // without "}\n"
  const std::string longest = body + std::string(16'384 - body.size() - 2, ' ') + "}\n";
  ASSERT_EQ(longest.size(), 16'384u);
  const std::string too_long = body + std::string(16'385 - body.size() - 2, ' ') + "}\n";
  const struct {
    const char* name;
    std::string input;
    std::uint32_t exit_code;
    bool replies;
  } cases[] = {
      {"not JSON", "hello\n", 1, false},
      {"no line feed", valid.substr(0, valid.size() - 1), 1, false},
      {"empty input", "", 1, false},
      {"a line of 16,385 bytes", too_long, 1, false},
      {"a line of 16,384 bytes", longest, 0, true},
      {"a carriage return before the line feed", other.substr(0, other.size() - 1) + "\r\n", 0, true},
      {"only the first line counts", other + "garbage\n", 0, true},
  };
  for (const auto& c : cases) {
    const ChildRun run = run_child(c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.name;
    if (!c.replies) {
      EXPECT_EQ(run.output, "") << c.name;
      continue;
    }
    auto reply = parse_ui_response(run.output.substr(0, run.output.find('\n')));
    ASSERT_TRUE(reply.ok()) << c.name << ": " << run.output;
    EXPECT_EQ(reply->decision, UiDecision::kUnavailable) << c.name;
    EXPECT_EQ(run.output.back(), '\n');
  }
}

TEST_F(SupportWindowEndToEnd, EndingTheLaunchersHoldEndsTheWindow) {
  const tokens::TokenHandle user(ostrel::testing::console_user_token(session_));
  auto token = windows_ui::launch_token(user);
  ASSERT_TRUE(token.ok());
  auto environment = windows_ui::UserEnvironment::create(*token);
  ASSERT_TRUE(environment.ok());
  auto window_process = windows_ui::spawn_ui(
      service_host(), *token, *environment,
      request_line(UiRequestKind::kConfirm, SupportScope{grant(now() + 600'000)}, binding_));
  ASSERT_TRUE(window_process.ok()) << window_process.error();
  const win::Hwnd window = ostrel::testing::wait_for_support_window();
  ASSERT_NE(window, win::kNoWindow);
  const std::uint32_t pid = window_process->process().id();
  { auto gone = std::move(window_process).value(); }
  EXPECT_TRUE(ostrel::testing::wait_until_closed(window));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid) + "/stat"));
}

}  // namespace
}  // namespace ostrel::service::support_runtime
