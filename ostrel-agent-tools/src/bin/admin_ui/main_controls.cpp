#include "admin_ui/main_controls.hpp"

#include <map>
#include <mutex>

#include "admin_ui/control_ids.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/theme.hpp"
#include "admin_ui/window_text.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"
#include "update/agent_version.hpp"

namespace ostrel::admin_ui {

namespace utf16 = platform::utf16;
namespace gdi = platform::gdi;

namespace {

constexpr int kContentLeft = 246;

struct Registries {
  std::mutex layout_mutex;
  std::map<win::Hwnd, std::vector<LaidOutControl>> layout;
  std::mutex frame_mutex;
  std::map<std::pair<win::Hwnd, int>, win::Hwnd> frames;
  std::mutex page_mutex;
  std::map<win::Hwnd, PageLists> pages;
};

Registries& registries() {
  static Registries r;
  return r;
}

void set_font(win::Hwnd control, gdi::HFont font) {
  win::send_message(control, win::kWmSetFont, static_cast<win::WParam>(font), 1);
}

bool is_mono_edit(int id) {
  return id == ids::kTypedFingerprint || id == ids::kTrustedKey || id == ids::kOverviewKey ||
         id == ids::kLogPath || id == ids::kLogText;
}

// Builds the catalogue into one window: each control joins the page being
// built (none for the sidebar).
class Builder {
 public:
  explicit Builder(win::Hwnd window) : window_(window) {}

  void page(int index) { page_ = index; }

  std::optional<win::Hwnd> add(const char16_t* class_name, std::u16string_view text, std::uint32_t style, int x,
                               int y, int width, int height, int id = ids::kNone) {
    auto made = control(window_, class_name, text, style, x, y, width, height, id);
    if (made && page_ >= 0) {
      if (std::u16string_view(class_name) == u"EDIT") {
        if (auto frame = edit_frame(window_, id)) pages_[page_].push_back(*frame);
      }
      pages_[page_].push_back(*made);
    }
    return made;
  }
  void text(std::u16string_view text, int x, int y, int width, int height, int id = ids::kNone) {
    add(u"STATIC", text, 0, x, y, width, height, id);
  }
  void title(std::u16string_view text) {
    if (auto made = add(u"STATIC", text, 0, 264, 26, 650, 34)) set_font(*made, heading_font());
  }
  void edit(std::u16string_view text, std::uint32_t style, int x, int y, int width, int height, int id) {
    add(u"EDIT", text, style, x, y, width, height, id);
  }
  void button(std::u16string_view text, int x, int y, int width, int height, int id) {
    add(u"BUTTON", text, 0, x, y, width, height, id);
  }
  void card(std::u16string_view label, std::u16string_view value, int value_id, int surface_id, int x, int y,
            int width) {
    add(u"STATIC", u"", win::kSsOwnerDraw, x, y, width, 96, surface_id);
    add(u"STATIC", label, 0, x + 14, y + 12, width - 28, 20);
    if (auto made = add(u"STATIC", value, 0, x + 14, y + 38, width - 28, 38, value_id)) set_font(*made, metric_font());
  }

  const PageLists& pages() const { return pages_; }

