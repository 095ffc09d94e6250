// The main window's controls: the catalogue of the sidebar and the four
// pages (class, id, text at creation, design rectangle, font) and the
// registries their creation fills: each window's controls with their design
// rectangles (for resizing), the frame surface drawn behind each edit, and
// each main window's four page lists. Window thread only, but for the
// registries, which have a lock each (never two held at once).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin_ui/agent_status.hpp"
#include "admin_ui/window_text.hpp"
#include "ostrel/platform/window.hpp"

namespace ostrel::admin_ui {

namespace win = platform::window;

namespace layout {
// A control's design rectangle as it was created.
struct Bounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};
}  // namespace layout

inline constexpr int kPageCount = 4;
using PageLists = std::array<std::vector<win::Hwnd>, kPageCount>;

// The registries.
struct LaidOutControl {
  win::Hwnd control = win::kNoWindow;
  layout::Bounds bounds;
};
std::vector<LaidOutControl> laid_out_controls(win::Hwnd window);
void forget_layout(win::Hwnd window);
std::optional<win::Hwnd> edit_frame(win::Hwnd window, int edit_id);
std::vector<win::Hwnd> edit_frames(win::Hwnd window);
void forget_edit_frames(win::Hwnd window);
PageLists page_lists(win::Hwnd window);
void forget_pages(win::Hwnd window);

// One child control (an edit inside its frame surface); registered in the
// layout registry and given its font. Nothing when it cannot be created.
std::optional<win::Hwnd> control(win::Hwnd parent, const char16_t* class_name, std::u16string_view text,
                                 std::uint32_t style, int x, int y, int width, int height, int id);

// Every control of the window in tab order, the page lists, the surfaces
// sent back, page 0 shown, laid out, the tray controls and timer 2 set.
void create_controls(win::Hwnd window, const UiState& state);
// Shows a (new) UiState in the controls that name it.
void update_state_controls(win::Hwnd window, const UiState& state);
void send_decorative_surfaces_to_back(win::Hwnd window);

// "{signing key id}  ·  SHA-256 {fingerprint}".
std::string key_line(const UiState& state);
// COMPUTERNAME, or "Windows device" when missing or not valid Unicode.
std::string device_name_text();
// "ID " and at most the first 18 characters of the device id.
std::string device_id_text(std::string_view device_id);


}  // namespace ostrel::admin_ui
