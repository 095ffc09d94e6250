#include "admin_ui/program_entry.hpp"

#include "admin_ui/tray_icon.hpp"

#include <algorithm>
#include <chrono>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/console_commands.hpp"
#include "admin_ui/log_window.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/provisioning_wizard.hpp"
#include "admin_ui/theme.hpp"
#include "admin_ui/window_state.hpp"
#include "base/token_information.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace win = platform::window;
namespace utf16 = platform::utf16;

namespace {

constexpr int kDesignWidth = 1080;
constexpr int kDesignHeight = 780;
// A service action bounds itself (three 60 s waits); the process waits for
// it a little longer than that before it ends.
constexpr std::chrono::seconds kServiceActionDrain{200};

// ShellExecuteW "runas" on this program with the mode's parameters.
bool relaunch_elevated(Mode mode) {
  auto self = platform::current_executable_path();
  if (!self || !self->has_parent_path()) return false;
  const std::u16string file = utf16::from_utf8_lossy(self->string());
  const std::u16string folder = utf16::from_utf8_lossy(self->parent_path().string());
  const char16_t* parameters = mode == Mode::kProvision           ? u"--provision"
                               : mode == Mode::kProvisionIfNeeded ? u"--provision-if-needed"
                                                                  : u"";
  return platform::shell::shell_execute(win::kNoWindow, u"runas", file.c_str(), parameters, folder.c_str(),
                                        win::kSwShowNormal) > 32;
}

bool register_window_class(const char16_t* name, win::WindowProc proc) {
  win::WindowClass window_class;
  window_class.proc = proc;
  window_class.instance = win::get_module_handle(nullptr);
  window_class.icon = win::load_icon(window_class.instance, win::make_int_resource(1));
  window_class.cursor = win::load_cursor(0, win::kIdcArrow);
  window_class.background = static_cast<win::Brush>(win::kColorWindow + 1);
  window_class.class_name = name;
  return win::register_class_ex(window_class) != 0;
}

int run_main_window(const UiState& state) {
  WindowState& window = window_state();
  window.system_prefers_dark = system_prefers_dark();
  window.appearance = Appearance::kSystem;
  store_ui_state(state);
  if (!register_window_class(kMainWindowClass, window_proc)) {
    message(kWindowNotCreated, win::kMbIconError);
    return 0;
  }
  if (!register_window_class(kLogWindowClass, log_window_proc)) {
    message(kLogWindowNotCreated, win::kMbIconError);
    return 0;
  }
  platform::monitors::Rect area;
  const bool have_area = win::system_parameters_info(win::kSpiGetWorkArea, 0, &area, 0);
  const WindowBounds bounds = centered_window_bounds(have_area ? std::optional(area) : std::nullopt);
  const win::Hwnd main = win::create_window_ex(
      0, kMainWindowClass, kMainWindowTitle, win::kWsOverlappedWindow | win::kWsClipChildren | win::kWsVisible,
      bounds.x, bounds.y, bounds.width, bounds.height, win::kNoWindow, 0, win::get_module_handle(nullptr), nullptr);
  if (main == win::kNoWindow) {
    message(kWindowNotCreated, win::kMbIconError);
    return 0;
  }
  window.main_window = main;
  create_controls(main, state);
  win::show_window(main, win::kSwShow);
  start_refresh(main);
  run_message_loop(main);
  // The window is gone; a restart still running finishes before the process
  // ends, so the service is not left stopped between its stop and its start.
  service_action_gate().wait_idle(kServiceActionDrain);
  return 0;
}

}  // namespace

Mode select_mode(std::span<const std::string> arguments) {
  if (!arguments.empty() && arguments[0] == "service") return Mode::kServiceCommand;
  if (!arguments.empty() && arguments[0] == "export-log-bundle") return Mode::kLogBundleCommand;
  if (arguments.empty()) return Mode::kWindow;
  if (arguments.size() != 1) return Mode::kUnsupported;
  const std::string text = platform::decode_utf8_lossy(arguments[0]);
  if (text == "--tray") return Mode::kTray;
  if (text == "--provision") return Mode::kProvision;
  if (text == "--provision-if-needed") return Mode::kProvisionIfNeeded;
  return Mode::kUnsupported;
}

