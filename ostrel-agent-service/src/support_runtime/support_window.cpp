#include "support_runtime/support_window.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "ostrel/platform/utf16.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/support_grant.hpp"

namespace ostrel::service::support_runtime::windows_ui {
namespace {

namespace win = platform::window;

constexpr std::uint32_t kConsentMode = 0;
constexpr std::uint32_t kStatusMode = 1;

// The procedure has no other state: one window per process.
std::atomic<std::uint32_t> g_mode{kConsentMode};
std::atomic<std::uint32_t> g_decision{kOutcomeNone};

struct Control {
  const char16_t* class_name;
  std::u16string text;
  int x, y, width, height;
  int id;
  std::uint32_t style;
};

}  // namespace

std::string window_body(const UiScope& scope, bool status_mode) {
  if (std::holds_alternative<ScreenshotScope>(scope)) {
    return "Allow Ostrel to capture and send one screenshot to the administrator?";
  }
  const SupportGrant& g = std::get<SupportScope>(scope).grant;
  std::string body = "Room: " + g.room_id;
  body += "\nController: " + std::string(display_name(g.controller_kind)) + " (" +
          g.controller_session_id.value_or("none") + ")";
  body += "\nExpires (UTC epoch milliseconds): " + std::to_string(g.expires_at_ms);
  for (const SupportParticipant& p : g.participants) {
    body += "\n" + p.label + " (" + p.kind + ")";
    if (p.can_control) body += " \u2014 can control";
  }
  body += status_mode ? "\nThis remote support session is active." : "\nAllow this remote support session?";
  return body;
}

win::LResult support_window_proc(win::Hwnd window, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  const bool status = g_mode.load() == kStatusMode;
  switch (message) {
    case win::kWmCommand: {
      const int id = static_cast<int>(wparam & 0xFFFF);
      std::uint32_t decision = kOutcomeNone;
      if (status && id == kStopButtonId) decision = kOutcomeStop;
      if (!status && id == kApproveButtonId) decision = kOutcomeApprove;
      if (!status && id == kDenyButtonId) decision = kOutcomeDeny;
      if (decision == kOutcomeNone) break;
      g_decision = decision;
      win::destroy_window(window);
      return 0;
    }
    case win::kWmClose:
      g_decision = status ? kOutcomeStop : kOutcomeDeny;
      win::destroy_window(window);
      return 0;
    case win::kWmTimer:
      g_decision = kOutcomeExpired;
      win::destroy_window(window);
      return 0;
    case win::kWmDestroy:
      win::post_quit_message(0);
      return 0;
    case win::kWmMouseActivate:
      // A click on the status window never takes the focus from the user's program.
      if (status) return win::kMaNoActivate;
      break;
    default:
      break;
  }
  return win::def_window_proc(window, message, wparam, lparam);
}

std::uint32_t render_window(const UiScope& scope, bool status_mode) {
  if (status_mode && std::holds_alternative<ScreenshotScope>(scope)) return kOutcomeExpired;
  g_decision = kOutcomeNone;
  g_mode = status_mode ? kStatusMode : kConsentMode;

  const std::u16string title(status_mode ? kStatusTitle : kConsentTitle);
  const std::u16string body = platform::utf16::from_utf8_lossy(window_body(scope, status_mode));

  const win::Instance module = win::get_module_handle(nullptr);
  if (module == 0) return kOutcomeExpired;
  win::WindowClass window_class;
  window_class.style = 0;
  window_class.proc = &support_window_proc;
  window_class.instance = module;
  window_class.cursor = win::load_cursor(0, win::kIdcArrow);
  window_class.background = static_cast<win::Brush>(win::kColorWindow + 1);
  window_class.class_name = kSupportWindowClass;
  if (win::register_class_ex(window_class) == 0) return kOutcomeExpired;
  // The class goes with the window, so that a later window of this process
  // can register it again.
  struct ClassScope {
    win::Instance module;
    ~ClassScope() { win::unregister_class(kSupportWindowClass, module); }
  } class_scope{module};

  win::Hwnd window = win::kNoWindow;
  const std::uint32_t style = win::kWsCaption | win::kWsSysMenu;
  if (status_mode) {
    const int x = std::max(0, win::get_system_metrics(win::kSmCxScreen) - kStatusRightOffset);
    const int y = std::max(0, win::get_system_metrics(win::kSmCyScreen) - kStatusBottomOffset);
    window = win::create_window_ex(win::kWsExNoActivate | win::kWsExToolWindow | win::kWsExTopmost,
                                   kSupportWindowClass, title.c_str(), style, x, y, kWindowWidth, kWindowHeight,
                                   win::kNoWindow, 0, module, nullptr);
  } else {
    window = win::create_window_ex(win::kWsExDlgModalFrame, kSupportWindowClass, title.c_str(), style,
                                   win::kCwUseDefault, win::kCwUseDefault, kWindowWidth, kWindowHeight,
                                   win::kNoWindow, 0, module, nullptr);
  }
  if (window == win::kNoWindow) return kOutcomeExpired;

  // Texts from the grant are shown as they stand: an "&" in a label is not
  // a mnemonic.
  std::vector<Control> controls{{u"STATIC", body, 18, 18, 470, 220, 0, win::kSsNoPrefix}};
  if (status_mode) {
    controls.push_back({u"BUTTON", u"Stop session", 350, 250, 130, 32, kStopButtonId, win::kWsTabStop});
  } else {
    controls.push_back({u"BUTTON", u"Approve session", 250, 250, 130, 32, kApproveButtonId, win::kWsTabStop});
    controls.push_back({u"BUTTON", u"Deny", 390, 250, 90, 32, kDenyButtonId, win::kWsTabStop});
  }
  for (const Control& c : controls) {
    win::create_window_ex(0, c.class_name, c.text.c_str(), win::kWsChild | win::kWsVisible | c.style, c.x, c.y,
                          c.width, c.height, window, static_cast<std::uintptr_t>(c.id), module, nullptr);
  }

  const std::uint64_t deadline = scope_deadline_ms(scope);
  const std::uint64_t now = now_ms();
  if (now >= deadline) {
    win::destroy_window(window);
    return kOutcomeExpired;
  }
  const std::uint64_t remaining = std::min<std::uint64_t>(deadline - now, std::numeric_limits<std::uint32_t>::max());
  win::set_timer(window, kDeadlineTimerId, static_cast<std::uint32_t>(remaining));

  win::show_window(window, status_mode ? win::kSwShowNoActivate : win::kSwShow);
  win::update_window(window);

  // No dialog manager: Tab and Enter get no special treatment.
  win::Msg msg;
  for (;;) {
    const int got = win::get_message(&msg, win::kNoWindow, 0, 0);
    if (got == 0 || got == -1) break;
    win::translate_message(msg);
    win::dispatch_message(msg);
    if (g_decision.load() != kOutcomeNone) break;
  }
  win::kill_timer(window, kDeadlineTimerId);
  // A loop ended by a lost desktop leaves the window behind.
  if (win::is_window(window)) win::destroy_window(window);
  return g_decision.load();
}

}  // namespace ostrel::service::support_runtime::windows_ui
