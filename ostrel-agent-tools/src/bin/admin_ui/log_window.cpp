#include "admin_ui/log_window.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "admin_ui/control_ids.hpp"
#include "admin_ui/main_controls.hpp"
#include "admin_ui/program_entry.hpp"
#include "admin_ui/theme.hpp"
#include "base/log_stream.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::admin_ui {

namespace win = platform::window;

namespace {

constexpr int kLogWidth = 900;
constexpr int kLogHeight = 600;
constexpr std::int64_t kLinePixels = 18;

struct LogWindowState {
  core::LocalLogStream stream;
  bool paused = false;
  bool read_error = false;
  // The first visible line the last follow left: still there, the user has
  // not scrolled away from the end, whatever the font's line height.
  std::optional<std::int64_t> followed_at;
};

struct LogRegistry {
  std::mutex mutex;
  std::map<win::Hwnd, LogWindowState> windows;
};

LogRegistry& registry() {
  static LogRegistry r;
  return r;
}

void set_font(win::Hwnd window, int id, platform::gdi::HFont font) {
  win::send_message(win::get_dlg_item(window, id), win::kWmSetFont, static_cast<win::WParam>(font), 1);
}

void move(win::Hwnd window, int id, int x, int y, int width, int height) {
  const win::Hwnd control = win::get_dlg_item(window, id);
  if (control != win::kNoWindow) win::move_window(control, x, y, width, height, true);
}

void resize_log_controls(win::Hwnd window) {
  win::Rect client;
  if (!win::get_client_rect(window, &client)) return;
  const int w = client.right - client.left;
  const int h = client.bottom - client.top;
  move(window, ids::kLogPause, std::max(w - 150, 400), 12, 110, 30);
  const int path_width = std::max(w - 36, 200);
  move(window, ids::kLogPath + ids::kFrameOffset, 18, 42, path_width, 30);
  move(window, ids::kLogPath, 28, 46, path_width - 20, 22);
  const int log_height = std::max(h - 102, 120);
  move(window, ids::kLogText + ids::kFrameOffset, 18, 84, path_width, log_height);
  move(window, ids::kLogText, 28, 88, path_width - 20, log_height - 8);
  win::redraw_window(window, nullptr, win::kRdwAllChildren | win::kRdwErase | win::kRdwInvalidate);
}

std::int64_t send_count(win::Hwnd edit, std::uint32_t message) {
  return static_cast<std::int64_t>(win::send_message(edit, message, 0, 0));
}

void render_log_snapshot(win::Hwnd window, bool force_end, std::int64_t appended) {
  std::vector<std::string> lines;
  std::optional<std::int64_t> followed_at;
  {
    LogRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(window);
    if (found == r.windows.end()) return;
    lines = found->second.stream.snapshot();
    followed_at = found->second.followed_at;
  }
  const std::u16string text = platform::utf16::from_utf8_lossy(log_text_of(lines));
  const win::Hwnd edit = win::get_dlg_item(window, ids::kLogText);
  const std::int64_t before = send_count(edit, win::kEmGetLineCount);
  const std::int64_t first_visible = send_count(edit, win::kEmGetFirstVisibleLine);
  win::Rect client{};
  win::get_client_rect(edit, &client);
  win::set_window_text(edit, text.c_str());
  const std::int64_t after = send_count(edit, win::kEmGetLineCount);
  const bool follow = log_view_follows(force_end, first_visible, before, client.bottom - client.top) ||
                      followed_at == first_visible;
  if (follow) {
    const auto end = static_cast<win::WParam>(text.size());
    win::send_message(edit, win::kEmSetSel, end, static_cast<win::LParam>(end));
    win::send_message(edit, win::kEmScrollCaret, 0, 0);
    followed_at = send_count(edit, win::kEmGetFirstVisibleLine);
  } else {
    // Replacing the text put the view at the top.
    const std::int64_t lines_down = log_scroll_lines(first_visible, appended, before, after);
    win::send_message(edit, win::kEmLineScroll, 0, static_cast<win::LParam>(lines_down));
    followed_at.reset();
  }
  LogRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.windows.find(window); found != r.windows.end()) found->second.followed_at = followed_at;
}

