// Edits, focus and dialog navigation, owner drawing and the window relations
// of the window facility, driven through XTest on Xvfb; pictures are
// compared by colour regions and with each other, never with glyphs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "support/window_fixture.hpp"

// Last: key symbols.
#include <X11/keysym.h>

namespace ostrel::platform::window {
namespace {

using testing::make_control;
using testing::make_window;
using testing::rgb_of;
using testing::UiThread;
using testing::WindowTest;

std::u16string text_of(Hwnd w) {
  char16_t buffer[4096];
  const int n = get_window_text(w, buffer, 4096);
  return std::u16string(buffer, static_cast<std::size_t>(n));
}

bool has_command(int id, int code) {
  for (const auto& [i, c] : testing::commands()) {
    if (i == id && c == code) return true;
  }
  return false;
}

int count_commands(int id, int code) {
  int n = 0;
  for (const auto& [i, c] : testing::commands()) n += (i == id && c == code) ? 1 : 0;
  return n;
}

using ControlsTest = WindowTest;

TEST_F(ControlsTest, KeysThatArriveWithAClickGoWhereTheClickPutsTheFocus) {
  Hwnd top = 0, first = 0, second = 0;
  UiThread ui([&] {
    top = make_window(u"Click then type", 420, 200);
    first = make_control(top, u"EDIT", u"", kWsBorder | kEsAutoHScroll | kWsTabStop, 10, 10, 300, 24, 101);
    second = make_control(top, u"EDIT", u"", kWsBorder | kEsAutoHScroll | kWsTabStop, 10, 44, 300, 24, 102);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_TRUE(soon([&] { return get_foreground_window() == top; }));
  click(first);
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == first; }));

  // The window's thread is busy while the click and the keys arrive, so it
  // reads them together; the keys belong to the edit the click focuses.
  std::thread busy([&] { ui.run([] { std::this_thread::sleep_for(std::chrono::milliseconds(800)); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  click(second);
  type("xy");
  busy.join();
  ASSERT_TRUE(soon([&] { return text_of(second) == u"xy"; }));
  EXPECT_EQ(text_of(first), u"");
}

TEST_F(ControlsTest, SingleLineEditsTakeTypedTextAndTabMovesOnAndPasswordsShowBullets) {
  Hwnd top = 0, name = 0, other = 0, pin = 0;
  UiThread ui([&] {
    top = make_window(u"Typing", 420, 300);
    name = make_control(top, u"EDIT", u"", kWsBorder | kEsAutoHScroll | kWsTabStop, 10, 10, 300, 24, 101);
    other = make_control(top, u"EDIT", u"", kWsBorder | kEsAutoHScroll | kWsTabStop, 10, 44, 300, 24, 102);
    pin = make_control(top, u"EDIT", u"", kWsBorder | kEsAutoHScroll | kEsPassword | kWsTabStop, 10, 78, 300, 24,
                       103);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_TRUE(soon([&] { return get_foreground_window() == top; }));

  click(name);
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == name; }));
  type("hello world");
  ASSERT_TRUE(soon([&] { return text_of(name) == u"hello world"; })) << "typed through TranslateMessage";
  chord({XK_Control_L, XK_a});
  type("abc");
  chord({XK_BackSpace});
  ASSERT_TRUE(soon([&] { return text_of(name) == u"ab"; })) << "Ctrl+A selects all, typing replaces it";
  chord({XK_Home});
  type("<");
  chord({XK_End});
  chord({XK_Left});
  chord({XK_Delete});
  ASSERT_TRUE(soon([&] { return text_of(name) == u"<a"; })) << "Home, End, Left and Delete";
  EXPECT_TRUE(has_command(101, kEnChange));
  EXPECT_TRUE(has_command(101, kEnSetFocus));

  chord({XK_Tab});
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == other; }));
  EXPECT_TRUE(has_command(101, kEnKillFocus));
  type("x1");
  ASSERT_TRUE(soon([&] { return text_of(other) == u"x1"; }));
  chord({XK_Tab});
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == pin; }));
  type("secret");
  ASSERT_TRUE(soon([&] { return text_of(pin) == u"secret"; })) << "the text stays what was typed";
  chord({XK_Tab});
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == name; })) << "Tab goes round";
  EXPECT_EQ(ui.get<LResult>([&] { return send_message(name, kEmGetSel, 0, 0); }), 2 << 16)
      << "Tab selects the edit's text";

  // What the password edit shows is what a plain edit shows of six bullets.
  Hwnd bullets = 0, plain = 0;
  ui.run([&] {
    bullets = make_control(top, u"EDIT", u"\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF", kWsBorder | kEsAutoHScroll, 10, 120,
                           300, 24, 104);
    plain = make_control(top, u"EDIT", u"secret", kWsBorder | kEsAutoHScroll, 10, 154, 300, 24, 105);
  });
  ASSERT_TRUE(soon([&] {
    const auto shown = picture(pin);
    return !shown.pixels.empty() && shown.pixels == picture(bullets).pixels;
  }));
  EXPECT_NE(picture(pin).pixels, picture(plain).pixels);
}