WindowBounds centered_window_bounds(const std::optional<platform::monitors::Rect>& work_area) {
  if (!work_area) return {win::kCwUseDefault, win::kCwUseDefault, kDesignWidth, kDesignHeight};
  const std::int64_t w = std::max<std::int64_t>(static_cast<std::int64_t>(work_area->right) - work_area->left, 1);
  const std::int64_t h = std::max<std::int64_t>(static_cast<std::int64_t>(work_area->bottom) - work_area->top, 1);
  const std::int64_t width = std::min<std::int64_t>(w, kDesignWidth);
  const std::int64_t height = std::min<std::int64_t>(h, kDesignHeight);
  return {static_cast<int>(work_area->left + (w - width) / 2), static_cast<int>(work_area->top + (h - height) / 2),
          static_cast<int>(width), static_cast<int>(height)};
}

bool process_is_elevated() {
  auto token = platform::tokens::open_current_process_token();
  if (!token) return false;
  const auto elevation = core::token_information::read_u32(*token, platform::tokens::TokenInformationClass::kTokenElevation);
  return elevation && *elevation != 0;
}

std::u16string wide(std::string_view text) { return utf16::from_utf8_lossy(text); }

int message(std::string_view text, std::uint32_t type) {
  const std::u16string body = wide(text);
  const std::u16string caption = wide(kMessageCaption);
  return win::message_box(win::kNoWindow, body.c_str(), caption.c_str(), type);
}

int confirm(std::string_view text) {
  const std::u16string body = wide(text);
  return win::message_box(win::kNoWindow, body.c_str(), u"Confirm Admin identity", win::kMbYesNo | win::kMbIconWarning);
}

void run_message_loop(win::Hwnd main_window) {
  win::Msg msg;
  for (;;) {
    if (win::get_message(&msg, win::kNoWindow, 0, 0) <= 0) break;
    const win::Hwnd root = msg.hwnd == win::kNoWindow ? win::kNoWindow : win::get_ancestor(msg.hwnd, win::kGaRoot);
    bool managed = root != win::kNoWindow && root == main_window;
    if (root != win::kNoWindow && !managed) {
      const std::vector<win::Hwnd> logs = open_log_windows();
      managed = std::find(logs.begin(), logs.end(), root) != logs.end();
    }
    const win::Hwnd focus = win::get_focus();
    if (managed && focus != win::kNoWindow && msg.message == win::kWmKeyDown && msg.wparam == win::kVkReturn &&
        win::get_ancestor(focus, win::kGaRoot) == root && win::is_child(root, focus)) {
      char16_t class_name[32] = {};
      const int length = win::get_class_name(focus, class_name, 32);
      if (platform::equals_ignoring_ascii_case(utf16::to_utf8_lossy(std::u16string_view(class_name, length)),
                                               "button")) {
        if ((msg.lparam & win::kKeyWasDown) == 0) win::send_message(focus, win::kBmClick, 0, 0);
        continue;
      }
    }
    if (managed && win::is_dialog_message(root, &msg)) continue;
    win::translate_message(msg);
    win::dispatch_message(msg);
  }
}

int run(std::span<const std::string> arguments) {
  const Mode mode = select_mode(arguments);
  switch (mode) {
    case Mode::kServiceCommand:
      return run_service_cli(arguments);
    case Mode::kLogBundleCommand:
      return run_log_bundle_cli(arguments);
    case Mode::kTray:
      return tray::run();
    case Mode::kUnsupported:
      message(kUnsupportedArguments, win::kMbIconError);
      return 0;
    default:
      break;
  }
  if (mode == Mode::kProvisionIfNeeded && load_state()) return 0;
  if (!process_is_elevated()) {
    if (!relaunch_elevated(mode) && mode != Mode::kWindow) message(kElevationRefused, win::kMbIconWarning);
    return 0;
  }
  if (mode == Mode::kProvisionIfNeeded && load_state()) return 0;
  if (mode != Mode::kWindow) {
    run_provisioning_wizard();
    return 0;
  }
  auto state = load_state();
  if (!state) {
    if (state.error() == kNotProvisioned) {
      run_provisioning_wizard();
    } else {
      message(state.error(), win::kMbIconError);
    }
    return 0;
  }
  return run_main_window(*state);
}

}  // namespace ostrel::admin_ui