void poll(win::Hwnd window) {
  std::optional<std::string> header;
  bool show_new = false;
  std::int64_t appended = 0;
  {
    LogRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(window);
    if (found == r.windows.end()) return;
    LogWindowState& state = found->second;
    auto polled = state.stream.poll();
    if (!polled) {
      if (!state.read_error) {
        state.read_error = true;
        header = log_header_text(state.paused, true);
      }
    } else {
      if (state.read_error) header = log_header_text(state.paused, false);
      state.read_error = false;
      appended = static_cast<std::int64_t>(polled->size());
      show_new = !state.paused && appended > 0;
    }
  }
  if (header) set_control_text(window, ids::kLogHeader, *header);
  if (show_new) render_log_snapshot(window, false, appended);
}

void pause_or_resume(win::Hwnd window) {
  bool paused = false;
  bool read_error = false;
  {
    LogRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.windows.find(window);
    if (found == r.windows.end()) return;
    found->second.paused = !found->second.paused;
    paused = found->second.paused;
    read_error = found->second.read_error;
  }
  set_control_text(window, ids::kLogPause, paused ? "Resume" : "Pause");
  set_control_text(window, ids::kLogHeader, log_header_text(paused, read_error));
  if (!paused) render_log_snapshot(window, true, 0);
}

void forget(win::Hwnd window) {
  std::optional<LogWindowState> gone;  // the stream closes outside the lock
  LogRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto found = r.windows.find(window); found != r.windows.end()) {
    gone.emplace(std::move(found->second));
    r.windows.erase(found);
  }
}

}  // namespace

std::string log_header_text(bool paused, bool read_error) {
  if (paused) return read_error ? "LOCAL LOG · PAUSED · READ ERROR" : "LOCAL LOG · PAUSED";
  return read_error ? "LOCAL LOG · READ ERROR — RETRYING" : "LOCAL LOG · LIVE";
}

std::string log_text_of(const std::vector<std::string>& lines) {
  const std::size_t first = lines.size() > kLogLinesShown ? lines.size() - kLogLinesShown : 0;
  std::string text;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i != first) text += "\r\n";
    text += lines[i];
  }
  return text;
}

bool log_view_follows(bool force_end, std::int64_t first_visible, std::int64_t line_count_before,
                      std::int64_t client_height) {
  if (force_end) return true;
  const std::int64_t visible = std::max<std::int64_t>(1, std::max<std::int64_t>(1, client_height) / kLinePixels);
  return visible + first_visible >= line_count_before - 1;
}

std::int64_t log_scroll_lines(std::int64_t first_visible, std::int64_t appended, std::int64_t line_count_before,
                              std::int64_t line_count_after) {
  const std::int64_t cut = std::max<std::int64_t>(0, line_count_before + appended - line_count_after);
  return std::max<std::int64_t>(0, first_visible - cut);
}

