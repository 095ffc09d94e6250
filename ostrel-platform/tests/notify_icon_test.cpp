#include "ostrel/platform/notify_icon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support/window_fixture.hpp"
#include "x11_linux.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

extern char** environ;

namespace ostrel::platform::window {
namespace {

using testing::Seen;
using testing::UiThread;
using testing::WindowTest;
namespace ni = notify_icon;

constexpr std::uint32_t kCallback = kWmApp + 41;

// The notification area on the test's display, as its own process.
class TrayHost {
 public:
  TrayHost(const std::string& display, const std::filesystem::path& host_root) {
    const std::string root = host_root.string();
    const char* argv[] = {OSTREL_TRAY_HOST, "--host-root", root.c_str(), "--display", display.c_str(), nullptr};
    if (posix_spawn(&pid_, OSTREL_TRAY_HOST, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    records_ = host_root / "tray-host" / display.substr(1);
  }
  ~TrayHost() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);  // as a crashed shell goes: no clean-up
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  bool ready() const { return std::filesystem::exists(records_ / "host"); }
  // The recorded icons: window id -> lines by their first word.
  std::map<std::string, std::map<std::string, std::string>> icons() const {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(records_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("icon-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      std::ifstream in(entry.path());
      std::string line;
      auto& fields = out[name.substr(5)];
      while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
      }
    }
    return out;
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path records_;
};

ni::NotifyIconData icon_data(Hwnd window, HIcon icon, std::u16string_view tip) {
  ni::NotifyIconData data;
  data.window = window;
  data.id = 1;
  data.flags = ni::kNifMessage | ni::kNifIcon | ni::kNifTip;
  data.callback_message = kCallback;
  data.icon = icon;
  std::copy(tip.begin(), tip.end(), data.tip);
  return data;
}

// A 2 x 1 icon: opaque red, then fully transparent.
HIcon two_pixel_icon() {
  gdi::BitmapInfoHeader header;
  header.bi_size = 40;
  header.bi_width = 2;
  header.bi_height = -1;
  header.bi_planes = 1;
  header.bi_bit_count = 32;
  void* bits = nullptr;
  const gdi::HBitmap colour = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &bits, 0, 0);
  const gdi::HBitmap mask = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, nullptr, 0, 0);
  auto* px = static_cast<std::uint32_t*>(bits);
  px[0] = 0xFFFF0000;
  px[1] = 0x00000000;
  IconInfo info;
  info.color = colour;
  info.mask = mask;
  const HIcon icon = create_icon_indirect(&info);
  gdi::delete_object(colour);
  gdi::delete_object(mask);
  return icon;
}

// A size x size icon of one opaque colour.
HIcon solid_icon(int size, std::uint32_t argb) {
  gdi::BitmapInfoHeader header;
  header.bi_size = 40;
  header.bi_width = size;
  header.bi_height = -size;
  header.bi_planes = 1;
  header.bi_bit_count = 32;
  void* bits = nullptr;
  const gdi::HBitmap colour = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &bits, 0, 0);
  const gdi::HBitmap mask = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, nullptr, 0, 0);
  std::fill_n(static_cast<std::uint32_t*>(bits), static_cast<std::size_t>(size) * size, argb);
  IconInfo info;
  info.color = colour;
  info.mask = mask;
  const HIcon icon = create_icon_indirect(&info);
  gdi::delete_object(colour);
  gdi::delete_object(mask);
  return icon;
}

std::uint32_t taskbar_created() { return register_window_message(u"TaskbarCreated"); }

bool saw_callback(std::uint32_t mouse_message) {
  for (const Seen& s : testing::seen()) {
    if (s.message == kCallback && s.wparam == 1 && s.lparam == static_cast<LParam>(mouse_message)) return true;
  }
  return false;
}

bool saw_message(std::uint32_t message) {
  for (const Seen& s : testing::seen()) {
    if (s.message == message) return true;
  }
  return false;
}

class NotifyIconTest : public WindowTest {};