class InputSinkTest : public WindowTest {
 protected:
  void TearDown() override {
    platform::input::set_process_input_sink(nullptr);
    WindowTest::TearDown();
  }
};

// Each driver run is a new process with its own input sink, which maps a
// keycode for every character it types that no keycode has: the edit reads
// those keys only after the mapping it loaded at an earlier key changed.
TEST_F(InputSinkTest, TextSentRightAfterSelectAllReplacesTheTextThroughNewlyMappedKeycodes) {
  namespace in = platform::input;
  Hwnd top = 0, edit = 0;
  UiThread ui([&] {
    top = make_window(u"Set value", 420, 200);
    edit = make_control(top, u"EDIT", u"old", kWsBorder | kEsAutoHScroll | kWsTabStop, 10, 10, 300, 24, 101);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_TRUE(soon([&] { return get_foreground_window() == top; }));
  click(edit);
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == edit; }));

  auto key = [](std::uint16_t vk, bool up) {
    in::KeyboardInput k;
    k.virtual_key = vk;
    k.flags = up ? in::kKeyEventFKeyUp : 0;
    return in::InputRecord::key(k);
  };
  auto set_value = [&](const std::u16string& text) {
    in::set_process_input_sink(in::xtest_input_sink(display()));
    const std::vector<in::InputRecord> select_all = {key(0x11, false), key('A', false), key('A', true),
                                                     key(0x11, true)};
    ASSERT_EQ(in::send_input(select_all).inserted, select_all.size());
    std::vector<in::InputRecord> typed;
    for (char16_t unit : text) {
      in::KeyboardInput k;
      k.scan_code = unit;
      k.flags = in::kKeyEventFUnicode;
      typed.push_back(in::InputRecord::key(k));
      k.flags |= in::kKeyEventFKeyUp;
      typed.push_back(in::InputRecord::key(k));
    }
    ASSERT_EQ(in::send_input(typed).inserted, typed.size());
    EXPECT_TRUE(soon([&] { return text_of(edit) == text; })) << utf16::to_utf8_lossy(text_of(edit));
  };
  // Every text brings characters no earlier one typed.
  const std::u16string first_texts[] = {u"jolt", u"Vex", u"quiz", u"\u00C0\u00C9\u00CE\u00D5"};
  for (const auto& text : first_texts) {
    set_value(text);
    if (HasFailure()) return;
  }

  // Earlier programs have mapped every keycode that was free: new
  // characters take over keycodes they left, several in one text.
  for (unsigned long cyrillic = 0x1000410; ostrel::testing::map_spare_keycode(display(), cyrillic) != 0;) {
    ASSERT_LT(++cyrillic, 0x1000510ul) << "the free keycodes do not run out";
  }
  const std::u16string later_texts[] = {u"Bfgk", u"\u00D8\u00C7\u00D1\u00DF", u"\u00E4\u00EB\u00EF\u00FC"};
  for (const auto& text : later_texts) {
    set_value(text);
    if (HasFailure()) return;
  }
}