void open_log_window(win::Hwnd owner) {
  auto stream = core::LocalLogStream::open_default();
  if (!stream) {
    message("The local Ostrel Agent log is not available yet.", win::kMbIconWarning);
    return;
  }
  platform::monitors::Rect area;
  int x = win::kCwUseDefault;
  int y = win::kCwUseDefault;
  int width = kLogWidth;
  int height = kLogHeight;
  if (win::system_parameters_info(win::kSpiGetWorkArea, 0, &area, 0)) {
    const std::int64_t w = std::max<std::int64_t>(static_cast<std::int64_t>(area.right) - area.left, 1);
    const std::int64_t h = std::max<std::int64_t>(static_cast<std::int64_t>(area.bottom) - area.top, 1);
    width = static_cast<int>(std::min<std::int64_t>(w, kLogWidth));
    height = static_cast<int>(std::min<std::int64_t>(h, kLogHeight));
    x = static_cast<int>(area.left + (w - width) / 2);
    y = static_cast<int>(area.top + (h - height) / 2);
  }
  const win::Hwnd window = win::create_window_ex(
      0, kLogWindowClass, u"Ostrel Agent — Local Log", win::kWsOverlappedWindow | win::kWsClipChildren | win::kWsVisible,
      x, y, width, height, owner, 0, win::get_module_handle(nullptr), nullptr);
  if (window == win::kNoWindow) {
    message("Could not open the local log window.", win::kMbIconError);
    return;
  }
  const std::u16string header = platform::utf16::from_utf8_lossy(kLogHeaderAtCreation);
  // The path as the system names it (a drive path), the host's where it has none.
  const std::u16string path =
      platform::utf16::from_utf8_lossy(platform::drives::drive_path_of(stream->path()).value_or(stream->path().string()));
  control(window, u"STATIC", header, 0, 18, 14, 360, 22, ids::kLogHeader);
  control(window, u"BUTTON", u"Pause", 0, 750, 12, 110, 30, ids::kLogPause);
  control(window, u"EDIT", path, win::kEsReadOnly | win::kEsAutoHScroll, 18, 42, 845, 24, ids::kLogPath);
  control(window, u"EDIT", u"Opening log stream…",
          win::kEsReadOnly | win::kEsMultiline | win::kWsVScroll | win::kEsAutoVScroll, 18, 78, 845, 465,
          ids::kLogText);
  set_font(window, ids::kLogHeader, caption_font());
  set_font(window, ids::kLogPause, ui_font());
  {
    LogRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.windows.insert_or_assign(window, LogWindowState{std::move(stream).value()});
  }
  send_decorative_surfaces_to_back(window);
  render_log_snapshot(window, true, 0);
  win::set_timer(window, kLogTimerId, kLogTimerMs);
  resize_log_controls(window);
}

win::LResult log_window_proc(win::Hwnd window, std::uint32_t message_id, win::WParam wparam, win::LParam lparam) {
  switch (message_id) {
    case win::kWmDestroy:
      win::kill_timer(window, kLogTimerId);
      forget_layout(window);
      forget_edit_frames(window);
      forget(window);
      return 0;
    case win::kWmSize:
      resize_log_controls(window);
      return 0;
    case win::kWmEraseBkgnd:
      paint_background(window, static_cast<win::Hdc>(wparam), false);
      return 1;
    case win::kWmSysColorChange:
    case win::kWmSettingChange:
      refresh_appearance(window);
      return 0;
    case win::kWmDrawItem:
      return draw_item(reinterpret_cast<const win::DrawItemStruct*>(lparam));
    case win::kWmCommand: {
      const int id = static_cast<int>(wparam & 0xFFFF);
      const auto code = static_cast<std::uint16_t>((wparam >> 16) & 0xFFFF);
      if (code == win::kEnSetFocus || code == win::kEnKillFocus) {
        if (auto frame = edit_frame(window, id)) win::invalidate_rect(*frame, nullptr, true);
        return 0;
      }
      if (id == ids::kLogPause) pause_or_resume(window);
      return 0;
    }
    case win::kWmTimer:
      if (wparam == kLogTimerId) {
        poll(window);
        return 0;
      }
      return win::def_window_proc(window, message_id, wparam, lparam);
    case win::kWmCtlColorEdit:
      return color_edit(static_cast<win::Hdc>(wparam), static_cast<win::Hwnd>(lparam));
    case win::kWmCtlColorStatic: {
      const auto control = static_cast<win::Hwnd>(lparam);
      return color_static(static_cast<win::Hdc>(wparam), control, window,
                          edit_frame(window, win::get_dlg_ctrl_id(control)).has_value());
    }
    default:
      return win::def_window_proc(window, message_id, wparam, lparam);
  }
}

std::vector<win::Hwnd> open_log_windows() {
  LogRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<win::Hwnd> windows;
  windows.reserve(r.windows.size());
  for (const auto& [window, state] : r.windows) windows.push_back(window);
  return windows;
}

}  // namespace ostrel::admin_ui