TEST_F(NotifyIconTest, IconsDockInTheHostFollowChangesTakeClicksAndComeBackWithANewHost) {
  Hwnd window = kNoWindow;
  HIcon icon = 0;
  UiThread ui([&] {
    window = testing::make_window(u"Tray owner", 10, 10, 0);
    icon = two_pixel_icon();
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_NE(icon, 0u);
  auto call = [&](std::uint32_t message, std::u16string_view tip) {
    return ui.get<bool>([&] {
      auto data = icon_data(window, icon, tip);
      return ni::shell_notify_icon(message, &data);
    });
  };

  EXPECT_FALSE(call(ni::kNimAdd, u"none")) << "no notification area yet";
  auto host = std::make_unique<TrayHost>(display(), host_.root());
  ASSERT_TRUE(soon([&] { return host->ready(); }));
  ASSERT_TRUE(soon([&] { return saw_message(taskbar_created()); })) << "the host's announcement";
  ASSERT_TRUE(call(ni::kNimAdd, u"Ostrel Agent \u2014 Running"));
  EXPECT_FALSE(call(ni::kNimAdd, u"again")) << "one icon per window and id";
  ASSERT_TRUE(soon([&] { return host->icons().size() == 1; }));
  auto record = host->icons().begin()->second;
  EXPECT_EQ(record["pid"], std::to_string(::getpid()));
  EXPECT_EQ(record["tooltip"], "Ostrel Agent \u2014 Running");
  EXPECT_EQ(record["image"], "2 1 ffff000000000000") << "straight ARGB as the icon was made";

  EXPECT_TRUE(call(ni::kNimModify, u"Ostrel Agent \u2014 Updating"));
  ASSERT_TRUE(soon([&] { return host->icons().begin()->second["tooltip"] == "Ostrel Agent \u2014 Updating"; }));

  // The pointer on the icon: its clicks come back as the callback message.
  std::istringstream rect(host->icons().begin()->second["rect"]);
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_GT(w, 0);
  ASSERT_TRUE(ostrel::testing::xtest_click(display(), x + w / 2, y + h / 2).ok());
  ASSERT_TRUE(ostrel::testing::xtest_click(display(), x + w / 2, y + h / 2).ok());
  EXPECT_TRUE(soon([] { return saw_callback(kWmLButtonDblClk); }));
  EXPECT_TRUE(saw_callback(kWmLButtonDown));
  EXPECT_TRUE(saw_callback(kWmLButtonUp));
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), x + w / 2, y + h / 2, 3, true).ok());
  ASSERT_TRUE(ostrel::testing::xtest_button(display(), x + w / 2, y + h / 2, 3, false).ok());
  EXPECT_TRUE(soon([] { return saw_callback(kWmRButtonUp); }));

  // The shell goes and takes the icon with it; a new one announces itself.
  testing::clear_seen();
  host->stop();
  EXPECT_TRUE(soon([&] { return !call(ni::kNimModify, u"gone"); }));
  host = std::make_unique<TrayHost>(display(), host_.root());
  ASSERT_TRUE(soon([&] { return saw_message(taskbar_created()); }));
  ASSERT_TRUE(call(ni::kNimAdd, u"back"));
  ASSERT_TRUE(soon([&] { return host->icons().size() == 1; }));
  EXPECT_TRUE(call(ni::kNimDelete, u""));
  EXPECT_FALSE(call(ni::kNimDelete, u""));
  EXPECT_TRUE(soon([&] { return host->icons().empty(); }));
  ui.run([&] { destroy_icon(icon); });
}