TEST_F(ControlsTest, AReadOnlyMultiLineEditScrollsByWholeLines) {
  std::u16string lines;
  for (int i = 1; i <= 40; ++i) lines += (i > 1 ? u"\r\n" : u"") + (u"line " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
  Hwnd top = 0, log = 0;
  UiThread ui([&] {
    top = make_window(u"Log", 420, 260);
    log = make_control(top, u"EDIT", lines.c_str(),
                       kEsMultiline | kEsReadOnly | kWsVScroll | kEsAutoVScroll | kWsBorder | kWsTabStop, 10, 10,
                       300, 150, 201);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto first_visible = [&] { return ui.get<LResult>([&] { return send_message(log, kEmGetFirstVisibleLine, 0, 0); }); };
  EXPECT_EQ(ui.get<LResult>([&] { return send_message(log, kEmGetLineCount, 0, 0); }), 40);
  EXPECT_EQ(first_visible(), 0);

  // One line of the default font, as a DC measures it.
  const gdi::Hdc dc = gdi::create_compatible_dc(gdi::kNullDc);
  Rect one{0, 0, 100, 0};
  const int line = draw_text(dc, u"Ag", -1, &one, kDtCalcRect | kDtSingleLine);
  gdi::delete_dc(dc);
  ASSERT_GT(line, 8);

  ASSERT_TRUE(soon([&] { return !picture(log).pixels.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = picture(log);
  const Rect r = rect_of(log);
  // The scroll bar's down arrow.
  ASSERT_TRUE(ostrel::testing::xtest_click(display(), r.right - 1 - 8, r.bottom - 1 - 8).ok());
  ASSERT_TRUE(soon([&] { return first_visible() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = picture(log);
  // The text moved up by exactly one line.
  const int text_width = r.right - r.left - 2 - get_system_metrics(kSmCxVScroll);
  const int rows = r.bottom - r.top - 2 - 2 * line;
  ASSERT_GT(rows, line);
  EXPECT_EQ(before.crop(1, 1 + line, text_width, rows).pixels, after.crop(1, 1, text_width, rows).pixels);
  EXPECT_NE(before.crop(1, 1, text_width, rows).pixels, after.crop(1, 1, text_width, rows).pixels);

  // The wheel scrolls three lines a notch; EM_LINESCROLL stops at the last line.
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), (r.left + r.right) / 2, (r.top + r.bottom) / 2, 5, true).ok());
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), (r.left + r.right) / 2, (r.top + r.bottom) / 2, 5, false).ok());
  ASSERT_TRUE(soon([&] { return first_visible() == 4; }));
  ui.run([&] { send_message(log, kEmLineScroll, 0, 100); });
  EXPECT_EQ(first_visible(), 39);

  // Read-only: typing changes nothing; Ctrl+A still selects. (Keys sent
  // before the click has moved the focus would go elsewhere.)
  click(log);
  ASSERT_TRUE(soon([&] { return ui.get<Hwnd>([] { return get_focus(); }) == log; }));
  type("zz");
  chord({XK_Control_L, XK_a});
  ASSERT_TRUE(soon([&] {
    return ui.get<LResult>([&] { return send_message(log, kEmGetSel, 0, 0); }) ==
           static_cast<LResult>(lines.size() << 16);
  }));
  EXPECT_EQ(text_of(log), lines);
}

TEST_F(ControlsTest, OwnerDrawnButtonsDrawNormalFocusedPressedAndDisabled) {
  constexpr gdi::ColorRef kNormal = gdi::rgb(0x20, 0xA0, 0x40);
  constexpr gdi::ColorRef kFocused = gdi::rgb(0x20, 0x40, 0xC0);
  constexpr gdi::ColorRef kPressed = gdi::rgb(0xC0, 0x30, 0x30);
  constexpr gdi::ColorRef kDisabled = gdi::rgb(0x80, 0x80, 0x80);
  const auto draw = [&](Hwnd, std::uint32_t message, WParam, LParam lparam) -> std::optional<LResult> {
    if (message != kWmDrawItem) return std::nullopt;
    const auto* item = reinterpret_cast<const DrawItemStruct*>(lparam);
    if (item->ctl_type != kOdtButton) return 0;
    const gdi::ColorRef colour = (item->item_state & kOdsDisabled) != 0   ? kDisabled
                                 : (item->item_state & kOdsSelected) != 0 ? kPressed
                                 : (item->item_state & kOdsFocus) != 0    ? kFocused
                                                                          : kNormal;
    const gdi::HBrush brush = gdi::create_solid_brush(colour);
    fill_rect(item->dc, &item->rc_item, brush);
    gdi::delete_object(brush);
    return 1;
  };
  Hwnd top = 0, first = 0, second = 0;
  UiThread ui([&] {
    top = make_window(u"Owner drawn", 300, 200, kWsCaption | kWsSysMenu, draw);
    first = make_control(top, u"BUTTON", u"One", kBsOwnerDraw | kWsTabStop, 20, 20, 120, 40, 301);
    second = make_control(top, u"BUTTON", u"Two", kBsOwnerDraw | kWsTabStop, 20, 80, 120, 40, 302);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto shows = [&](Hwnd b, gdi::ColorRef colour) {
    return soon([&] { return ostrel::testing::share_of(picture(b), rgb_of(colour)) > 0.95; });
  };
  EXPECT_TRUE(shows(first, kNormal));
  ui.run([&] { set_focus(first); });
  EXPECT_TRUE(shows(first, kFocused));
  const Rect r = rect_of(second);
  const int x = (r.left + r.right) / 2;
  const int y = (r.top + r.bottom) / 2;
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), x, y, 1, true).ok());
  EXPECT_TRUE(shows(second, kPressed));
  EXPECT_TRUE(shows(first, kNormal)) << "the click took the focus";
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), x, y, 1, false).ok());
  EXPECT_TRUE(shows(second, kFocused));
  EXPECT_TRUE(soon([] { return has_command(302, kBnClicked); }));
  ui.run([&] { enable_window(second, false); });
  EXPECT_TRUE(shows(second, kDisabled));
  ui.run([&] { send_message(second, kBmClick, 0, 0); });
  EXPECT_EQ(count_commands(302, kBnClicked), 1) << "a disabled button is not clicked";
}

