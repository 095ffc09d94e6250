#include "ostrel/platform/ui_automation.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/utf16.hpp"
#include "outside_programs.hpp"
#include "support/window_fixture.hpp"
#include "xvfb.hpp"

#include <X11/keysym.h>

namespace ostrel::platform::ui_automation {
namespace {

namespace win = ostrel::platform::window;
using win::testing::make_control;
using win::testing::make_window;
using win::testing::UiThread;

std::string utf8(const std::u16string& text) { return utf16::to_utf8_lossy(text); }

// Runs `body` on a thread of its own, so that its COM apartment starts and
// ends with it.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// ------------------------------------------------------------------ the published tree

PublishedTree sample_tree() {
  PublishedTree t;
  t.process_id = 4242;
  PublishedControl top;
  top.hwnd = 0x200001;
  top.class_name = u"OstrelCuaTarget";
  top.text = u"Ostrel greeter";
  top.rect = {40, 40, 406, 250};
  top.visible = top.enabled = true;
  PublishedControl edit;
  edit.hwnd = 0x200005;
  edit.parent = top.hwnd;
  edit.class_name = u"EDIT";
  // Tabs and line breaks separate the format's fields; other units escape.
  edit.text = u"a\tb\nc % \u00e9\U0001F600 \xD800";
  edit.style = win::kWsChild | win::kWsVisible | win::kEsAutoHScroll;
  edit.id = 101;
  edit.rect = {-10, -20, 30, 6};
  edit.focused = edit.visible = edit.enabled = true;
  t.controls = {top, edit};
  return t;
}

TEST(PublishedTree, ReadsBackWhatItWrites) {
  const PublishedTree t = sample_tree();
  const std::string bytes = serialise_published_tree(t);
  auto read = parse_published_tree(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, t);
}

TEST(PublishedTree, BytesThatAreNotOneWholeTreeReadAsNothing) {
  const std::string good = serialise_published_tree(sample_tree());
  const std::string header = "ostrel-control-tree 1\nprocess 7\n";
  const std::string top = "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\tT\n";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut before its last line break", good.substr(0, good.size() - 1)},
      {"cut inside a record", good.substr(0, good.size() - 8)},
      {"another header", "ostrel-control-tree 2\nprocess 7\n" + top},
      {"no process line", "ostrel-control-tree 1\n" + top},
      {"a process id that is no number", "ostrel-control-tree 1\nprocess -7\n" + top},
      {"no window", header},
      {"an empty line", header + top + "\n"},
      {"a top-level window with a parent", header + "1\t9\t0\t0\t0\t0\t0\t10\t10\t6\tX\tT\n"},
      {"a control before its parent", header + top + "2\t3\t0\t0\t0\t0\t0\t1\t1\t6\tEDIT\t\n3\t1\t0\t0\t0\t0\t0\t1\t1\t6\tEDIT\t\n"},
      {"a second top-level window", header + top + "2\t0\t0\t0\t0\t0\t0\t1\t1\t6\tEDIT\t\n"},
      {"a window twice", header + top + "1\t1\t0\t0\t0\t0\t0\t1\t1\t6\tEDIT\t\n"},
      {"window 0", header + "0\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\tT\n"},
      {"a field short", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\n"},
      {"a field more", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\tT\tU\n"},
      {"a broken escape", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\t%00Z9\n"},
      {"a cut escape", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\t%00\n"},
      {"an unknown flag", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t14\tX\tT\n"},
      {"a rectangle turned over", header + "1\t0\t0\t0\t0\t10\t0\t0\t10\t6\tX\tT\n"},
      {"a style that is no number", header + "1\t0\t0x10\t0\t0\t0\t0\t10\t10\t6\tX\tT\n"},
      {"a style past 32 bits", header + "1\t0\t4294967296\t0\t0\t0\t0\t10\t10\t6\tX\tT\n"},
      {"a class name too long", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\t" + std::string(257, 'C') + "\tT\n"},
      {"a text too long",
       header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\t" + std::string(kMaxPublishedTextUnits + 1, 't') + "\n"},
      {"past the size bound", header + "1\t0\t0\t0\t0\t0\t0\t10\t10\t6\tX\t" +
                                  std::string(kMaxPublishedTreeBytes, 't') + "\n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_published_tree(c.bytes)) << c.what;
  EXPECT_TRUE(parse_published_tree(header + top)) << "the table's base case reads";
}

// ------------------------------------------------------------------ COM apartments

TEST(UiAutomationApartment, CallsNeedAnApartmentAndEachInitialisationIsBalanced) {
  on_fresh_thread([] {
    EXPECT_EQ(Automation::create(kClsctxInprocServer).error(), hresult::kCoNotInitialized);
    EXPECT_EQ(co_initialize_ex(0x10), hresult::kInvalidArg);
    EXPECT_EQ(co_initialize_ex(kCoinitMultithreaded), hresult::kOk);
    EXPECT_EQ(co_initialize_ex(kCoinitMultithreaded | kCoinitDisableOle1Dde), hresult::kFalse);
    EXPECT_EQ(co_initialize_ex(kCoinitApartmentThreaded), hresult::kRpcChangedMode);
    EXPECT_EQ(Automation::create(kClsctxLocalServer).error(), hresult::kClassNotRegistered);
    auto automation = Automation::create(kClsctxInprocServer);
    ASSERT_TRUE(automation);
    EXPECT_EQ(automation->element_from_handle(win::kNoWindow).error(), hresult::kInvalidArg);
    auto condition = automation->create_true_condition();
    EXPECT_TRUE(condition);
    // The multithreaded apartment serves a thread that joined none.
    on_fresh_thread([&] { EXPECT_TRUE(automation->create_true_condition()); });
    co_uninitialize();
    EXPECT_TRUE(automation->create_true_condition()) << "one initialisation is still open";
    co_uninitialize();
    EXPECT_EQ(automation->create_true_condition().error(), hresult::kCoNotInitialized);
    co_uninitialize();  // one too many: nothing happens
    EXPECT_EQ(co_initialize_ex(kCoinitApartmentThreaded), hresult::kOk) << "the kind may change once left";
    co_uninitialize();
  });
}

// ------------------------------------------------------------------ reading windows

// What a test expects of one element.
struct Expected {
  std::int32_t type = 0;
  std::string name;
  std::optional<std::string> value;  // nothing: no Value pattern
  bool password = false;
};

std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.type << " \"" << e.name << "\"" << (e.value ? " value \"" + *e.value + "\"" : std::string())
             << (e.password ? " password" : "");
}

class UiAutomationTest : public win::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // The test thread's queries may still hold a connection to an earlier
    // test's server under the same display number: its first request
    // notices that, and the ones after connect anew.
    (void)win::find_window(nullptr, nullptr);
    ASSERT_EQ(co_initialize_ex(kCoinitMultithreaded), hresult::kOk);
    auto made = Automation::create(kClsctxInprocServer);
    ASSERT_TRUE(made);
    automation_ = std::move(made).value();
  }
  void TearDown() override {
    co_uninitialize();
    WindowTest::TearDown();
  }

  Result<Element, HResult> element(win::Hwnd w) { return automation_->element_from_handle(w); }

  // The elements of the window's subtree, or the failing HRESULT.
  Result<std::vector<Element>, HResult> subtree(win::Hwnd w, std::int32_t scope = kTreeScopeSubtree) {
    auto root = element(w);
    if (!root) return fail(root.error());
    auto all = root->find_all(scope, automation_->create_true_condition().value());
    if (!all) return fail(all.error());
    std::vector<Element> out;
    for (std::int32_t i = 0; i < all->length().value(); ++i) out.push_back(all->get_element(i).value());
    return out;
  }

  static Expected seen(const Element& e) {
    Expected out;
    out.type = e.current_control_type().value();
    out.name = utf8(e.current_name().value());
    out.password = e.current_is_password().value();
    auto pattern = e.get_current_value_pattern().value();
    if (pattern) {
      auto value = pattern->current_value();
      if (value) {
        out.value = utf8(*value);
      } else {
        EXPECT_EQ(value.error(), hresult::kAccessDenied) << out;
        out.value = "(refused)";
      }
    }
    return out;
  }

  // The subtree as expectations, once it equals `want` (the window's thread
  // publishes when it has handled its messages).
  bool soon_reads(win::Hwnd w, const std::vector<Expected>& want) {
    std::vector<Expected> last;
    const bool ok = soon([&] {
      auto all = subtree(w);
      if (!all) return false;
      last.clear();
      for (const Element& e : *all) last.push_back(seen(e));
      return last.size() == want.size() &&
             std::equal(last.begin(), last.end(), want.begin(), [](const Expected& a, const Expected& b) {
               return a.type == b.type && a.name == b.name && a.value == b.value && a.password == b.password;
             });
    });
    if (!ok) {
      for (const auto& e : last) ADD_FAILURE() << "read: " << e;
    }
    return ok;
  }

  std::optional<Automation> automation_;
};

TEST_F(UiAutomationTest, AWindowsControlsReadAsTheSystemsProxiesShowThem) {
  win::Hwnd top = 0, name = 0, pin = 0, greet = 0, hidden = 0, pane = 0;
  UiThread ui([&] {
    top = make_window(u"Greeter", 400, 260);
    make_control(top, u"STATIC", u"&Name:", 0, 10, 10, 80, 20, 1);
    name = make_control(top, u"EDIT", u"Alice", win::kWsBorder | win::kWsTabStop, 100, 10, 200, 24, 2);
    make_control(top, u"STATIC", u"PIN:", win::kSsNoPrefix, 10, 40, 80, 20, 3);
    pin = make_control(top, u"EDIT", u"1234", win::kWsBorder | win::kEsPassword, 100, 40, 200, 24, 4);
    greet = make_control(top, u"BUTTON", u"&Greet", win::kBsDefPushButton, 100, 70, 90, 28, 5);
    make_control(top, u"STATIC", u"R&&D", 0, 10, 110, 80, 20, 6);
    // An edit after a button has no label; a hidden one is not in the tree.
    make_control(top, u"EDIT", u"free", win::kWsBorder, 100, 110, 200, 24, 7);
    hidden = make_control(top, u"EDIT", u"secret", 0, 100, 140, 200, 24, 8);
    win::show_window(hidden, win::kSwHide);
    pane = make_control(top, win::testing::kTestClass, u"Inner", 0, 10, 170, 300, 60, 9);
    make_control(pane, u"BUTTON", u"Deep", 0, 4, 4, 60, 24, 10);
    win::show_window(top, win::kSwShow);
    win::set_focus(name);
  });
  ASSERT_TRUE(ui.ready());
  const std::vector<Expected> want{
      {kWindowControlTypeId, "Greeter", std::nullopt, false},
      {kTextControlTypeId, "Name:", std::nullopt, false},
      {kEditControlTypeId, "Name:", "Alice", false},
      {kTextControlTypeId, "PIN:", std::nullopt, false},
      {kEditControlTypeId, "PIN:", "(refused)", true},
      {kButtonControlTypeId, "Greet", std::nullopt, false},
      {kTextControlTypeId, "R&D", std::nullopt, false},
      {kEditControlTypeId, "R&D", "free", false},
      {kPaneControlTypeId, "Inner", std::nullopt, false},
      {kButtonControlTypeId, "Deep", std::nullopt, false},
  };
  ASSERT_TRUE(soon_reads(top, want));

  auto all = subtree(top);
  ASSERT_TRUE(all);
  for (const Element& e : *all) {
    EXPECT_EQ(e.current_process_id().value(), static_cast<std::int32_t>(::getpid()));
  }
  for (auto [index, hwnd] : std::initializer_list<std::pair<int, win::Hwnd>>{{0, top}, {2, name}, {4, pin}, {5, greet}}) {
    const win::Rect r = (*all)[static_cast<std::size_t>(index)].current_bounding_rectangle().value();
    EXPECT_EQ(r, rect_of(hwnd)) << index;
  }
  EXPECT_TRUE((*all)[2].current_has_keyboard_focus().value());
  EXPECT_FALSE((*all)[4].current_has_keyboard_focus().value());

  // A control's own element, and the other scopes.
  auto edit = element(name);
  ASSERT_TRUE(edit);
  EXPECT_EQ(seen(*edit).value, "Alice");
  auto children = subtree(top, kTreeScopeChildren);
  ASSERT_TRUE(children);
  EXPECT_EQ(children->size(), want.size() - 2) << "not the window, not the pane's button";
  auto descendants = subtree(pane, kTreeScopeDescendants);
  ASSERT_TRUE(descendants);
  ASSERT_EQ(descendants->size(), 1u);
  EXPECT_EQ(utf8(descendants->front().current_name().value()), "Deep");
  for (std::int32_t scope : {0, 8, 16, -1}) {
    EXPECT_EQ(element(top)->find_all(scope, automation_->create_true_condition().value()).error(),
              hresult::kInvalidArg)
        << scope;
  }
  auto one = element(top)->find_all(kTreeScopeElement, automation_->create_true_condition().value());
  ASSERT_TRUE(one);
  EXPECT_EQ(one->length().value(), 1);
  EXPECT_EQ(one->get_element(1).error(), hresult::kInvalidArg);
  EXPECT_EQ(one->get_element(-1).error(), hresult::kInvalidArg);
  ui.quit();
}

TEST_F(UiAutomationTest, TheTreeFollowsTypingFocusMovesAndTheWindowsEnd) {
  win::Hwnd top = 0, name = 0, other = 0, extra = 0;
  UiThread ui([&] {
    top = make_window(u"Changes", 360, 200);
    make_control(top, u"STATIC", u"Name:", 0, 10, 10, 80, 20, 1);
    name = make_control(top, u"EDIT", u"", win::kWsBorder | win::kWsTabStop, 100, 10, 200, 24, 2);
    make_control(top, u"STATIC", u"Other:", 0, 10, 40, 80, 20, 3);
    other = make_control(top, u"EDIT", u"", win::kWsBorder | win::kWsTabStop, 100, 40, 200, 24, 4);
    extra = make_control(top, u"BUTTON", u"Extra", 0, 100, 80, 90, 28, 5);
    win::show_window(top, win::kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto edit_value = [&](std::size_t index) -> std::optional<std::string> {
    auto all = subtree(top);
    if (!all || all->size() <= index) return std::nullopt;
    return seen((*all)[index]).value;
  };
  const auto focused = [&](std::size_t index) {
    auto all = subtree(top);
    return all && all->size() > index && (*all)[index].current_has_keyboard_focus().value();
  };
  // Published once the window's thread went idle (and its X requests left).
  ASSERT_TRUE(soon([&] { return subtree(top) && subtree(top)->size() == 6; }));
  ASSERT_TRUE(soon([&] { return win::get_foreground_window() == top; }));
  click(name);
  ASSERT_TRUE(soon([&] { return focused(2); }));
  type("Bob");
  EXPECT_TRUE(soon([&] { return edit_value(2) == "Bob"; }));
  chord({XK_Control_L, XK_a});
  type("Alice");
  chord({XK_BackSpace});
  type("e");
  EXPECT_TRUE(soon([&] { return edit_value(2) == "Alice"; })) << edit_value(2).value_or("(none)");

  chord({XK_Tab});
  EXPECT_TRUE(soon([&] { return focused(4) && !focused(2); }));

  // A moved window and a control that is gone.
  const win::Rect before = element(top)->current_bounding_rectangle().value();
  ASSERT_TRUE(ui.run([&] {
    win::set_window_pos(top, win::kNoWindow, before.left + 30, before.top + 20, 0, 0,
                        win::kSwpNoSize | win::kSwpNoZOrder);
    win::destroy_window(extra);
  }));
  win::Rect moved;
  EXPECT_TRUE(soon([&] {
    auto all = subtree(top);
    if (!all || all->size() != 5) return false;
    moved = (*all)[2].current_bounding_rectangle().value();
    return moved.left == before.left + 30 + 100 + 3 && moved.top == before.top + 20 + 10 + 3 + 23;
  })) << moved.left << "," << moved.top << " from " << before.left << "," << before.top;
  EXPECT_EQ(moved, rect_of(name));
  EXPECT_EQ(element(extra).error(), hresult::kUiaElementNotAvailable);

  // An element of a window that has ended answers from what it read, but
  // can find nothing more.
  auto old = element(other);
  ASSERT_TRUE(old);
  ASSERT_TRUE(ui.run([&] { win::destroy_window(top); }));
  EXPECT_TRUE(soon([&] { return !element(top); }));
  EXPECT_EQ(element(top).error(), hresult::kUiaElementNotAvailable);
  EXPECT_EQ(old->find_all(kTreeScopeSubtree, automation_->create_true_condition().value()).error(),
            hresult::kUiaElementNotAvailable);
  EXPECT_EQ(utf8(old->current_name().value()), "Other:");
  ui.quit();
}

TEST_F(UiAutomationTest, ATreeAnotherClientDamagedReadsAsNothingUntilTheWindowRewritesIt) {
  win::Hwnd top = 0, name = 0;
  UiThread ui([&] {
    top = make_window(u"Damaged", 300, 120);
    make_control(top, u"STATIC", u"Name:", 0, 10, 10, 80, 20, 1);
    name = make_control(top, u"EDIT", u"x", win::kWsBorder, 100, 10, 150, 24, 2);
    win::show_window(top, win::kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_TRUE(soon([&] { return subtree(top) && subtree(top)->size() == 3; }));
  auto held = element(name);
  ASSERT_TRUE(held);
  const std::string good =
      "ostrel-control-tree 1\nprocess 1\n" + std::to_string(top) + "\t0\t0\t0\t0\t0\t0\t1\t1\t6\tX\tT\n";
  ASSERT_TRUE(parse_published_tree(good));
  for (const std::string& bytes :
       {std::string("\xFF\xFE garbage"), std::string(), good.substr(0, good.size() - 1), std::string(5000, '\n')}) {
    ASSERT_TRUE(ostrel::testing::set_window_bytes(display(), top, kPublishedTreeProperty, bytes).ok());
    EXPECT_EQ(element(top).error(), hresult::kUiaElementNotAvailable);
    EXPECT_EQ(element(name).error(), hresult::kUiaElementNotAvailable);
    EXPECT_EQ(held->find_all(kTreeScopeSubtree, automation_->create_true_condition().value()).error(),
              hresult::kUiaElementNotAvailable);
  }
  // A tree of another window written on this one reads as nothing too.
  ASSERT_TRUE(ostrel::testing::set_window_bytes(display(), top, kPublishedTreeProperty,
                                                serialise_published_tree(sample_tree())).ok());
  EXPECT_EQ(element(top).error(), hresult::kUiaElementNotAvailable);
  ASSERT_TRUE(ui.run([&] { win::set_window_text(name, u"y"); }));
  EXPECT_TRUE(soon([&] { return subtree(top) && subtree(top)->size() == 3; })) << "rewritten at the next change";
  ui.quit();
}

TEST_F(UiAutomationTest, AnotherClientsWindowIsAWindowWithoutChildren) {
  ASSERT_TRUE(ostrel::testing::require_program(ostrel::testing::kXmessageProgram));
  ProcessOptions options;
  options.executable = ostrel::testing::kXmessageProgram.path;
  options.arguments = {"-geometry", "+30+40", "Not one of ours"};
  options.environment = std::vector<std::string>{"DISPLAY=" + display()};
  auto started = start_process(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  unsigned long x = 0;
  EXPECT_TRUE(soon([&] { return (x = ostrel::testing::top_level_named(display(), "xmessage")) != 0; }));
  if (x != 0) {
    auto all = subtree(static_cast<win::Hwnd>(x));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(seen(all->front()).type, kWindowControlTypeId);
    EXPECT_EQ(seen(all->front()).name, "xmessage");
    EXPECT_FALSE(seen(all->front()).value);
    const win::Rect r = all->front().current_bounding_rectangle().value();
    EXPECT_GT(r.right - r.left, 0);
  }
  EXPECT_EQ(element(0x7FFFFFF0).error(), hresult::kUiaElementNotAvailable) << "no such X window";
  (void)started->process.terminate(1);
  started->process.wait();
}

// ------------------------------------------------------------------ the computer-use target program

class CuaTargetTest : public UiAutomationTest {
 protected:
  void TearDown() override {
    // Closed as a user closes it; the display's end ends it otherwise.
    if (window_ != win::kNoWindow) {
      win::post_message(window_, win::kWmClose, 0, 0);
      EXPECT_TRUE(soon([&] { return !win::is_window(window_); }));
    }
    UiAutomationTest::TearDown();
  }

  // Starts the program as the signed-in user starts it from the desktop,
  // and waits for its window.
  void start(std::vector<std::string> arguments = {}) {
    ProcessOptions options;
    options.executable = OSTREL_CONSOLE_SESSION;
    options.arguments = {"--host-root", host_.root().string(), "start", "1", OSTREL_CUA_TARGET};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    auto started = start_process(options);
    ASSERT_TRUE(started.ok()) << started.error().text();
    ASSERT_EQ(started->process.wait().code, 0u);
    ASSERT_TRUE(soon([&] {
      window_ = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
      return window_ != win::kNoWindow && subtree(window_) && subtree(window_)->size() == 7;
    }));
    // Clicked only once it is the active window, as a person would.
    ASSERT_TRUE(soon([&] { return win::get_foreground_window() == window_; }));
    win::get_window_thread_process_id(window_, &pid_);
  }

  Element at(std::size_t index) {
    auto all = subtree(window_);
    EXPECT_TRUE(all && all->size() > index);
    return (*all)[index];
  }

  void click_element(std::size_t index) {
    const win::Rect r = at(index).current_bounding_rectangle().value();
    ASSERT_TRUE(ostrel::testing::xtest_click(display(), (r.left + r.right) / 2, (r.top + r.bottom) / 2).ok());
  }

  win::Hwnd window_ = win::kNoWindow;
  std::uint32_t pid_ = 0;
};

constexpr std::size_t kNameEdit = 2;
constexpr std::size_t kPinEdit = 4;
constexpr std::size_t kGreetButton = 5;

TEST_F(CuaTargetTest, TakesTypedTextGreetsAndReadsExactlyFromAnotherProcess) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Where UI Automation says the edits are, a click puts the focus.
  click_element(kNameEdit);
  ASSERT_TRUE(soon([&] { return at(kNameEdit).current_has_keyboard_focus().value(); }));
  type("Bob");
  chord({XK_Control_L, XK_a});
  type("Alicx");
  chord({XK_BackSpace});
  type("e");
  chord({XK_Tab});
  ASSERT_TRUE(soon([&] { return at(kPinEdit).current_has_keyboard_focus().value(); }));
  type("1234");
  click_element(kGreetButton);
  ASSERT_TRUE(soon_reads(window_, {
                                      {kWindowControlTypeId, "Ostrel greeter", std::nullopt, false},
                                      {kTextControlTypeId, "Name:", std::nullopt, false},
                                      {kEditControlTypeId, "Name:", "Alice", false},
                                      {kTextControlTypeId, "PIN:", std::nullopt, false},
                                      {kEditControlTypeId, "PIN:", "(refused)", true},
                                      {kButtonControlTypeId, "Greet", std::nullopt, false},
                                      {kTextControlTypeId, "Hello, Alice", std::nullopt, false},
                                  }));
  auto all = subtree(window_);
  ASSERT_TRUE(all);
  for (const Element& e : *all) EXPECT_EQ(e.current_process_id().value(), static_cast<std::int32_t>(pid_));

  // The PIN shows as bullets only.
  const win::Rect r = at(0).current_bounding_rectangle().value();
  const auto picture =
      ostrel::testing::capture_settled_screen(display(), r.left, r.top, r.right - r.left, r.bottom - r.top);
  EXPECT_EQ(ostrel::testing::compare_with_reference(picture, "cua-target-greeted.png"), "");

  // The PIN edit's rectangle takes a click too.
  click_element(kPinEdit);
  EXPECT_TRUE(soon([&] { return at(kPinEdit).current_has_keyboard_focus().value(); }));

  // Enter in the name edit greets as well. Keys sent before the click has
  // moved the focus would reach the PIN edit.
  click_element(kNameEdit);
  ASSERT_TRUE(soon([&] { return at(kNameEdit).current_has_keyboard_focus().value(); }));
  chord({XK_Control_L, XK_a});
  type("Bob");
  chord({XK_Return});
  EXPECT_TRUE(soon([&] { return utf8(at(6).current_name().value()) == "Hello, Bob"; }));
  EXPECT_EQ(seen(at(kNameEdit)).value, "Bob") << "Enter typed nothing";
}

TEST_F(CuaTargetTest, WithMoveOnGreetEachGreetingMovesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start({"--move-on-greet"}));
  const win::Rect before = at(0).current_bounding_rectangle().value();
  click_element(kGreetButton);
  EXPECT_TRUE(soon([&] {
    const win::Rect now = at(0).current_bounding_rectangle().value();
    return now.left == before.left + 10 && now.top == before.top + 10 && now == rect_of(window_);
  }));
  EXPECT_EQ(utf8(at(6).current_name().value()), "Hello, ");
}

}  // namespace
}  // namespace ostrel::platform::ui_automation
