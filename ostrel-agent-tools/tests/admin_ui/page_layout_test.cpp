// The main window's pages as a person sees them, at the design size with the
// default font and at 150 %: no two visible controls overlap (a surface only
// holds what is drawn on it), every button's longest text fits the box its
// text is drawn in, and every fixed text and the longest texts of the boxes
// that show states fit, wrapped where the control wraps. Text is measured
// in the program's fonts with the windowing layer's own metrics.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin_ui/control_ids.hpp"
#include "admin_ui/main_controls.hpp"
#include "admin_ui/main_window.hpp"
#include "admin_ui/theme.hpp"
#include "console_session.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::admin_ui {
namespace {

namespace gdi = platform::gdi;
namespace utf16 = platform::utf16;

// A font of the program, by its handle: face, height and weight, so that it
// can be made again at another scale.
struct FontSpec {
  const char16_t* face;
  int height;
  int weight;
};

std::map<gdi::HFont, FontSpec> program_fonts() {
  return {{ui_font(), {u"Segoe UI", -15, gdi::kFwNormal}},
          {caption_font(), {u"Segoe UI", -13, gdi::kFwNormal}},
          {heading_font(), {u"Segoe UI", -28, gdi::kFwSemiBold}},
          {metric_font(), {u"Segoe UI", -18, gdi::kFwSemiBold}},
          {mono_font(), {u"Consolas", -13, gdi::kFwNormal}}};
}

// Measures text in one font at one scale.
class Measure {
 public:
  Measure(const FontSpec& spec, double scale) : dc_(gdi::create_compatible_dc(gdi::kNullDc)) {
    font_ = gdi::create_font(static_cast<int>(spec.height * scale - 0.5), 0, 0, 0, spec.weight, 0, 0, 0,
                             gdi::kDefaultCharset, gdi::kOutDefaultPrecis, gdi::kClipDefaultPrecis,
                             gdi::kClearTypeQuality, gdi::kDefaultPitch | gdi::kFfDontCare, spec.face);
    previous_ = gdi::select_object(dc_, font_);
  }
  ~Measure() {
    gdi::select_object(dc_, previous_);
    gdi::delete_object(font_);
    gdi::delete_dc(dc_);
  }
  gdi::Size extent(std::u16string_view text) const {
    gdi::Size size;
    EXPECT_TRUE(gdi::get_text_extent_point_32(dc_, text.data(), static_cast<int>(text.size()), &size));
    EXPECT_TRUE(text.empty() || size.cx > 0) << utf16::to_utf8_lossy(text);
    return size;
  }
  int line_height() const { return extent(u"Ag").cy; }
  // Lines of `width` the text takes, broken between words as the controls
  // break it; 0 when a single word is wider than the line.
  int wrapped_lines(std::u16string_view text, int width) const {
    int lines = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find(u'\n', start);
      if (end == std::u16string_view::npos) end = text.size();
      std::u16string_view paragraph = text.substr(start, end - start);
      std::u16string line;
      int count = 1;
      std::size_t at = 0;
      while (at < paragraph.size()) {
        std::size_t blank = paragraph.find(u' ', at);
        if (blank == std::u16string_view::npos) blank = paragraph.size();
        const std::u16string_view word = paragraph.substr(at, blank - at);
        if (extent(word).cx > width) return 0;
        std::u16string longer = line.empty() ? std::u16string(word) : line + u" " + std::u16string(word);
        if (extent(longer).cx > width) {
          ++count;
          longer = word;
        }
        line = std::move(longer);
        at = blank + 1;
      }
      lines += count;
      start = end + 1;
    }
    return lines;
  }

 private:
  gdi::Hdc dc_;
  gdi::HFont font_;
  gdi::HGdiObj previous_;
};

struct Box {
  int left, top, right, bottom;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  Box scaled(double s) const {
    return {static_cast<int>(left * s), static_cast<int>(top * s), static_cast<int>(right * s),
            static_cast<int>(bottom * s)};
  }
};

std::string name_of(win::Hwnd control) {
  std::ostringstream out;
  out << "control " << win::get_dlg_ctrl_id(control) << " \"" << utf16::to_utf8_lossy(window_units(control)) << "\"";
  return out.str();
}