// Whoever reads the icon's tooltip and image after either changed finds the
// pair of one call, never a new tooltip with the old image: a large image
// reaches the server in pieces, and a reader served between them would.
TEST_F(NotifyIconTest, EveryReaderSeesTheTooltipAndTheImageOfOneCall) {
  constexpr std::uint32_t kRed = 0xFFFF0000;
  constexpr std::uint32_t kBlue = 0xFF0000FF;
  Hwnd window = kNoWindow;
  HIcon red = 0;
  HIcon blue = 0;
  UiThread ui([&] {
    window = testing::make_window(u"Tray owner", 10, 10, 0);
    red = solid_icon(256, kRed);
    blue = solid_icon(256, kBlue);
  });
  ASSERT_TRUE(ui.ready());
  ASSERT_NE(red, 0u);
  ASSERT_NE(blue, 0u);
  TrayHost host(display(), host_.root());
  ASSERT_TRUE(soon([&] { return host.ready(); }));
  auto call = [&](std::uint32_t message, bool is_red) {
    return ui.get<bool>([&] {
      auto data = icon_data(window, is_red ? red : blue, is_red ? u"red" : u"blue");
      return ni::shell_notify_icon(message, &data);
    });
  };
  ASSERT_TRUE(call(ni::kNimAdd, true));
  ASSERT_TRUE(soon([&] { return host.icons().size() == 1; }));
  const ::Window icon_window = std::stoul(host.icons().begin()->first);

  auto watcher = x11::open_display(display());
  ASSERT_TRUE(watcher);
  Display* w = watcher.get();
  const Atom name = XInternAtom(w, "_NET_WM_NAME", False);
  const Atom image = XInternAtom(w, "_NET_WM_ICON", False);
  XSelectInput(w, icon_window, PropertyChangeMask);
  XSync(w, False);
  std::atomic<bool> done{false};
  int checked = 0;
  int torn = 0;
  std::thread reader([&] {
    for (;;) {
      const bool last = done.load();
      if (last) XSync(w, False);
      while (XPending(w) > 0) {
        XEvent e;
        XNextEvent(w, &e);
        if (e.type != PropertyNotify || (e.xproperty.atom != name && e.xproperty.atom != image)) continue;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* text = nullptr;
        unsigned char* pixel = nullptr;
        // Both reads under one grab: the writer's two changes are one grab
        // of its own, and without ours a whole later call could land between
        // the reads.
        XGrabServer(w);
        XGetWindowProperty(w, icon_window, name, 0, 16, False, AnyPropertyType, &type, &format, &count, &after, &text);
        const std::string tip = text == nullptr ? "" : std::string(reinterpret_cast<char*>(text), count);
        // The first pixel, after width and height.
        XGetWindowProperty(w, icon_window, image, 2, 1, False, XA_CARDINAL, &type, &format, &count, &after, &pixel);
        XUngrabServer(w);
        const std::uint32_t first =
            pixel != nullptr && count == 1 ? static_cast<std::uint32_t>(*reinterpret_cast<long*>(pixel)) : 0;
        if (text != nullptr) XFree(text);
        if (pixel != nullptr) XFree(pixel);
        ++checked;
        if ((tip == "red") != (first == kRed) || (tip == "blue") != (first == kBlue)) ++torn;
      }
      if (last) return;
      pollfd p{ConnectionNumber(w), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  });
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(call(ni::kNimModify, i % 2 == 1));
  done = true;
  reader.join();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(torn, 0) << "of " << checked << " reads";
  ui.run([&] {
    destroy_icon(red);
    destroy_icon(blue);
  });
}

TEST_F(NotifyIconTest, OnlyTheWindowsThreadAndTheWholeRecordSizeAreAccepted) {
  Hwnd window = kNoWindow;
  UiThread ui([&] { window = testing::make_window(u"Tray owner", 10, 10, 0); });
  ASSERT_TRUE(ui.ready());
  TrayHost host(display(), host_.root());
  ASSERT_TRUE(soon([&] { return host.ready(); }));
  auto data = icon_data(window, 0, u"x");
  data.flags = ni::kNifTip;
  EXPECT_FALSE(ni::shell_notify_icon(ni::kNimAdd, &data)) << "another thread's window";
  EXPECT_FALSE(ui.get<bool>([&] {
    auto small = data;
    small.size = 504;
    return ni::shell_notify_icon(ni::kNimAdd, &small);
  }));
  EXPECT_TRUE(ui.get<bool>([&] { return ni::shell_notify_icon(ni::kNimAdd, &data); }));
}

TEST_F(NotifyIconTest, EnumWindowsVisitsTopLevelWindowsOfEveryProcessOnTheDesktop) {
  Hwnd window = kNoWindow;
  UiThread ui([&] { window = testing::make_window(u"Listed", 10, 10, 0); });
  ASSERT_TRUE(ui.ready());
  std::vector<Hwnd> listed;
  ASSERT_TRUE(enum_windows([&](Hwnd w) {
    listed.push_back(w);
    return true;
  }));
  ASSERT_NE(std::find(listed.begin(), listed.end(), window), listed.end());
  char16_t name[64] = {};
  EXPECT_GT(get_class_name(window, name, 64), 0);
  EXPECT_EQ(std::u16string(name), std::u16string(testing::kTestClass));
  int visits = 0;
  EXPECT_TRUE(enum_windows([&](Hwnd) { return ++visits < 1; }));
  EXPECT_EQ(visits, 1) << "false ends the enumeration";
}

TEST(IconBitmaps, IconInfoGivesStraightColoursAndAMaskAndBuildsTheIconBack) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> colour;  // BGRA as a DIB section holds it
    std::vector<std::uint32_t> mask;
    std::vector<std::uint32_t> expected_colour;  // what GetIconInfo gives back
    std::vector<std::uint32_t> expected_mask;
  };
  const Case cases[] = {
      {"with alpha", {0xFF102030, 0x80FF0000, 0x00000000}, {0, 0, 0},
       {0xFF102030, 0x80FF0000, 0x00000000}, {0, 0, 0x00FFFFFF}},
      // Without alpha the mask decides: colour kept, alpha byte 0.
      {"without alpha", {0x00102030, 0x00405060, 0x00708090}, {0, 0x00FFFFFF, 0},
       {0x00102030, 0x00000000, 0x00708090}, {0, 0x00FFFFFF, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gdi::BitmapInfoHeader header;
    header.bi_size = 40;
    header.bi_width = 3;
    header.bi_height = -1;
    header.bi_planes = 1;
    header.bi_bit_count = 32;
    void* colour_bits = nullptr;
    void* mask_bits = nullptr;
    const gdi::HBitmap colour = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &colour_bits, 0, 0);
    const gdi::HBitmap mask = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &mask_bits, 0, 0);
    ASSERT_NE(colour_bits, nullptr);
    std::memcpy(colour_bits, c.colour.data(), 12);
    std::memcpy(mask_bits, c.mask.data(), 12);
    IconInfo made;
    made.color = colour;
    made.mask = mask;
    const HIcon icon = create_icon_indirect(&made);
    ASSERT_NE(icon, 0u);
    ASSERT_TRUE(gdi::delete_object(colour));
    ASSERT_TRUE(gdi::delete_object(mask));

    IconInfo info;
    ASSERT_TRUE(get_icon_info(icon, &info));
    const gdi::Hdc screen = gdi::create_compatible_dc(0);
    std::vector<std::uint32_t> got(3);
    gdi::BitmapInfoHeader read = header;
    EXPECT_EQ(gdi::get_dib_bits(screen, info.color, 0, 1, got.data(), &read, gdi::kDibRgbColors), 1);
    EXPECT_EQ(got, c.expected_colour);
    EXPECT_EQ(gdi::get_dib_bits(screen, info.mask, 0, 1, got.data(), &read, gdi::kDibRgbColors), 1);
    EXPECT_EQ(got, c.expected_mask);
    gdi::delete_dc(screen);
    gdi::delete_object(info.color);
    gdi::delete_object(info.mask);
    destroy_icon(icon);
  }
  gdi::BitmapInfoHeader bottom_up;
  bottom_up.bi_size = 40;
  bottom_up.bi_width = 1;
  bottom_up.bi_height = 1;
  bottom_up.bi_planes = 1;
  bottom_up.bi_bit_count = 32;
  EXPECT_EQ(gdi::create_dib_section(0, &bottom_up, gdi::kDibRgbColors, nullptr, 0, 0), gdi::kNullObject);
  EXPECT_EQ(create_icon_indirect(nullptr), 0u);
}

TEST(WindowMessages, RegisteredMessagesAreStableAndCaseBlind) {
  const std::uint32_t a = register_window_message(u"TaskbarCreated");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_EQ(register_window_message(u"taskbarcreated"), a);
  EXPECT_NE(register_window_message(u"Another"), a);
  EXPECT_EQ(register_window_message(u""), 0u);
}

}  // namespace
}  // namespace ostrel::platform::window
