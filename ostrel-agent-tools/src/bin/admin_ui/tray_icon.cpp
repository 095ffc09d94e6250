#include "admin_ui/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/named_mutex.hpp"
#include "ostrel/platform/notify_icon.hpp"
#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "update/agent_version.hpp"

namespace ostrel::admin_ui::tray {

namespace win = platform::window;
namespace gdi = platform::gdi;
namespace ni = platform::notify_icon;
namespace utf16 = platform::utf16;

namespace {

constexpr std::uint32_t kWmQueryEndSession = 0x0011;
constexpr std::uint32_t kWmEndSession = 0x0016;
// The session's user and SYSTEM: a second tray of the user must open it.
constexpr std::string_view kMutexSddl = "D:P(A;;GA;;;SY)(A;;GA;;;AU)";

enum Icon : std::size_t { kPlain, kAmberIcon, kGreenIcon };

struct TrayData {
  std::filesystem::path program_data;
  std::u16string program_path;
  win::Hwnd window = win::kNoWindow;
  std::array<win::HIcon, 6> icons{};  // small plain, amber, green; large plain, amber, green
  std::size_t icon_offset = 0;
  ni::NotifyIconData notify;
  bool icon_shown = false;
  bool status_seen = false;
  std::uint32_t taskbar_message = 0;
};

// The tray's state lives here between messages; a handler takes it out.
thread_local std::optional<TrayData> t_tray;

std::uint64_t now_ms() { return core::unix_now_ms(*core::system_clocks().wall); }

void remove_icon(TrayData& tray) {
  if (!tray.icon_shown) return;
  ni::NotifyIconData data = tray.notify;
  data.flags = 0;
  (void)ni::shell_notify_icon(ni::kNimDelete, &data);
  tray.icon_shown = false;
}

void update_icon(TrayData& tray, bool add) {
  const TrayView view = view_of(core::tray::read_public_status(tray.program_data), now_ms());
  if (!view.counts) {
    remove_icon(tray);
    // The service stopped publishing: nothing is left to show.
    if (tray.status_seen) win::post_message(tray.window, win::kWmClose, 0, 0);
    return;
  }
  tray.status_seen = true;
  if (!view.shown) {
    remove_icon(tray);
    return;
  }
  const std::size_t variant = view.state == TrayState::kUpdating        ? kAmberIcon
                              : view.state == TrayState::kActiveSession ? kGreenIcon
                                                                        : kPlain;
  const std::u16string tip = tooltip(view.state);
  std::fill(std::begin(tray.notify.tip), std::end(tray.notify.tip), u'\0');
  std::copy(tip.begin(), tip.end(), tray.notify.tip);
  tray.notify.icon = tray.icons[tray.icon_offset + variant];
  bool done = false;
  if (add) {
    done = ni::shell_notify_icon(ni::kNimAdd, &tray.notify);
  } else {
    done = ni::shell_notify_icon(tray.icon_shown ? ni::kNimModify : ni::kNimAdd, &tray.notify);
    if (!done) done = ni::shell_notify_icon(ni::kNimAdd, &tray.notify);
  }
  tray.icon_shown = done;
}

void open_administration(TrayData& tray) {
  (void)platform::shell::shell_execute(tray.window, u"runas", tray.program_path.c_str(), nullptr, nullptr,
                                       win::kSwShowNormal);
}

// `destroy` asks the caller to destroy the window once the state is back
// in its slot (DestroyWindow sends WM_DESTROY at once).
win::LResult handle(TrayData& tray, win::Hwnd window, std::uint32_t message, win::WParam wparam, win::LParam lparam,
                    bool& destroy) {
  if (tray.taskbar_message != 0 && message == tray.taskbar_message) {
    update_icon(tray, true);
    return 0;
  }
  switch (message) {
    case win::kWmTimer:
      if (wparam == kTimerId) {
        update_icon(tray, false);
        return 0;
      }
      break;
    case kCallbackMessage: {
      const auto mouse = static_cast<std::uint32_t>(lparam & 0xFFFF);
      if (mouse == win::kWmLButtonDblClk || mouse == win::kWmRButtonUp) {
        win::post_message(window, kOpenMessage, 0, 0);
        return 0;
      }
      break;
    }
    case kOpenMessage:
      open_administration(tray);
      return 0;
    case win::kWmClose:
      remove_icon(tray);
      destroy = true;
      return 0;
    case win::kWmDestroy:
      remove_icon(tray);
      win::post_quit_message(0);
      return 0;
    case kWmQueryEndSession:
      return 1;
    case kWmEndSession:
      if (wparam != 0) {
        remove_icon(tray);
        win::post_quit_message(0);
        return 0;
      }
      break;
    default:
      break;
  }
  return win::def_window_proc(window, message, wparam, lparam);
}

win::LResult window_proc(win::Hwnd window, std::uint32_t message, win::WParam wparam, win::LParam lparam) {
  if (!t_tray) return win::def_window_proc(window, message, wparam, lparam);
  TrayData tray = std::move(*t_tray);
  t_tray.reset();
  bool destroy = false;
  const win::LResult result = handle(tray, window, message, wparam, lparam, destroy);
  t_tray = std::move(tray);
  if (destroy) win::destroy_window(window);
  return result;
}

void destroy_icons(std::array<win::HIcon, 6>& icons) {
  for (win::HIcon& icon : icons) {
    if (icon != 0) win::destroy_icon(icon);
    icon = 0;
  }
}

// Plain, amber and green at one size: 36 or 37 on failure.
int load_icon_set(win::Instance instance, int size, win::HIcon* out) {
  out[kPlain] = win::load_image(instance, win::make_int_resource(1), win::kImageIcon, size, size, 0);
  if (out[kPlain] == 0) return kIconNotLoaded;
  auto amber = colorize_icon(out[kPlain], kAmber);
  if (!amber) return kIconNotTinted;
  out[kAmberIcon] = *amber;
  auto green = colorize_icon(out[kPlain], kGreen);
  if (!green) return kIconNotTinted;
  out[kGreenIcon] = *green;
  return 0;
}

}  // namespace

TrayView view_of(const Result<core::tray::TrayPublicStatus, std::string>& status, std::uint64_t now_ms) {
  TrayView view;
  if (!status || !core::tray::public_status_fresh(*status, now_ms)) return view;
  view.counts = true;
  using core::tray::TrayPolicyMode;
  view.shown = status->policy == TrayPolicyMode::kEnabled ||
               (status->policy == TrayPolicyMode::kInheritLocal && status->local_enabled);
  if (status->updating) {
    view.state = TrayState::kUpdating;
  } else if (status->active_until_ms && *status->active_until_ms >= now_ms) {
    view.state = TrayState::kActiveSession;
  }
  return view;
}

std::u16string tooltip(TrayState state) {
  const char* name = state == TrayState::kUpdating        ? "Updating"
                     : state == TrayState::kActiveSession ? "Active session"
                                                          : "Running";
  std::u16string tip = utf16::from_utf8_lossy("Ostrel Agent " + std::string(core::kAgentVersion) + " \u2014 " + name);
  if (tip.size() > kMaxTooltipUnits) tip.resize(kMaxTooltipUnits);
  return tip;
}

std::uint32_t tint_pixel(std::uint32_t pixel, std::uint32_t tint, bool opaque) {
  const std::uint32_t b = pixel & 0xFF;
  const std::uint32_t g = (pixel >> 8) & 0xFF;
  const std::uint32_t r = (pixel >> 16) & 0xFF;
  const std::uint32_t l = (21 * r + 72 * g + 7 * b) / 100;
  const std::uint32_t tr = (tint >> 16) & 0xFF;
  const std::uint32_t tg = (tint >> 8) & 0xFF;
  const std::uint32_t tb = tint & 0xFF;
  const std::uint32_t alpha = opaque ? 0xFFu : pixel >> 24;
  return (alpha << 24) | ((l * tr / 255) << 16) | ((l * tg / 255) << 8) | (l * tb / 255);
}

Result<win::HIcon, std::string> colorize_icon(win::HIcon icon, std::uint32_t tint) {
  win::IconInfo info;
  if (!win::get_icon_info(icon, &info)) return fail(std::string("GetIconInfo failed"));
  // Every GDI object made here goes on every path.
  struct Release {
    win::IconInfo& info;
    gdi::HBitmap section = gdi::kNullObject;
    gdi::Hdc screen = gdi::kNullDc;
    ~Release() {
      if (info.color != gdi::kNullObject) gdi::delete_object(info.color);
      if (info.mask != gdi::kNullObject) gdi::delete_object(info.mask);
      if (section != gdi::kNullObject) gdi::delete_object(section);
      if (screen != gdi::kNullDc) gdi::release_dc(screen);
    }
  } release{info};
  if (info.color == gdi::kNullObject) return fail(std::string("icon has no colour bitmap"));

  release.screen = gdi::get_dc();
  if (release.screen == gdi::kNullDc) return fail(std::string("no screen DC"));
  // The colour bitmap's size first, then its pixels top-down.
  gdi::BitmapInfoHeader header;
  header.bi_size = 40;
  if (gdi::get_dib_bits(release.screen, info.color, 0, 0, nullptr, &header, gdi::kDibRgbColors) == 0 ||
      header.bi_width <= 0 || header.bi_height <= 0) {
    return fail(std::string("icon colour bitmap is empty"));
  }
  header.bi_height = -header.bi_height;
  header.bi_bit_count = 32;
  header.bi_compression = gdi::kBiRgb;
  const int width = header.bi_width;
  const int height = -header.bi_height;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  gdi::BitmapInfoHeader read = header;
  if (gdi::get_dib_bits(release.screen, info.color, 0, static_cast<unsigned>(height), pixels.data(), &read,
                        gdi::kDibRgbColors) != height) {
    return fail(std::string("GetDIBits did not read every row"));
  }
  const bool any_alpha = std::any_of(pixels.begin(), pixels.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
  for (std::uint32_t& p : pixels) {
    if (!any_alpha || (p >> 24) != 0) p = tint_pixel(p, tint, !any_alpha);
  }
  void* bits = nullptr;
  release.section = gdi::create_dib_section(release.screen, &header, gdi::kDibRgbColors, &bits, 0, 0);
  if (release.section == gdi::kNullObject || bits == nullptr) return fail(std::string("CreateDIBSection failed"));
  std::copy(pixels.begin(), pixels.end(), static_cast<std::uint32_t*>(bits));
  win::IconInfo made;
  made.icon = true;
  made.x_hotspot = info.x_hotspot;
  made.y_hotspot = info.y_hotspot;
  made.mask = info.mask;
  made.color = release.section;
  const win::HIcon tinted = win::create_icon_indirect(&made);
  if (tinted == 0) return fail(std::string("CreateIconIndirect failed"));
  return tinted;
}

int run() {
  auto mutex = platform::NamedMutex::create_owned(kMutexName, kMutexSddl);
  if (!mutex) return kMutexFailed;
  if (mutex->already_existed()) {
    mutex->close();
    return kAlreadyRunning;
  }
  auto program_data = core::tray::program_data_directory_with_hresult();
  if (!program_data) return program_data.error();

  TrayData tray;
  tray.program_data = *program_data;
  auto self = platform::current_executable_path();
  if (!self) return kNoProgramPath;
  tray.program_path = utf16::from_utf8_lossy(self->string());
  const win::Instance instance = win::get_module_handle(nullptr);
  if (instance == 0) return kNoModuleHandle;

  if (int code = load_icon_set(instance, 16, &tray.icons[0]); code != 0) {
    destroy_icons(tray.icons);
    return code;
  }
  if (int code = load_icon_set(instance, 32, &tray.icons[3]); code != 0) {
    destroy_icons(tray.icons);
    return code;
  }
  tray.icon_offset = win::get_system_metrics(win::kSmCxSmIcon) < 24 ? 0 : 3;

  const std::u16string class_name(kWindowClass);
  win::WindowClass window_class;
  window_class.proc = window_proc;
  window_class.instance = instance;
  window_class.class_name = class_name.c_str();
  window_class.icon = tray.icons[0];
  window_class.small_icon = tray.icons[0];
  if (win::register_class_ex(window_class) == 0) {
    destroy_icons(tray.icons);
    return kClassNotRegistered;
  }
  tray.taskbar_message = win::register_window_message(u"TaskbarCreated");
  if (tray.taskbar_message == 0) {
    destroy_icons(tray.icons);
    return kMessageNotRegistered;
  }
  const std::u16string title(kWindowTitle);
  tray.window = win::create_window_ex(0, class_name.c_str(), title.c_str(), 0, win::kCwUseDefault, win::kCwUseDefault,
                                      0, 0, win::kNoWindow, 0, instance, nullptr);
  if (tray.window == win::kNoWindow) {
    destroy_icons(tray.icons);
    return kWindowNotCreated;
  }
  tray.notify.window = tray.window;
  tray.notify.id = 1;
  tray.notify.flags = ni::kNifMessage | ni::kNifIcon | ni::kNifTip;
  tray.notify.callback_message = kCallbackMessage;
  update_icon(tray, true);
  const win::Hwnd window = tray.window;
  t_tray = std::move(tray);

  int exit_code = 0;
  if (win::set_timer(window, kTimerId, kTimerPeriodMs) == 0) {
    win::destroy_window(window);
    exit_code = kTimerNotStarted;
  } else {
    win::Msg msg;
    for (;;) {
      const int got = win::get_message(&msg, win::kNoWindow, 0, 0);
      if (got == 0) break;
      if (got < 0) {
        exit_code = kMessageLoopFailed;
        break;
      }
      win::translate_message(msg);
      win::dispatch_message(msg);
    }
    if (win::is_window(window)) win::destroy_window(window);
  }
  if (t_tray) {
    destroy_icons(t_tray->icons);
    t_tray.reset();
  }
  (void)mutex->release();
  mutex->close();
  return exit_code;
}

}  // namespace ostrel::admin_ui::tray