std::u16string class_of(win::Hwnd control) {
  char16_t buffer[32] = {};
  const int n = win::get_class_name(control, buffer, 32);
  std::u16string name(buffer, static_cast<std::size_t>(std::max(n, 0)));
  for (char16_t& c : name) c = c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
  return name;
}

class PageLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = testing::signed_in_session(1, xvfb_->display());
    testing::use_console_session(session_);
    testing::place_this_process(testing::console_user_identity(session_));

    win::WindowClass window_class;
    window_class.proc = win::def_window_proc;
    window_class.instance = win::get_module_handle(nullptr);
    window_class.class_name = u"OstrelAgentLayoutProbe";
    static const bool registered = win::register_class_ex(window_class) != 0;
    ASSERT_TRUE(registered);
    window_ = win::create_window_ex(0, window_class.class_name, u"Layout",
                                    win::kWsOverlappedWindow | win::kWsClipChildren | win::kWsVisible, 0, 0, 1080,
                                    780, win::kNoWindow, 0, window_class.instance, nullptr);
    ASSERT_NE(window_, win::kNoWindow);
    UiState state;
    state.origin = "https://gateway.example.test:8443";
    state.device_id = "3f0d8c52-6c8e-4f0a-9d1e-6a1b2c3d4e5f";
    state.admin_signing_key_id = "ed25519-AbCdEfGhIjKlMnOp";
    state.admin_key_fingerprint = std::string(64, 'D');
    create_controls(window_, state);
  }
  void TearDown() override {
    if (window_ != win::kNoWindow) win::destroy_window(window_);
  }

  // A control's rectangle in the window's client coordinates.
  Box box(win::Hwnd control) const {
    win::Rect r{};
    win::get_window_rect(control, &r);
    win::Point corner{r.left, r.top};
    win::screen_to_client(window_, &corner);
    return {corner.x, corner.y, corner.x + (r.right - r.left), corner.y + (r.bottom - r.top)};
  }
  std::vector<win::Hwnd> visible_controls() const {
    std::vector<win::Hwnd> out;
    for (const LaidOutControl& c : laid_out_controls(window_)) {
      if (win::is_window_visible(c.control)) out.push_back(c.control);
    }
    return out;
  }
  // Surfaces that other controls are drawn on: edit frames and cards.
  static bool is_surface(win::Hwnd control) {
    const int id = win::get_dlg_ctrl_id(control);
    return id >= ids::kFrameOffset || (id >= ids::kSurfaceService && id <= ids::kSurfaceIdentity);
  }

  // Whether `text` fits `control` (its current font and place) at `scale`:
  // a button's text on one line in its text box, an edit's in its
  // formatting rectangle (wrapped when multi-line), a static's wrapped.
  ::testing::AssertionResult fits(win::Hwnd control, std::u16string_view text, double scale) const {
    const auto fonts = program_fonts();
    const auto font = static_cast<gdi::HFont>(win::send_message(control, win::kWmGetFont, 0, 0));
    const auto spec = fonts.find(font);
    if (spec == fonts.end()) return ::testing::AssertionFailure() << name_of(control) << ": not a program font";
    const Measure measure(spec->second, scale);
    const std::u16string kind = class_of(control);
    const Box outer = box(control);
    Box area{0, 0, outer.width(), outer.height()};
    bool wraps = true;
    if (kind == u"BUTTON") {
      const win::Rect r = button_text_box({0, 0, outer.width(), outer.height()}, win::get_dlg_ctrl_id(control));
      area = {r.left, r.top, r.right, r.bottom};
      wraps = false;
    } else if (kind == u"EDIT") {
      win::Rect r{};
      win::send_message(control, win::kEmGetRect, 0, reinterpret_cast<win::LParam>(&r));
      area = {r.left, r.top, r.right, r.bottom};
      wraps = (win::get_window_long_ptr(control, win::kGwlStyle) & win::kEsMultiline) != 0;
    }
    area = area.scaled(scale);
    const gdi::Size one_line = measure.extent(text);
    int lines = wraps ? measure.wrapped_lines(text, area.width()) : (one_line.cx <= area.width() ? 1 : 0);
    if (kind == u"EDIT" && wraps && scale == 1.0 && lines > 0) {
      // As the edit itself wraps it.
      const std::u16string before = window_units(control);
      const std::u16string units(text);
      win::set_window_text(control, units.c_str());
      lines = std::max(lines, static_cast<int>(win::send_message(control, win::kEmGetLineCount, 0, 0)));
      win::set_window_text(control, before.c_str());
    }
    if (lines == 0 || lines * measure.line_height() > area.height()) {
      return ::testing::AssertionFailure() << name_of(control) << " at " << scale * 100 << " %: \""
                                           << utf16::to_utf8_lossy(text) << "\" is " << one_line.cx << " wide, "
                                           << lines << " line(s) of " << measure.line_height() << " in "
                                           << area.width() << " x " << area.height();
    }
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<testing::XvfbServer> xvfb_;
  testing::ScopedHostRoot host_;
  platform::sessions::Session session_;
  win::Hwnd window_ = win::kNoWindow;
};

