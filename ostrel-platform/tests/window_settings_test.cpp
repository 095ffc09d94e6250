// System parameters of the window facility: the work area, high contrast
// from the user's hive and WM_SETTINGCHANGE announced by the console
// session tool; HKEY_CURRENT_USER per token user; icons.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/resources.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "support/window_fixture.hpp"

namespace ostrel::platform::window {
namespace {

using testing::UiThread;
using testing::WindowTest;

std::vector<std::uint8_t> sz(std::u16string_view text) {
  auto bytes = utf16::le_bytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Runs the console session tool to its end; its exit code.
int console_session(const std::vector<std::string>& arguments, std::string* out = nullptr) {
  ProcessOptions options;
  options.executable = OSTREL_CONSOLE_SESSION;
  options.arguments = {"--host-root", host_root().string()};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  options.standard_output = StdioSpec::pipe();
  auto started = start_process(options);
  if (!started) return -1;
  auto reader = BoundedPipeReader::start(std::move(started->stdout_pipe), 4096);
  if (!reader) return -1;
  const CapturedOutput captured = reader->join();
  if (out != nullptr) *out = captured.bytes;
  return static_cast<int>(started->process.wait().code);
}

using SettingsTest = WindowTest;

TEST_F(SettingsTest, TheWorkAreaFollowsTheWindowManagersWorkArea) {
  Rect work{};
  ASSERT_TRUE(system_parameters_info(kSpiGetWorkArea, 0, &work, 0));
  EXPECT_EQ(work, (Rect{0, 0, 1280, 800})) << "without a window manager: the monitor";
  ASSERT_TRUE(ostrel::testing::set_root_cardinals(display(), "_NET_WORKAREA", {0, 24, 900, 600}).ok());
  ASSERT_TRUE(system_parameters_info(kSpiGetWorkArea, 0, &work, 0));
  EXPECT_EQ(work, (Rect{0, 24, 900, 624}));
  // A published area larger than the monitor is cut to it.
  ASSERT_TRUE(ostrel::testing::set_root_cardinals(display(), "_NET_WORKAREA", {0, 0, 3000, 2000}).ok());
  ASSERT_TRUE(system_parameters_info(kSpiGetWorkArea, 0, &work, 0));
  EXPECT_EQ(work, (Rect{0, 0, 1280, 800}));
  EXPECT_FALSE(system_parameters_info(kSpiGetWorkArea, 0, nullptr, 0));
  EXPECT_FALSE(system_parameters_info(0x9999, 0, &work, 0));
  EXPECT_EQ(get_last_error(), kErrorInvalidSpiValue);
}

TEST_F(SettingsTest, HighContrastFromTheUsersHiveReachesTheWindowWithSettingChange) {
  std::vector<std::pair<WParam, std::u16string>> changes;
  std::mutex changes_mu;
  const auto record = [&](Hwnd, std::uint32_t message, WParam wparam, LParam lparam) -> std::optional<LResult> {
    if (message != kWmSettingChange) return std::nullopt;
    std::lock_guard lock(changes_mu);
    changes.emplace_back(wparam, lparam == 0 ? u"" : reinterpret_cast<const char16_t*>(lparam));
    return 0;
  };
  Hwnd top = kNoWindow;
  UiThread ui([&] {
    top = testing::make_window(u"Settings", 300, 200, kWsCaption | kWsSysMenu, record);
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  const auto high_contrast = [&] {
    HighContrast hc;
    EXPECT_TRUE(ui.get<bool>([&] { return system_parameters_info(kSpiGetHighContrast, sizeof hc, &hc, 0); }));
    return hc;
  };
  EXPECT_EQ(high_contrast().flags & kHcfHighContrastOn, 0u);
  const auto client_share = [&](std::uint32_t rgb) {
    auto image = picture(top);
    return ostrel::testing::share_of(image.crop(10, 40, image.width - 20, image.height - 50), rgb);
  };
  EXPECT_TRUE(soon([&] { return client_share(0xFFFFFF) > 0.95; }));

  // The user's hive, as the Control Panel writes it for the signed-in user.
  auto key = registry::create_key(registry::users(),
                                  std::u16string(u"") + utf16::from_utf8_lossy(ostrel::testing::kConsoleUserSid) +
                                      u"\\Control Panel\\Accessibility\\HighContrast",
                                  0, registry::kKeyAllAccess);
  ASSERT_TRUE(key);
  ASSERT_TRUE(registry::set_value(key->key, u"Flags", registry::kRegSz, sz(u"127")).ok());
  ASSERT_TRUE(registry::set_value(key->key, u"High Contrast Scheme", registry::kRegSz, sz(u"High Contrast Black")).ok());
  EXPECT_EQ(high_contrast().flags & kHcfHighContrastOn, kHcfHighContrastOn) << "read at every call";
  EXPECT_EQ(std::u16string(high_contrast().default_scheme), u"High Contrast Black");

  ASSERT_EQ(console_session({"setting-change", "1", "67", "ImmersiveColorSet"}), 0);
  ASSERT_TRUE(soon([&] {
    std::lock_guard lock(changes_mu);
    return !changes.empty();
  }));
  {
    std::lock_guard lock(changes_mu);
    EXPECT_EQ(changes.front().first, 67u);
    EXPECT_EQ(changes.front().second, u"ImmersiveColorSet");
  }
  // The system colours follow: the class brush paints black now.
  ui.run([&] { redraw_window(top, nullptr, kRdwInvalidate | kRdwErase | kRdwFrame); });
  EXPECT_TRUE(soon([&] { return client_share(0x000000) > 0.95; }));
  EXPECT_EQ(ui.get<std::uint32_t>([] { return get_sys_color(kColorHighlight); }), gdi::rgb(0x1A, 0xEB, 0xFF));
}

TEST_F(SettingsTest, CurrentUserIsTheCallersTokenUser) {
  auto mine = registry::create_key(registry::current_user(), u"Software\\Ostrel\\Probe", 0, registry::kKeyAllAccess);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(registry::set_value(mine->key, u"Who", registry::kRegSz, sz(u"alice")).ok());
  const std::u16string sid = utf16::from_utf8_lossy(ostrel::testing::kConsoleUserSid);
  EXPECT_TRUE(registry::open_key(registry::users(), sid + u"\\Software\\Ostrel\\Probe", 0, registry::kKeyRead));
  EXPECT_FALSE(registry::open_key(registry::users(), u"S-1-5-18\\Software\\Ostrel\\Probe", 0, registry::kKeyRead));
  // The same process as LocalSystem sees the system account's hive.
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  EXPECT_FALSE(registry::open_key(registry::current_user(), u"Software\\Ostrel\\Probe", 0, registry::kKeyRead));
  auto system = registry::create_key(registry::current_user(), u"Software\\Ostrel\\Probe", 0, registry::kKeyAllAccess);
  ASSERT_TRUE(system);
  EXPECT_TRUE(registry::open_key(registry::users(), u"S-1-5-18\\Software\\Ostrel\\Probe", 0, registry::kKeyRead));
}

TEST_F(SettingsTest, IconsComeFromTheProgramsResourcesAndTheSystem) {
  ASSERT_EQ(resources::icon_images(1).size(), 2u) << "the build registers the program's icon";
  const Instance module = get_module_handle(nullptr);
  const HIcon big = load_image(module, make_int_resource(1), kImageIcon, 32, 32, kLrShared);
  ASSERT_NE(big, 0u);
  EXPECT_EQ(load_image(module, make_int_resource(1), kImageIcon, 32, 32, kLrShared), big) << "shared";
  EXPECT_TRUE(destroy_icon(big));
  EXPECT_EQ(load_icon(module, make_int_resource(1)), big) << "LoadIconW is the shared 32-pixel image";
  EXPECT_EQ(load_image(module, make_int_resource(7), kImageIcon, 32, 32, 0), 0u);
  EXPECT_EQ(get_last_error(), kErrorResourceNameNotFound);

  // The icon's artwork: its accent blue at the edge, drawn at 16, 32 and 24.
  const gdi::Hdc dc = gdi::create_compatible_dc(gdi::kNullDc);
  const gdi::HBitmap bitmap = gdi::create_compatible_bitmap(dc, 48, 48);
  const gdi::HGdiObj old = gdi::select_object(dc, bitmap);
  const Rect all{0, 0, 48, 48};
  fill_rect(dc, &all, kColorWindow + 1);
  for (int size : {16, 24, 32}) {
    const HIcon icon = load_image(module, make_int_resource(1), kImageIcon, size, size, 0);
    ASSERT_NE(icon, 0u) << size;
    EXPECT_TRUE(draw_icon_ex(dc, 0, 0, icon, 0, 0, 0, 0, kDiNormal));
    EXPECT_TRUE(destroy_icon(icon));
  }
  const HIcon error = load_icon(0, make_int_resource(static_cast<std::uint16_t>(kIdiError)));
  ASSERT_NE(error, 0u);
  EXPECT_TRUE(draw_icon_ex(dc, 16, 16, error, 32, 32, 0, 0, kDiNormal));
  gdi::select_object(dc, old);
  gdi::BitmapInfoHeader info{40, 48, -48, 1, 32, 0, 0, 0, 0, 0, 0};
  std::vector<std::uint32_t> pixels(48 * 48);
  ASSERT_EQ(gdi::get_dib_bits(dc, bitmap, 0, 48, pixels.data(), &info, 0), 48);
  const auto near = [](std::uint32_t bgrx, std::uint32_t rgb) {
    for (int shift : {0, 8, 16}) {
      if (std::abs(static_cast<int>((bgrx >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) > 24) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(pixels[16 * 48 + 2], 0x335FE8)) << std::hex << pixels[16 * 48 + 2];
  EXPECT_TRUE(near(pixels[(16 + 16) * 48 + 16 + 16], 0xC42B1C) || near(pixels[(16 + 16) * 48 + 16 + 16], 0xFFFFFF))
      << "the error icon's red disc and white cross";
  gdi::delete_object(bitmap);
  gdi::delete_dc(dc);
}

TEST_F(SettingsTest, AStaticShowsAnIconAndATopLevelWindowPublishesItsIcons) {
  Hwnd top = kNoWindow, logo = kNoWindow;
  UiThread ui([&] {
    top = testing::make_window(u"Icons", 300, 200);
    logo = testing::make_control(top, u"STATIC", u"", kSsIcon, 24, 27, 10, 10, 131);
    const Instance module = get_module_handle(nullptr);
    send_message(logo, kStmSetIcon, load_image(module, make_int_resource(1), kImageIcon, 32, 32, kLrShared), 0);
    send_message(top, kWmSetIcon, kIconSmall, static_cast<LParam>(load_image(module, make_int_resource(1), kImageIcon, 16, 16, kLrShared)));
    send_message(top, kWmSetIcon, kIconBig, static_cast<LParam>(load_icon(module, make_int_resource(1))));
    show_window(top, kSwShow);
  });
  ASSERT_TRUE(ui.ready());
  Rect r = rect_of(logo);
  EXPECT_EQ(r.right - r.left, 32) << "an icon static takes the icon's size";
  EXPECT_TRUE(soon([&] { return ostrel::testing::share_of(picture(logo), 0x335FE8, 24) > 0.3; }));
  const auto icons = ostrel::testing::window_longs(display(), top, "_NET_WM_ICON");
  ASSERT_EQ(icons.size(), 2u + 16 * 16 + 2u + 32 * 32) << "the small and the big icon";
  EXPECT_EQ(icons[0], 16);
  EXPECT_EQ(icons[2 + 16 * 16], 32);
}

}  // namespace
}  // namespace ostrel::platform::window