 private:
  win::Hwnd window_;
  int page_ = -1;
  PageLists pages_;
};

std::u16string u(std::string_view text) { return utf16::from_utf8_lossy(text); }

}  // namespace

std::vector<LaidOutControl> laid_out_controls(win::Hwnd window) {
  std::lock_guard lock(registries().layout_mutex);
  auto found = registries().layout.find(window);
  return found == registries().layout.end() ? std::vector<LaidOutControl>{} : found->second;
}

void forget_layout(win::Hwnd window) {
  std::lock_guard lock(registries().layout_mutex);
  registries().layout.erase(window);
}

std::optional<win::Hwnd> edit_frame(win::Hwnd window, int edit_id) {
  std::lock_guard lock(registries().frame_mutex);
  auto found = registries().frames.find({window, edit_id});
  if (found == registries().frames.end()) return std::nullopt;
  return found->second;
}

std::vector<win::Hwnd> edit_frames(win::Hwnd window) {
  std::lock_guard lock(registries().frame_mutex);
  std::vector<win::Hwnd> frames;
  for (const auto& [key, frame] : registries().frames) {
    if (key.first == window) frames.push_back(frame);
  }
  return frames;
}

void forget_edit_frames(win::Hwnd window) {
  std::lock_guard lock(registries().frame_mutex);
  std::erase_if(registries().frames, [&](const auto& entry) { return entry.first.first == window; });
}

PageLists page_lists(win::Hwnd window) {
  std::lock_guard lock(registries().page_mutex);
  auto found = registries().pages.find(window);
  return found == registries().pages.end() ? PageLists{} : found->second;
}

void forget_pages(win::Hwnd window) {
  std::lock_guard lock(registries().page_mutex);
  registries().pages.erase(window);
}

std::optional<win::Hwnd> control(win::Hwnd parent, const char16_t* class_name, std::u16string_view text,
                                 std::uint32_t style, int x, int y, int width, int height, int id) {
  const std::u16string_view kind(class_name);
  const bool is_edit = kind == u"EDIT";
  const bool is_button = kind == u"BUTTON";
  if (is_edit) {
    auto frame = control(parent, u"STATIC", u"", win::kSsOwnerDraw, x, y, width, height, id + ids::kFrameOffset);
    if (frame) {
      std::lock_guard lock(registries().frame_mutex);
      registries().frames[{parent, id}] = *frame;
    }
    x += 10;
    y += 4;
    width -= 20;
    height -= 8;
    // The frame draws the border.
    style &= win::kWsBorder - 1;
  }
  std::uint32_t full = win::kWsChild | win::kWsVisible | win::kWsClipSiblings;
  if (is_edit || is_button) full |= win::kWsTabStop;
  if (is_button) full |= win::kBsOwnerDraw;
  full |= style;
  const std::u16string caption(text);
  const win::Hwnd made =
      win::create_window_ex(0, class_name, caption.c_str(), full, x, y, width, height, parent,
                            static_cast<std::uintptr_t>(static_cast<std::intptr_t>(id)), win::get_module_handle(nullptr),
                            nullptr);
  if (made == win::kNoWindow) return std::nullopt;
  {
    std::lock_guard lock(registries().layout_mutex);
    registries().layout[parent].push_back({made, {x, y, width, height}});
  }
  set_font(made, ui_font());
  if (is_edit && is_mono_edit(id)) set_font(made, mono_font());
  if (kind == u"STATIC" &&
      (y == 62 || text_is_caption(utf16::to_utf8_lossy(text)) || (x < kContentLeft && id != ids::kLogo))) {
    set_font(made, caption_font());
  }
  return made;
}

std::string key_line(const UiState& state) {
  return state.admin_signing_key_id + "  ·  SHA-256 " + state.admin_key_fingerprint;
}

std::string device_name_text() {
  auto name = platform::get_env("COMPUTERNAME");
  if (!name || !platform::is_valid_utf8(*name)) return "Windows device";
  return *name;
}

std::string device_id_text(std::string_view device_id) {
  // The id is valid UTF-8 (decoded from the registry); a character begins
  // at every byte that is no continuation byte.
  std::size_t end = 0;
  for (int characters = 0; end < device_id.size() && characters < 18; ++characters) {
    ++end;
    while (end < device_id.size() && (static_cast<unsigned char>(device_id[end]) & 0xC0) == 0x80) ++end;
  }
  return "ID " + std::string(device_id.substr(0, end));
}

void create_controls(win::Hwnd window, const UiState& state) {
  const std::u16string origin = u(state.origin);
  const std::u16string keys = u(key_line(state));
  Builder b(window);

  // Sidebar.
  if (auto logo = b.add(u"STATIC", u"", win::kSsIcon, 24, 27, 32, 32, ids::kLogo)) {
    const auto icon = win::load_image(win::get_module_handle(nullptr), win::make_int_resource(1), win::kImageIcon, 32,
                                      32, win::kLrShared);
    win::send_message(*logo, win::kStmSetIcon, static_cast<win::WParam>(icon), 0);
  }
  if (auto brand = b.add(u"STATIC", u"OSTREL", 0, 68, 24, 158, 36)) set_font(*brand, heading_font());
  b.text(u"Local configuration", 24, 70, 202, 20);
  b.button(u"Overview", 16, 120, 214, 44, ids::kPageOverview);
  b.button(u"Connection", 16, 172, 214, 44, ids::kPageConnection);
  b.button(u"Admin identity", 16, 224, 214, 44, ids::kPageIdentity);
  b.button(u"Diagnostics", 16, 276, 214, 44, ids::kPageDiagnostics);
  b.text(u"THIS DEVICE", 24, 364, 202, 18);
  b.text(u(device_name_text()), 24, 390, 202, 24);
  b.text(u(device_id_text(state.device_id)), 24, 420, 202, 22);
  b.button(u"Appearance: System", 16, 630, 214, 38, ids::kAppearance);
  b.text(u("Ostrel Agent  " + std::string(core::kAgentVersion)), 24, 680, 202, 18, ids::kVersionLine);

  b.page(0);
  b.title(u"Overview");
  b.text(u"Service health and the identity this device trusts.", 264, 62, 690, 24);
  if (auto banner = b.add(u"STATIC", u"Checking connection…", win::kSsOwnerDraw, 264, 104, 740, 66, ids::kBanner)) {
    set_font(*banner, metric_font());
  }
  b.card(u"LOCAL SERVICE", u"Checking…", ids::kCardService, ids::kSurfaceService, 264, 194, 354);
  b.card(u"CONTROL HEARTBEAT", u"Checking…", ids::kCardHeartbeat, ids::kSurfaceHeartbeat, 638, 194, 366);
  b.card(u"INTERACTIVE CONSOLE", u"Checking…", ids::kCardConsole, ids::kSurfaceConsole, 264, 304, 354);
  b.card(u"PINNED ADMIN IDENTITY", u(state.admin_signing_key_id), ids::kCardIdentity, ids::kSurfaceIdentity, 638,
         304, 366);
  b.text(u"AGENT GATEWAY", 264, 420, 200, 22);
  b.edit(origin, win::kEsReadOnly, 264, 446, 740, 30, ids::kOverviewOrigin);
  b.text(u"PINNED ADMIN SIGNING KEY", 264, 496, 320, 22);
  b.edit(keys, win::kEsReadOnly | win::kEsMultiline, 264, 522, 740, 46, ids::kOverviewKey);
  b.text(u"NOTIFICATION AREA", 264, 574, 280, 22);
  b.button(u"Local tray icon: Off", 264, 606, 280, 38, ids::kTraySwitch);
  b.text(u"Checking tray policy…", 560, 606, 444, 48, ids::kTrayStatus);
  b.text(u"A Control setting takes priority. Right-click the tray icon to open Local Configuration.", 264, 658, 740,
         38);

  b.page(1);
  b.title(u"Connection");
  b.text(u"Review available Gateways or temporarily choose a connection for this device.", 264, 62, 730, 34);
  b.text(u"AGENT GATEWAY URL", 264, 125, 280, 22);
  b.edit(origin, win::kEsAutoHScroll, 264, 153, 740, 32, ids::kGatewayUrl);
  b.text(u"Check-only priority", 264, 205, 190, 22);
  b.edit(u"100", win::kEsAutoHScroll, 264, 232, 110, 32, ids::kPriority);
  b.text(u"Used only for this check. Managed priorities come from your Admin policy.", 390, 229, 614, 44);
  b.button(u"Check Gateways", 264, 282, 224, 38, ids::kCheckGateways);
  b.button(u"Use for 24 hours", 500, 282, 258, 38, ids::kUseFor24Hours);
  b.button(u"Clear local override", 770, 282, 234, 38, ids::kClearOverride);
  b.edit(u"No candidate check has run yet.", win::kEsReadOnly | win::kEsMultiline | win::kWsVScroll | win::kEsAutoVScroll,
         264, 335, 740, 180, ids::kCheckResult);
  b.text(u"Managed policy refreshes automatically. A local override lasts 24 hours and applies after a service "
         u"restart. Only verified Gateways can be used.",
         264, 522, 740, 48);
  b.button(u"Review Admin identity", 264, 574, 250, 38, ids::kReviewIdentity);

  b.page(2);
  b.title(u"Admin Identity");
  b.text(u"Review the pinned signing key and explicitly confirm any trust change.", 264, 62, 720, 24);
  b.text(u"CURRENTLY TRUSTED KEY", 264, 125, 300, 22);
  b.edit(keys, win::kEsReadOnly | win::kEsMultiline, 264, 153, 740, 50, ids::kTrustedKey);
  b.text(u"SIGNING KEY FINGERPRINT CONFIRMATION", 264, 215, 360, 22);
  b.edit(u"", win::kEsAutoHScroll, 264, 243, 740, 32, ids::kTypedFingerprint);
  b.text(u"Compare the full fingerprint with a trusted, independent source. Confirm it below before changing the "
         u"Gateway or Admin identity.",
         264, 295, 720, 48);
  b.button(u"Verify and apply identity", 264, 372, 285, 38, ids::kApplyIdentity);
  b.text(u"", 264, 425, 720, 40, ids::kIdentityStatus);

  // Two columns, the service on the left and Defender on the right, then
  // the log across both; laid out so that nothing overlaps and every text
  // fits, the longest state texts included.
  b.page(3);
  b.title(u"Diagnostics");
  b.text(u"Check local service state and inspect the live agent log.", 264, 62, 690, 24);
  const struct {
    const char16_t* caption;
    int y;
    int id;
  } rows[] = {{u"LOCAL SERVICE", 112, ids::kRowService},
              {u"INTERACTIVE CONSOLE", 166, ids::kRowConsole},
              {u"DEVICE CREDENTIALS", 220, ids::kRowCredentials},
              {u"CONTROL HEARTBEAT", 274, ids::kRowConnection},
              {u"AGENT GATEWAY", 328, ids::kRowGateway}};
  for (const auto& row : rows) {
    b.text(row.caption, 264, row.y, 330, 18);
    b.edit(u"Checking…", win::kEsReadOnly, 264, row.y + 18, 330, 28, row.id);
  }
  b.button(u"Refresh status", 264, 388, 160, 36, ids::kRefresh);
  b.button(u"Enable detailed media diagnostics", 264, 432, 330, 36, ids::kDiagnosticsSwitch);
  b.button(u"Restart Agent service", 264, 476, 230, 36, ids::kRestartService);
  b.text(u"Changing diagnostics restarts the service automatically.", 264, 520, 330, 42, ids::kServiceActionStatus);
  b.text(u"LOCAL LOG", 264, 572, 220, 22);
  b.text(u"Open a separate live view of the local service log. New entries appear automatically.", 264, 596, 740,
         24);
  b.button(u"Open local log", 264, 624, 180, 36, ids::kOpenLog);
  b.button(u"Export log bundle", 456, 624, 210, 36, ids::kExportBundle);
  b.text(u"Exports service, installer, and Windows event diagnostics to a ZIP archive.", 264, 664, 740, 36,
         ids::kExportStatus);
  b.text(u"MICROSOFT DEFENDER", 620, 112, 360, 22);
  b.text(u"Live read-only configuration visibility", 620, 136, 360, 20);
  b.edit(u"Protection state: Checking…", win::kEsReadOnly | win::kEsMultiline, 620, 160, 384, 46,
         ids::kDefenderProtection);
  b.edit(u"Tamper protection: Checking…", win::kEsReadOnly, 620, 210, 384, 28, ids::kDefenderTamper);
  b.edit(u"Checking Defender preferences…", win::kEsReadOnly | win::kEsMultiline, 620, 242, 384, 64,
         ids::kDefenderExclusions);
  b.text(u"INSTALLED EXECUTABLES", 620, 316, 360, 18);
  const struct {
    const char16_t* name;
    int y;
    int path_id;
    int owner_id;
  } executables[] = {{u"Service host", 338, ids::kPathServiceHost, ids::kOwnerServiceHost},
                     {u"Provisioner", 394, ids::kPathProvisioner, ids::kOwnerProvisioner},
                     {u"Admin GUI", 450, ids::kPathAdmin, ids::kOwnerAdmin}};
  for (const auto& row : executables) {
    b.text(row.name, 620, row.y + 4, 146, 18);
    b.edit(u"Unknown", win::kEsReadOnly, 770, row.y, 234, 26, row.path_id);
    b.text(u"Installer ownership", 620, row.y + 32, 146, 18);
    b.edit(u"Unknown", win::kEsReadOnly, 770, row.y + 28, 234, 26, row.owner_id);
  }
  b.edit(u"Configured paths only. Unknown means Windows did not expose the value.",
         win::kEsReadOnly | win::kEsMultiline, 620, 510, 384, 52, ids::kDefenderNote);

  {
    std::lock_guard lock(registries().page_mutex);
    registries().pages[window] = b.pages();
  }
  send_decorative_surfaces_to_back(window);
  show_page(window, 0);
  resize_main_controls(window);
  update_tray_controls(window);
  win::set_timer(window, kTrayTimerId, kTrayTimerMs);
}

void update_state_controls(win::Hwnd window, const UiState& state) {
  set_control_text(window, ids::kGatewayUrl, state.origin);
  set_control_text(window, ids::kOverviewOrigin, state.origin);
  set_control_text(window, ids::kCardIdentity, state.admin_signing_key_id);
  set_control_text(window, ids::kOverviewKey, key_line(state));
  set_control_text(window, ids::kTrustedKey, key_line(state));
}

void send_decorative_surfaces_to_back(win::Hwnd window) {
  std::vector<win::Hwnd> surfaces = edit_frames(window);
  for (int id = ids::kSurfaceService; id <= ids::kSurfaceIdentity; ++id) {
    if (const win::Hwnd card = win::get_dlg_item(window, id); card != win::kNoWindow) surfaces.push_back(card);
  }
  for (win::Hwnd surface : surfaces) {
    win::set_window_pos(surface, win::kHwndBottom, 0, 0, 0, 0,
                        win::kSwpNoActivate | win::kSwpNoMove | win::kSwpNoSize);
  }
}

}  // namespace ostrel::admin_ui