TEST_F(PageLayout, NoTwoVisibleControlsOfAnyPageOverlap) {
  for (std::uint32_t page = 0; page < kPageCount; ++page) {
    SCOPED_TRACE("page " + std::to_string(page));
    show_page(window_, page);
    const std::vector<win::Hwnd> shown = visible_controls();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      for (std::size_t k = i + 1; k < shown.size(); ++k) {
        const Box a = box(shown[i]);
        const Box b = box(shown[k]);
        const bool overlap = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        if (!overlap) continue;
        auto holds = [](const Box& outer, const Box& inner) {
          return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
                 inner.bottom <= outer.bottom;
        };
        if ((is_surface(shown[i]) && holds(a, b)) || (is_surface(shown[k]) && holds(b, a))) continue;
        ADD_FAILURE() << name_of(shown[i]) << " [" << a.left << "," << a.top << "," << a.right << "," << a.bottom
                      << "] overlaps " << name_of(shown[k]) << " [" << b.left << "," << b.top << "," << b.right
                      << "," << b.bottom << "]";
      }
    }
  }
}

TEST_F(PageLayout, EveryTextFitsAtTheDefaultFontAndAt150Percent) {
  const std::string key_line = "ed25519-AbCdEfGhIjKlMnOp  \u00b7  SHA-256 " + std::string(64, 'D');
  // The longest texts the state boxes and buttons take besides their first.
  const std::map<int, std::vector<std::string>> later = {
      {ids::kDiagnosticsSwitch, {"Disable detailed media diagnostics"}},
      {ids::kTraySwitch, {"Local tray icon: Unavailable"}},
      {ids::kAppearance, {"Appearance: Light", "Appearance: Dark"}},
      {ids::kDefenderProtection, {"Antivirus: Unknown  \u00b7  Real-time: Unknown  \u00b7  Passive: Unknown"}},
      {ids::kDefenderTamper, {"Tamper protection: Unknown"}},
      {ids::kDefenderExclusions,
       {"Exclusion list visibility is incomplete; observed matches are shown below. (visible list truncated)",
        "Defender status could not be read; details are unknown.",
        "Defender query timed out; Defender details are unknown."}},
      {ids::kPathServiceHost, {"No matching path observed", "Broad configured path"}},
      {ids::kPathProvisioner, {"No matching path observed"}},
      {ids::kPathAdmin, {"No matching path observed"}},
      {ids::kOwnerServiceHost, {"Not installer-managed", "Ownership unknown"}},
      {ids::kOwnerProvisioner, {"Not installer-managed"}},
      {ids::kOwnerAdmin, {"Not installer-managed"}},
      {ids::kTrayStatus, {"Service tray status unavailable.\nThe local preference is saved separately.",
                          "Control policy: Use local setting\nEffective tray icon: Off"}},
      {ids::kOverviewKey, {key_line}},
      {ids::kTrustedKey, {key_line}},
  };
  for (std::uint32_t page = 0; page < kPageCount; ++page) {
    show_page(window_, page);
    for (const win::Hwnd control : visible_controls()) {
      if (is_surface(control) || win::get_dlg_ctrl_id(control) == ids::kLogo) continue;
      std::vector<std::u16string> texts{window_units(control)};
      if (auto more = later.find(win::get_dlg_ctrl_id(control)); more != later.end()) {
        for (const std::string& t : more->second) texts.push_back(utf16::from_utf8_lossy(t));
      }
      for (const std::u16string& text : texts) {
        if (text.empty()) continue;
        for (double scale : {1.0, 1.5}) EXPECT_TRUE(fits(control, text, scale)) << "page " << page;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::admin_ui
