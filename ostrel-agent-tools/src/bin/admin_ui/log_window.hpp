// The live log window: the tail of the shared event log, followed every
// 750 ms through its own LocalLogStream, with a header that says live,
// paused or failing to read, and a Pause/Resume button. Several may be open;
// each window's state lives in a process-wide registry behind one lock,
// which is never held while a control is changed or a message sent.
// Window thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

inline constexpr const char16_t* kLogWindowClass = u"OstrelAgentLocalLogWindow";
inline constexpr std::uintptr_t kLogTimerId = 1;
inline constexpr std::uint32_t kLogTimerMs = 750;
inline constexpr std::size_t kLogLinesShown = 200;
inline constexpr std::string_view kLogHeaderAtCreation = "LOCAL LOG  ·  LIVE";

// Opens one more log window owned by `owner`, or shows why it cannot.
void open_log_window(platform::window::Hwnd owner);
// The open log windows, copied under the registry's lock.
std::vector<platform::window::Hwnd> open_log_windows();
platform::window::LResult log_window_proc(platform::window::Hwnd window, std::uint32_t message,
                                          platform::window::WParam wparam, platform::window::LParam lparam);

// The header after its first change.
std::string log_header_text(bool paused, bool read_error);
// The last kLogLinesShown lines joined with CR LF.
std::string log_text_of(const std::vector<std::string>& lines);
// Whether the view follows the end: forced, or the last line (or the one
// above it) is in view, counting lines of 18 pixels.
bool log_view_follows(bool force_end, std::int64_t first_visible, std::int64_t line_count_before,
                      std::int64_t client_height);
// The lines to scroll by, from the top where replacing the text leaves the
// view, to keep the lines that were in view from `first_visible` once
// `appended` lines came and the oldest were cut to `line_count_after`.
std::int64_t log_scroll_lines(std::int64_t first_visible, std::int64_t appended, std::int64_t line_count_before,
                              std::int64_t line_count_after);

}  // namespace ostrel::admin_ui
