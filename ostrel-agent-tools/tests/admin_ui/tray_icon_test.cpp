// The tray mode: what a status shows, the tint, and the real program
// `--tray` in a console session with the notification area of
// ostrel-tray-host, driven by the public status and by XTest.
#include "admin_ui/tray_icon.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/gdi.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/shell.hpp"
#include "ostrel/platform/utf16.hpp"
#include "policy/tray.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace ostrel::admin_ui::tray {
namespace {

namespace fs = std::filesystem;
namespace gdi = platform::gdi;
namespace win = platform::window;
using core::tray::TrayPolicyMode;
using core::tray::TrayPublicStatus;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'765'000'000'000;

TrayPublicStatus status_at(std::uint64_t updated, TrayPolicyMode policy = TrayPolicyMode::kEnabled) {
  TrayPublicStatus s;
  s.policy = policy;
  s.updated_at_ms = updated;
  return s;
}

TEST(TrayView, FreshnessPolicyAndStateFollowTheStatus) {
  struct Case {
    const char* name;
    TrayPublicStatus status;
    TrayView expected;
  };
  auto with = [](TrayPublicStatus s, auto change) {
    change(s);
    return s;
  };
  const Case cases[] = {
      {"15 s old counts", status_at(kNow - 15'000), {true, true, TrayState::kRunning}},
      {"older does not", status_at(kNow - 15'001), {false, false, TrayState::kRunning}},
      {"5 s ahead counts", status_at(kNow + 5'000), {true, true, TrayState::kRunning}},
      {"further ahead does not", status_at(kNow + 5'001), {false, false, TrayState::kRunning}},
      {"disabled hides", status_at(kNow, TrayPolicyMode::kDisabled), {true, false, TrayState::kRunning}},
      {"inherited preference off hides", status_at(kNow, TrayPolicyMode::kInheritLocal),
       {true, false, TrayState::kRunning}},
      {"inherited preference on shows",
       with(status_at(kNow, TrayPolicyMode::kInheritLocal), [](auto& s) { s.local_enabled = true; }),
       {true, true, TrayState::kRunning}},
      {"enabled ignores the preference", status_at(kNow), {true, true, TrayState::kRunning}},
      {"a lease ending now is an active session",
       with(status_at(kNow), [](auto& s) { s.active_until_ms = kNow; }), {true, true, TrayState::kActiveSession}},
      {"an ended lease is not", with(status_at(kNow), [](auto& s) { s.active_until_ms = kNow - 1; }),
       {true, true, TrayState::kRunning}},
      {"updating wins", with(status_at(kNow), [](auto& s) {
         s.active_until_ms = kNow + 5000;
         s.updating = true;
       }),
       {true, true, TrayState::kUpdating}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(view_of(c.status, kNow), c.expected);
  }
  EXPECT_EQ(view_of(fail(std::string("tray status is malformed")), kNow), TrayView{});
  EXPECT_EQ(tooltip(TrayState::kRunning), u"Ostrel Agent 0.2.132 \u2014 Running");
  EXPECT_EQ(tooltip(TrayState::kActiveSession), u"Ostrel Agent 0.2.132 \u2014 Active session");
  EXPECT_EQ(tooltip(TrayState::kUpdating), u"Ostrel Agent 0.2.132 \u2014 Updating");
}

// The tint as written out: integer luminance, then each channel scaled.
std::uint32_t expected_tint(std::uint32_t bgra, std::uint32_t tint, bool opaque) {
  const std::uint32_t r = (bgra >> 16) & 0xFF, g = (bgra >> 8) & 0xFF, b = bgra & 0xFF;
  const std::uint32_t l = (21 * r + 72 * g + 7 * b) / 100;
  const std::uint32_t a = opaque ? 255 : bgra >> 24;
  return (a << 24) | ((l * ((tint >> 16) & 0xFF) / 255) << 16) | ((l * ((tint >> 8) & 0xFF) / 255) << 8) |
         (l * (tint & 0xFF) / 255);
}

std::vector<std::uint32_t> colour_pixels(win::HIcon icon) {
  win::IconInfo info;
  EXPECT_TRUE(win::get_icon_info(icon, &info));
  gdi::BitmapInfoHeader header;
  header.bi_size = 40;
  const gdi::Hdc dc = gdi::get_dc();
  EXPECT_NE(gdi::get_dib_bits(dc, info.color, 0, 0, nullptr, &header, gdi::kDibRgbColors), 0);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(header.bi_width * header.bi_height));
  header.bi_height = -header.bi_height;
  EXPECT_EQ(gdi::get_dib_bits(dc, info.color, 0, static_cast<unsigned>(-header.bi_height), pixels.data(), &header,
                              gdi::kDibRgbColors),
            -header.bi_height);
  gdi::release_dc(dc);
  gdi::delete_object(info.color);
  gdi::delete_object(info.mask);
  return pixels;
}

win::HIcon icon_of(const std::vector<std::uint32_t>& colour, const std::vector<std::uint32_t>& mask) {
  gdi::BitmapInfoHeader header;
  header.bi_size = 40;
  header.bi_width = static_cast<std::int32_t>(colour.size());
  header.bi_height = -1;
  header.bi_planes = 1;
  header.bi_bit_count = 32;
  void* colour_bits = nullptr;
  void* mask_bits = nullptr;
  win::IconInfo info;
  info.color = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &colour_bits, 0, 0);
  info.mask = gdi::create_dib_section(0, &header, gdi::kDibRgbColors, &mask_bits, 0, 0);
  std::memcpy(colour_bits, colour.data(), colour.size() * 4);
  std::memcpy(mask_bits, mask.data(), mask.size() * 4);
  const win::HIcon icon = win::create_icon_indirect(&info);
  gdi::delete_object(info.color);
  gdi::delete_object(info.mask);
  return icon;
}

TEST(TrayTint, TintedPixelsFollowTheFormulaWithAndWithoutAlpha) {
  EXPECT_EQ(tint_pixel(0xFFFFFFFF, kAmber, false), 0xFFD4AF37u) << "white takes the tint itself";
  EXPECT_EQ(tint_pixel(0x80000000, kGreen, false), 0x80000000u) << "black stays black, alpha kept";
  EXPECT_EQ(tint_pixel(0x00102030, kGreen, true), expected_tint(0x00102030, kGreen, true));

  struct Case {
    const char* name;
    std::vector<std::uint32_t> colour;
    std::vector<std::uint32_t> mask;
    bool any_alpha;
  };
  const Case cases[] = {
      {"with alpha", {0xFF3366CC, 0xFF000000, 0x00000000, 0xFFFFFFFF}, {0, 0, 0xFFFFFF, 0}, true},
      {"without alpha", {0x003366CC, 0x00ABCDEF, 0x00102030, 0x00FFFFFF}, {0, 0, 0xFFFFFF, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const win::HIcon source = icon_of(c.colour, c.mask);
    ASSERT_NE(source, 0u);
    const std::vector<std::uint32_t> before = colour_pixels(source);
    for (std::uint32_t tint : {kAmber, kGreen}) {
      auto tinted = colorize_icon(source, tint);
      ASSERT_TRUE(tinted) << tinted.error();
      const std::vector<std::uint32_t> after = colour_pixels(*tinted);
      ASSERT_EQ(after.size(), before.size());
      for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE(i);
        if (c.any_alpha && (before[i] >> 24) == 0) {
          EXPECT_EQ(after[i], before[i]) << "transparent pixels stay";
        } else if (c.any_alpha) {
          EXPECT_EQ(after[i], expected_tint(before[i], tint, false));
        } else {
          // Every pixel tinted and opaque: the mask no longer decides.
          EXPECT_EQ(after[i], expected_tint(before[i], tint, true));
        }
      }
      win::destroy_icon(*tinted);
    }
    win::destroy_icon(source);
  }
  EXPECT_FALSE(colorize_icon(0, kAmber));
}

// ------------------------------------------------------------------ the real program

class TrayHost {
 public:
  TrayHost(const std::string& display, const fs::path& host_root) {
    const std::string root = host_root.string();
    const char* argv[] = {OSTREL_TRAY_HOST, "--host-root", root.c_str(), "--display", display.c_str(), nullptr};
    if (posix_spawn(&pid_, OSTREL_TRAY_HOST, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    records_ = host_root / "tray-host" / display.substr(1);
  }
  ~TrayHost() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  bool ready() const { return fs::exists(records_ / "host"); }
  // The one recorded icon's fields, or nothing.
  std::optional<std::map<std::string, std::string>> icon() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(records_, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("icon-", 0) != 0 || name.find(".tmp") != std::string::npos) continue;
      std::ifstream in(entry.path());
      std::map<std::string, std::string> fields;
      std::string line;
      while (std::getline(in, line)) {
        const auto blank = line.find(' ');
        fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
      }
      return fields;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = 0;
  fs::path records_;
};

// The recorded image as straight ARGB words.
std::vector<std::uint32_t> image_words(const std::string& image) {
  std::istringstream in(image);
  int w = 0, h = 0;
  std::string hex;
  in >> w >> h >> hex;
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) out.push_back(std::stoul(hex.substr(i, 8), nullptr, 16));
  return out;
}

class TrayOnConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    session_ = testing::signed_in_session(1, xvfb_->display());
    testing::use_console_session(session_);
    // The service's side of the test writes the status as SYSTEM.
    testing::place_this_process(platform::tokens::service_identity());
    fs::create_directories(host_.program_data() / "OstrelControl");
    host_tray_ = std::make_unique<TrayHost>(xvfb_->display(), host_.root());
    ASSERT_TRUE(testing::eventually([&] { return host_tray_->ready(); }));
  }
  void TearDown() override {
    stop_writer();
    for (auto& p : trays_) (void)p.terminate(1);
  }

  // A tray as the supervisor starts it: the console user's unelevated token.
  platform::Process& start_tray() {
    platform::ProcessOptions options;
    options.executable = OSTREL_ADMIN_PROGRAM;
    options.arguments = {"--tray"};
    options.identity = testing::console_user_identity(session_);
    options.environment = platform::child_environment(platform::environment_entries());
    auto started = platform::start_process(options);
    EXPECT_TRUE(started.ok());
    trays_.push_back(started ? std::move(started->process) : platform::Process());
    return trays_.back();
  }

  // Writes the status every 500 ms as the service does every 2 s.
  void publish(TrayPublicStatus status) {
    std::lock_guard lock(mu_);
    status_ = status;
    if (!writer_.joinable()) {
      writer_ = std::thread([this] {
        while (!stop_) {
          std::optional<TrayPublicStatus> s;
          {
            std::lock_guard reading(mu_);
            s = status_;
          }
          if (s) {
            s->updated_at_ms = core::unix_now_ms(*core::system_clocks().wall);
            (void)core::tray::write_public_status(host_.program_data(), *s);
          }
          std::this_thread::sleep_for(500ms);
        }
      });
    }
  }
  void stop_writer() {
    core::request_stop(stop_);
    if (writer_.joinable()) writer_.join();
  }
  std::string tooltip_now() {
    auto icon = host_tray_->icon();
    return icon ? (*icon)["tooltip"] : std::string();
  }
  // The image of the one record that shows `tooltip`, once one does: the
  // tooltip and the image of a single reading of the record.
  std::vector<std::uint32_t> image_once_tooltip_is(const std::string& tooltip) {
    std::vector<std::uint32_t> image;
    EXPECT_TRUE(testing::eventually([&] {
      auto icon = host_tray_->icon();
      if (!icon || (*icon)["tooltip"] != tooltip) return false;
      image = image_words((*icon)["image"]);
      return true;
    })) << "tooltip " << tooltip_now();
    return image;
  }

  testing::ScopedHostRoot host_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  platform::sessions::Session session_;
  std::unique_ptr<TrayHost> host_tray_;
  std::deque<platform::Process> trays_;  // references stay valid
  std::mutex mu_;
  std::optional<TrayPublicStatus> status_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

TEST_F(TrayOnConsole, TheIconFollowsTheStatusAndTheTrayEndsWhenTheStatusGoesStale) {
  platform::Process& tray = start_tray();
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(host_tray_->icon()) << "no icon before a fresh status";
  EXPECT_FALSE(tray.exit_status()) << "and no exit either: " << (tray.exit_status() ? tray.exit_status()->code : 0u);

  TrayPublicStatus status = status_at(0, TrayPolicyMode::kEnabled);
  publish(status);
  const std::vector<std::uint32_t> plain = image_once_tooltip_is("Ostrel Agent 0.2.132 \u2014 Running");
  ASSERT_FALSE(plain.empty());

  status.active_until_ms = core::unix_now_ms(*core::system_clocks().wall) + 60'000;
  publish(status);
  ASSERT_TRUE(testing::eventually([&] { return tooltip_now() == "Ostrel Agent 0.2.132 \u2014 Active session"; }));
  status.updating = true;
  publish(status);
  // The amber variant is the plain icon's pixels through the formula
  // (opaque pixels exactly; the host's straight colours of partly
  // transparent ones are rounded).
  const std::vector<std::uint32_t> amber = image_once_tooltip_is("Ostrel Agent 0.2.132 \u2014 Updating");
  ASSERT_EQ(amber.size(), plain.size());
  int exact = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::uint32_t alpha = plain[i] >> 24;
    if (alpha == 255) {
      EXPECT_EQ(amber[i], expected_tint(plain[i], kAmber, false)) << i;
      ++exact;
    } else {
      EXPECT_EQ(amber[i] >> 24, alpha) << i;
    }
  }
  EXPECT_GT(exact, 0);

  // The policy and the preference hide it; the tray keeps running.
  status.updating = false;
  status.active_until_ms.reset();
  status.policy = TrayPolicyMode::kDisabled;
  publish(status);
  ASSERT_TRUE(testing::eventually([&] { return !host_tray_->icon(); }));
  status.policy = TrayPolicyMode::kInheritLocal;
  publish(status);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(host_tray_->icon());
  status.local_enabled = true;
  publish(status);
  ASSERT_TRUE(testing::eventually([&] { return host_tray_->icon().has_value(); }));
  EXPECT_FALSE(tray.exit_status());

  // A second tray in the session: 31.
  platform::Process& second = start_tray();
  ASSERT_EQ(second.wait_for(20s), platform::WaitOutcome::kExited);
  EXPECT_EQ(second.exit_status()->code, 31u);

  // The notification area restarts: the icon comes back.
  host_tray_->stop();
  host_tray_ = std::make_unique<TrayHost>(xvfb_->display(), host_.root());
  ASSERT_TRUE(testing::eventually([&] { return tooltip_now() == "Ostrel Agent 0.2.132 \u2014 Running"; }));

  // The service is gone (nobody rewrites the status): the tray ends with 0
  // within the 15 s of freshness and a tick.
  stop_writer();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(tray.wait_for(25s), platform::WaitOutcome::kExited);
  EXPECT_EQ(tray.exit_status()->code, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 18s);
  EXPECT_TRUE(testing::eventually([&] { return !host_tray_->icon(); }));
}

TEST_F(TrayOnConsole, ADoubleClickOpensTheAdministrationWindowElevated) {
  ASSERT_TRUE(platform::shell::set_consent_script(platform::shell::ScriptedAnswer::kYes).ok());
  start_tray();
  publish(status_at(0, TrayPolicyMode::kEnabled));
  ASSERT_TRUE(testing::eventually([&] { return host_tray_->icon().has_value(); }));
  std::istringstream rect((*host_tray_->icon())["rect"]);
  int x = 0, y = 0, w = 0, h = 0;
  rect >> x >> y >> w >> h;
  ASSERT_TRUE(testing::xtest_click(xvfb_->display(), x + w / 2, y + h / 2).ok());
  ASSERT_TRUE(testing::xtest_click(xvfb_->display(), x + w / 2, y + h / 2).ok());
  ASSERT_TRUE(testing::eventually([] { return !platform::shell::launch_records().empty(); }));
  const auto record = platform::shell::launch_records().front();
  EXPECT_EQ(record.verb, u"runas");
  EXPECT_EQ(platform::utf16::to_utf8_lossy(record.file), fs::canonical(OSTREL_ADMIN_PROGRAM).string());
  EXPECT_TRUE(record.parameters.empty());
  EXPECT_EQ(record.consent, platform::shell::Consent::kScriptedYes) << "the user was asked to elevate";
  EXPECT_EQ(record.error, 0u);
  EXPECT_TRUE(record.elevated);
  ASSERT_NE(record.pid, 0u);
  ::kill(static_cast<pid_t>(record.pid), SIGKILL);  // the window it opened is not this test's subject
}

// The real service under the service manager keeps the tray in the console
// user's session, starts it again after it was killed and closes it at stop.
// With a second session on a display of its own and a third whose user has
// only an elevated token.
class TrayWithTheService : public testing::ProvisionedServiceTest {};

bool alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(TrayWithTheService, TheServiceKeepsATrayInTheUsersSessionAndClosesItAtStop) {
  auto started = testing::XvfbServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  auto xvfb = std::move(started).value();
  const auto session = testing::signed_in_session(1, xvfb->display());
  testing::use_console_session(session);
  testing::place_this_process(testing::console_user_identity(session));
  TrayHost notification_area(xvfb->display(), host_.root());
  ASSERT_TRUE(testing::eventually([&] { return notification_area.ready(); }));
  // A second signed-in session on a display of its own: a full
  // administrator; a third whose only token is elevated (UAC off).
  auto second_started = testing::XvfbServer::start();
  ASSERT_TRUE(second_started.ok()) << second_started.error();
  auto second_xvfb = std::move(second_started).value();
  auto administrator = testing::signed_in_session(2, second_xvfb->display());
  administrator.user_name = u"bob";
  administrator.user_sid = "S-1-5-21-3623811015-3361044348-30300820-1014";
  administrator.logon_id = {0x600, 0};
  administrator.user_elevation_type = platform::tokens::ElevationType::kFull;
  ASSERT_TRUE(platform::sessions::put_session(administrator).ok());
  auto unsplit = administrator;
  unsplit.id = 3;
  unsplit.x_display.clear();
  unsplit.user_elevation_type = platform::tokens::ElevationType::kDefault;
  unsplit.user_elevated_unsplit = true;
  ASSERT_TRUE(platform::sessions::put_session(unsplit).ok());
  TrayHost second_area(second_xvfb->display(), host_.root());
  ASSERT_TRUE(testing::eventually([&] { return second_area.ready(); }));

  provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}});
  ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  ASSERT_TRUE(core::tray::save_local_enabled(install_.data_directory, true));
  const auto service_started = std::chrono::steady_clock::now();
  start_service();
  auto tray_pid = [&]() -> std::uint32_t {
    auto icon = notification_area.icon();
    return icon && !(*icon)["pid"].empty() ? static_cast<std::uint32_t>(std::stoul((*icon)["pid"])) : 0;
  };
  ASSERT_TRUE(testing::eventually([&] { return tray_pid() != 0; }, 120s)) << service_output();
  const std::uint32_t first = tray_pid();
  auto identity = platform::tokens::process_identity(first);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->token.user_sid, testing::kConsoleUserSid);
  EXPECT_EQ(identity->token.session_id, 1u);
  EXPECT_FALSE(identity->token.elevated);
  EXPECT_EQ((*notification_area.icon())["tooltip"], "Ostrel Agent 0.2.132 \u2014 Running");
  // The administrator's tray on the other display, with the linked token.
  ASSERT_TRUE(testing::eventually([&] { return second_area.icon().has_value(); }, 60s)) << agent_log();
  const auto other = platform::tokens::process_identity(static_cast<std::uint32_t>(std::stoul((*second_area.icon())["pid"])));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->token.user_sid, administrator.user_sid);
  EXPECT_EQ(other->token.session_id, 2u);
  EXPECT_FALSE(other->token.elevated);
  EXPECT_EQ(other->token.elevation_type, platform::tokens::ElevationType::kLimited);
  // None for the elevated token without a twin, logged once per 30 s.
  const std::string refused = "Tray launch failure session=3 stage=token_elevation\n";
  EXPECT_NE(agent_log().find(refused), std::string::npos) << agent_log();

  // Killed, it is back after the 5 s hold-back.
  const auto killed = std::chrono::steady_clock::now();
  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const std::uint32_t now = tray_pid();
        return now != 0 && now != first;
      },
      60s))
      << agent_log();
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 5s);
  EXPECT_NE(agent_log().find("Tray child exited session=1 exit_code=137"), std::string::npos) << agent_log();

  // A service stop: the status goes, the tray closes itself and its icon goes.
  const std::uint32_t second = tray_pid();
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(stop_service());
  EXPECT_TRUE(testing::eventually([&] { return !alive(second); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
  EXPECT_FALSE(fs::exists(host_.program_data() / "OstrelControl" / "TrayStatus" / "status.json"));
  EXPECT_FALSE(fs::exists(install_.data_directory / "tray-session.json"));
  EXPECT_TRUE(testing::eventually([&] { return !notification_area.icon(); }));
  EXPECT_TRUE(testing::eventually([&] { return !second_area.icon(); }));
  const std::string log = agent_log();
  std::size_t lines = 0;
  for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++lines;
  EXPECT_LE(lines, 1 + static_cast<std::size_t>((std::chrono::steady_clock::now() - service_started) / 30s));
}

}  // namespace
}  // namespace ostrel::admin_ui::tray