TEST_F(ControlsTest, TabFollowsCreationOrderAndEnterHeldOnAButtonClicksOnce) {
  Hwnd top = 0, first = 0, button = 0, last = 0;
  UiThread ui([&] {
    top = make_window(u"Navigation", 420, 320);
    first = make_control(top, u"EDIT", u"", kWsBorder | kWsTabStop, 10, 10, 200, 24, 401);
    make_control(top, u"STATIC", u"label", 0, 10, 40, 200, 20, 402);
    button = make_control(top, u"BUTTON", u"Go", kWsTabStop, 10, 64, 100, 28, 403);
    make_control(top, u"EDIT", u"", kWsBorder, 10, 100, 200, 24, 404);  // no tab stop
    const Hwnd disabled = make_control(top, u"BUTTON", u"Off", kWsTabStop, 10, 130, 100, 28, 405);
    enable_window(disabled, false);
    last = make_control(top, u"EDIT", u"", kWsBorder | kWsTabStop, 10, 166, 200, 24, 406);
    create_window_ex(0, u"BUTTON", u"Hidden", kWsChild | kWsTabStop, 10, 200, 100, 28, top, 407,
                     get_module_handle(nullptr), nullptr);
    show_window(top, kSwShow);
    set_focus(first);
  });
  ASSERT_TRUE(ui.ready());
  const auto focus = [&] { return ui.get<Hwnd>([] { return get_focus(); }); };
  ASSERT_TRUE(soon([&] { return get_foreground_window() == top && focus() == first; }));
  for (Hwnd expected : {button, last, first}) {
    chord({XK_Tab});
    ASSERT_TRUE(soon([&] { return focus() == expected; }));
  }
  chord({XK_Shift_L, XK_Tab});
  ASSERT_TRUE(soon([&] { return focus() == last; })) << "Shift+Tab goes back";

  // Enter held on the focused button: one click, however often the key repeats.
  ui.run([&] { set_focus(button); });
  ASSERT_TRUE(ostrel::testing::xtest_key(display(), XK_Return, true).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(ostrel::testing::xtest_key(display(), XK_Return, false).ok());
  ASSERT_TRUE(soon([&] { return has_command(403, kBnClicked); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(ui.repeated_returns(), 0) << "the key repeated while it was held";
  EXPECT_EQ(count_commands(403, kBnClicked), 1);

  // Enter in an edit is the dialog's IDOK, never a click.
  testing::clear_seen();
  ui.run([&] { set_focus(first); });
  ASSERT_TRUE(ostrel::testing::xtest_key(display(), XK_Return, true).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(ostrel::testing::xtest_key(display(), XK_Return, false).ok());
  ASSERT_TRUE(soon([] { return has_command(kIdOk, kBnClicked); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(has_command(403, kBnClicked));
}

TEST_F(ControlsTest, ControlColoursAndTheBackgroundComeFromTheParent) {
  constexpr gdi::ColorRef kEditColour = gdi::rgb(0xF0, 0xE0, 0x40);
  constexpr gdi::ColorRef kStaticColour = gdi::rgb(0x40, 0xD0, 0xE0);
  constexpr gdi::ColorRef kBackground = gdi::rgb(0xC0, 0x40, 0xC0);
  gdi::HBrush edit_brush = 0, static_brush = 0, background = 0;
  const auto colours = [&](Hwnd hwnd, std::uint32_t message, WParam wparam, LParam) -> std::optional<LResult> {
    const auto dc = static_cast<gdi::Hdc>(wparam);
    switch (message) {
      case kWmCtlColorEdit:
        gdi::set_bk_color(dc, kEditColour);
        return static_cast<LResult>(edit_brush);
      case kWmCtlColorStatic:
        gdi::set_bk_color(dc, kStaticColour);
        return static_cast<LResult>(static_brush);
      case kWmEraseBkgnd: {
        Rect r;
        get_client_rect(hwnd, &r);
        fill_rect(dc, &r, background);
        return 1;
      }
      default:
        return std::nullopt;
    }
  };
  Hwnd top = 0, editable = 0, read_only = 0, disabled = 0, label = 0;
  UiThread ui([&] {
    edit_brush = gdi::create_solid_brush(kEditColour);
    static_brush = gdi::create_solid_brush(kStaticColour);
    background = gdi::create_solid_brush(kBackground);
    top = make_window(u"Colours", 300, 220, kWsCaption | kWsSysMenu, colours);
    editable = make_control(top, u"EDIT", u"", kWsTabStop, 10, 10, 200, 24, 601);
    read_only = make_control(top, u"EDIT", u"", kEsReadOnly, 10, 44, 200, 24, 602);
    disabled = make_control(top, u"EDIT", u"", 0, 10, 78, 200, 24, 603);
    enable_window(disabled, false);
    label = make_control(top, u"STATIC", u"", 0, 10, 112, 200, 24, 604);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto shows = [&](Hwnd w, gdi::ColorRef colour) {
    return soon([&] { return ostrel::testing::share_of(picture(w), rgb_of(colour)) > 0.95; });
  };
  EXPECT_TRUE(shows(editable, kEditColour));
  EXPECT_TRUE(shows(read_only, kStaticColour)) << "a read-only edit asks as a static does";
  EXPECT_TRUE(shows(disabled, kStaticColour)) << "so does a disabled one";
  EXPECT_TRUE(shows(label, kStaticColour));
  EXPECT_TRUE(soon([&] {
    const auto image = picture(top);
    return ostrel::testing::share_of(image.crop(220, 40, 60, 150), rgb_of(kBackground)) > 0.95;
  })) << "WM_ERASEBKGND paints the background";
}

WindowProc g_edit_proc = nullptr;
LResult without_x(Hwnd hwnd, std::uint32_t message, WParam wparam, LParam lparam) {
  if (message == kWmChar && wparam == u'x') return 0;
  return call_window_proc(g_edit_proc, hwnd, message, wparam, lparam);
}

TEST_F(ControlsTest, ZOrderRelationsAndSubclassing) {
  constexpr gdi::ColorRef kFrame = gdi::rgb(0xD0, 0x20, 0x20);
  const auto draw = [&](Hwnd, std::uint32_t message, WParam, LParam lparam) -> std::optional<LResult> {
    if (message != kWmDrawItem) return std::nullopt;
    const auto* item = reinterpret_cast<const DrawItemStruct*>(lparam);
    const gdi::HBrush brush = gdi::create_solid_brush(kFrame);
    fill_rect(item->dc, &item->rc_item, brush);
    gdi::delete_object(brush);
    return 1;
  };
  Hwnd top = 0, frame = 0, edit = 0;
  UiThread ui([&] {
    top = make_window(u"Relations", 300, 160, kWsCaption | kWsSysMenu, draw);
    // Created first, so above the edit it frames.
    frame = make_control(top, u"STATIC", u"", kSsOwnerDraw, 10, 10, 220, 40, 501);
    edit = make_control(top, u"EDIT", u"", kWsTabStop, 20, 18, 200, 24, 502);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto edit_shows = [&](gdi::ColorRef colour) {
    return soon([&] { return ostrel::testing::share_of(picture(edit), rgb_of(colour)) > 0.95; });
  };
  EXPECT_TRUE(edit_shows(kFrame));
  std::vector<Hwnd> order;
  enum_child_windows(top, [&](Hwnd c) {
    order.push_back(c);
    return true;
  });
  EXPECT_EQ(order, (std::vector<Hwnd>{frame, edit}));
  ui.run([&] { set_window_pos(frame, kHwndBottom, 0, 0, 0, 0, kSwpNoMove | kSwpNoSize | kSwpNoActivate); });
  EXPECT_TRUE(edit_shows(get_sys_color(kColorWindow))) << "the frame went behind the edit";
  order.clear();
  enum_child_windows(top, [&](Hwnd c) {
    order.push_back(c);
    return true;
  });
  EXPECT_EQ(order, (std::vector<Hwnd>{edit, frame}));
  EXPECT_EQ(get_window(edit, kGwHwndNext), frame);
  EXPECT_EQ(get_ancestor(edit, kGaRoot), top);
  EXPECT_EQ(get_ancestor(edit, kGaParent), top);
  EXPECT_EQ(get_ancestor(top, kGaRoot), top);
  EXPECT_TRUE(is_child(top, edit));
  EXPECT_FALSE(is_child(edit, top));
  EXPECT_FALSE(is_child(top, top));

  ui.run([&] {
    g_edit_proc = reinterpret_cast<WindowProc>(
        set_window_long_ptr(edit, kGwlpWndProc, reinterpret_cast<std::intptr_t>(&without_x)));
  });
  ASSERT_NE(g_edit_proc, nullptr);
  EXPECT_EQ(get_window_long_ptr(edit, kGwlpWndProc), reinterpret_cast<std::intptr_t>(&without_x));
  click(edit);
  type("axbx");
  ASSERT_TRUE(soon([&] { return text_of(edit) == u"ab"; })) << "the subclass swallows x";
}

TEST_F(ControlsTest, AThickFrameSizesWithinItsTrackingSizesAndTheCaptionMovesIt) {
  const auto limits = [](Hwnd, std::uint32_t message, WParam, LParam lparam) -> std::optional<LResult> {
    if (message != kWmGetMinMaxInfo) return std::nullopt;
    auto* info = reinterpret_cast<MinMaxInfo*>(lparam);
    info->min_track_size = {300, 220};
    info->max_track_size = {700, 500};
    return 0;
  };
  Hwnd top = 0, big = 0;
  UiThread ui([&] {
    top = make_window(u"Sizable", 400, 300, kWsOverlappedWindow, limits);
    big = make_window(u"Too big", 900, 700, kWsOverlappedWindow, limits);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  Rect r = rect_of(big);
  EXPECT_EQ(r.right - r.left, 700) << "no larger than WM_GETMINMAXINFO allows";
  EXPECT_EQ(r.bottom - r.top, 500);
  r = rect_of(top);
  ASSERT_TRUE(ostrel::testing::xtest_drag(display(), r.right - 2, r.bottom - 2, r.right - 300, r.bottom - 300).ok());
  ASSERT_TRUE(soon([&] {
    const Rect now = rect_of(top);
    return now.right - now.left == 300 && now.bottom - now.top == 220 && now.left == r.left;
  }));
  bool sized = false;
  for (const auto& s : testing::seen()) sized = sized || (s.hwnd == top && s.message == kWmSize);
  EXPECT_TRUE(sized);
  r = rect_of(top);
  ASSERT_TRUE(ostrel::testing::xtest_drag(display(), r.left + 60, r.top + 10, r.left + 110, r.top + 40).ok());
  ASSERT_TRUE(soon([&] {
    const Rect now = rect_of(top);
    return now.left == r.left + 50 && now.top == r.top + 30 && now.right - now.left == 300;
  }));
}

}  // namespace
}  // namespace ostrel::platform::window
