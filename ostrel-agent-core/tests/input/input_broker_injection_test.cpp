#include "input/input_broker/injection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "console_session.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::input_broker {
namespace {

namespace pi = platform::input;
namespace pm = platform::monitors;
namespace sessions = platform::sessions;
using E = InputEvent;
using input_control::MouseButton;
using namespace std::chrono_literals;

pi::InputRecord key(std::uint16_t vk, bool up) { return pi::InputRecord::key({vk, 0, up ? pi::kKeyEventFKeyUp : 0u, 0, 0}); }
pi::InputRecord unit(char16_t u, bool up) {
  return pi::InputRecord::key({0, static_cast<std::uint16_t>(u), pi::kKeyEventFUnicode | (up ? pi::kKeyEventFKeyUp : 0u), 0, 0});
}
pi::InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return pi::InputRecord::pointer({dx, dy, data, flags, 0, 0});
}
constexpr std::uint32_t kAbsoluteMove = 0xC001;

// A sink that runs `on_call` after each call it records (to change the
// desktop between two characters).
class SteeredSink final : public pi::InputSink {
 public:
  explicit SteeredSink(std::shared_ptr<pi::RecordingInputSink> inner) : inner_(std::move(inner)) {}
  pi::SendInputResult send(std::span<const pi::InputRecord> records) override {
    const auto r = inner_->send(records);
    if (on_call) on_call(++calls_);
    return r;
  }
  std::function<void(int)> on_call;

 private:
  std::shared_ptr<pi::RecordingInputSink> inner_;
  int calls_ = 0;
};

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_console_session(testing::signed_in_session(1));
    testing::place_this_process(testing::console_system_identity(1));
    pi::set_process_input_sink(sink_);
    monitors({pm::MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, pm::kMonitorInfoPrimary}});
  }
  void TearDown() override {
    pi::set_process_input_sink(nullptr);
    pm::set_process_monitor_source(nullptr);
  }
  static void monitors(std::vector<std::optional<pm::MonitorInfo>> list) {
    pm::set_process_monitor_source(std::make_shared<pm::FixedMonitorSource>(std::move(list)));
  }
  bool inject(const InputEvent& e, std::optional<DisplayBounds> bounds = DisplayBounds{0, 0, 1920, 1080}) {
    return inject_windows_input(e, bounds, *clock_.clocks().sleeper);
  }
  std::vector<std::vector<pi::InputRecord>> calls() const {
    std::vector<std::vector<pi::InputRecord>> out;
    for (const auto& c : sink_->calls()) out.push_back(c.records);
    return out;
  }
  static void lock_console() {
    sessions::Session s = testing::signed_in_session(1);
    s.lock_flags = sessions::kSessionStateLock;
    s.input_desktop = u"Winlogon";
    testing::use_console_session(s);
  }

  testing::ScopedHostRoot host_;
  FakeClock clock_;
  std::shared_ptr<pi::RecordingInputSink> sink_ = std::make_shared<pi::RecordingInputSink>();
};

TEST_F(Injection, KeysAndChords) {
  EXPECT_TRUE(inject(InputEvent{E::Key{65, false}}));
  EXPECT_TRUE(inject(InputEvent{E::KeyChord{{17, 16, 83}}}));
  EXPECT_FALSE(inject(InputEvent{E::KeyChord{{17, 18, 46}}})) << "never through SendInput";
  EXPECT_TRUE(inject(InputEvent{E::KeyChord{{18, 17, 46}}}));
  const std::vector<std::vector<pi::InputRecord>> expected = {
      {key(65, true)},
      {key(17, false), key(16, false), key(83, false), key(83, true), key(16, true), key(17, true)},
      {key(18, false), key(17, false), key(46, false), key(46, true), key(17, true), key(18, true)},
  };
  EXPECT_EQ(calls(), expected);
}

TEST_F(Injection, APartlyInsertedChordReleasesWhatWentDown) {
  struct Case {
    std::uint32_t inserted;
    std::vector<pi::InputRecord> release;  // empty: no second call
  };
  const Case cases[] = {
      {0, {}},
      {1, {key(17, true)}},
      {2, {key(16, true), key(17, true)}},
      {3, {key(83, true), key(16, true), key(17, true)}},
      {4, {key(16, true), key(17, true)}},  // 83 was released already
      {5, {key(17, true)}},
  };
  for (const Case& c : cases) {
    sink_->clear();
    sink_->script_inserted({c.inserted});
    EXPECT_FALSE(inject(InputEvent{E::KeyChord{{17, 16, 83}}})) << c.inserted;
    const auto made = calls();
    ASSERT_EQ(made.size(), c.release.empty() ? 1u : 2u) << c.inserted;
    if (!c.release.empty()) {
      EXPECT_EQ(made[1], c.release) << c.inserted;
    }
  }
}

TEST_F(Injection, TextGoesOneCharacterPerCallWithPauses) {
  EXPECT_TRUE(inject(InputEvent{E::Text{"\xC3\xA9"}}));
  EXPECT_TRUE(inject(InputEvent{E::Text{"\xF0\x9F\x98\x80"}}));
  EXPECT_EQ(clock_.slept(), 30ms);
  EXPECT_TRUE(inject(InputEvent{E::Text{"abc"}}));
  EXPECT_EQ(clock_.slept(), 75ms) << "15 ms after each character";
  const auto made = calls();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0], (std::vector<pi::InputRecord>{unit(0xE9, false), unit(0xE9, true)}));
  EXPECT_EQ(made[1], (std::vector<pi::InputRecord>{unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false),
                                                   unit(0xDE00, true)}));
  EXPECT_EQ(made[4], (std::vector<pi::InputRecord>{unit('c', false), unit('c', true)}));
  EXPECT_EQ(unicode_key_transitions("a\xF0\x9F\x98\x80").size(), 6u);
}

TEST_F(Injection, TextStopsWhenTheDesktopStopsAdmittingInput) {
  auto steered = std::make_shared<SteeredSink>(sink_);
  steered->on_call = [](int call) {
    if (call == 1) lock_console();
  };
  pi::set_process_input_sink(steered);
  EXPECT_FALSE(inject(InputEvent{E::Text{"abc"}}));
  EXPECT_EQ(calls().size(), 1u) << "only the first character";
}

TEST_F(Injection, AKeyDownWithoutItsKeyUpIsRepaired) {
  sink_->script_inserted({1});
  EXPECT_FALSE(inject(InputEvent{E::Text{"xy"}}));
  const std::vector<std::vector<pi::InputRecord>> expected = {{unit('x', false), unit('x', true)}, {unit('x', true)}};
  EXPECT_EQ(calls(), expected);
  EXPECT_EQ(clock_.slept(), 15ms);

  sink_->clear();
  sink_->script_inserted({3});  // high down, high up, low down
  EXPECT_FALSE(inject(InputEvent{E::Text{"\xF0\x9F\x98\x80"}}));
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1], (std::vector<pi::InputRecord>{unit(0xDE00, true)}));
}

TEST_F(Injection, PointerRecords) {
  const DisplayBounds bounds{0, 0, 1920, 1080};
  EXPECT_TRUE(inject(InputEvent{E::MouseMove{32768, 0}}, bounds));
  EXPECT_TRUE(inject(InputEvent{E::MouseButton{MouseButton::kX2, true}}));
  EXPECT_TRUE(inject(InputEvent{E::MouseButton{MouseButton::kRight, false}}));
  EXPECT_TRUE(inject(InputEvent{E::MouseScroll{120, -240}}));
  EXPECT_FALSE(inject(InputEvent{E::MouseScroll{0, 0}}));
  EXPECT_TRUE(inject(InputEvent{E::MouseScrollAt{0, 0, 0, 65535}}, bounds));
  EXPECT_TRUE(inject(InputEvent{E::MouseButtonAt{MouseButton::kLeft, true, 65535, 65535}}, bounds));
  const std::vector<std::vector<pi::InputRecord>> expected = {
      {mouse(32785, 0, 0, kAbsoluteMove)},
      {mouse(0, 0, 2, pi::kMouseEventFXDown)},
      {mouse(0, 0, 0, pi::kMouseEventFRightUp)},
      {mouse(0, 0, 120, pi::kMouseEventFHWheel), mouse(0, 0, static_cast<std::uint32_t>(-240), pi::kMouseEventFWheel)},
      {mouse(0, 65535, 0, kAbsoluteMove)},
      {mouse(65535, 65535, 0, kAbsoluteMove), mouse(0, 0, 0, pi::kMouseEventFLeftDown)},
  };
  EXPECT_EQ(calls(), expected);

  sink_->clear();
  for (const InputEvent& positioned : {InputEvent{E::MouseMove{1, 1}}, InputEvent{E::MouseButtonAt{}},
                                       InputEvent{E::MouseScrollAt{120, 0, 1, 1}}}) {
    EXPECT_FALSE(inject(positioned, std::nullopt)) << "no bounds";
  }
  monitors({});
  EXPECT_FALSE(inject(InputEvent{E::MouseMove{1, 1}})) << "no monitor could be read";
  EXPECT_TRUE(calls().empty());
}

TEST_F(Injection, ShortInsertsAreLoggedAndFail) {
  sink_->script_inserted({0});
  sink_->set_last_error(5);
  EXPECT_FALSE(inject(InputEvent{E::Key{65, true}}));
  const std::string log = testing::read_file(platform::program_data_directory() / "Ostrel" / "agent.log");
  EXPECT_NE(log.find(" SendInput inserted 0 of 1 events (last_error=5)\n"), std::string::npos) << log;
}

TEST_F(Injection, LockWorkstationLocksTheSession) {
  EXPECT_TRUE(inject(InputEvent{E::LockWorkstation{}}));
  const sessions::SessionTable t = sessions::read_session_table();
  EXPECT_EQ(t.find(1)->lock_flags, sessions::kSessionStateLock);
  EXPECT_EQ(t.find(1)->input_desktop, std::u16string(u"Winlogon"));
  EXPECT_TRUE(calls().empty());
}

TEST_F(Injection, ApplyLiveInputMapsItsFailures) {
  EXPECT_TRUE(apply_live_input(InputEvent{E::Key{65, true}}, std::nullopt, *clock_.clocks().sleeper).ok());
  auto invalid = apply_live_input(InputEvent{E::Key{0, true}}, std::nullopt, *clock_.clocks().sleeper);
  EXPECT_EQ(invalid.error(), CommandFailure::kSendInputFailed);
  EXPECT_EQ(apply_live_input(InputEvent{E::MouseMove{1, 1}}, std::nullopt).error(), CommandFailure::kSendInputFailed);
  EXPECT_EQ(platform::dpi::thread_dpi_awareness_context(), platform::dpi::kUnaware) << "restored";

  platform::dpi::set_dpi_changes_refused(true);
  EXPECT_EQ(apply_live_input(InputEvent{E::Key{65, true}}, std::nullopt).error(), CommandFailure::kSendInputFailed);
  platform::dpi::set_dpi_changes_refused(false);

  sink_->clear();
  lock_console();
  platform::desktop::set_thread_desktop(u"Winlogon");
  EXPECT_EQ(apply_live_input(InputEvent{E::Key{65, true}}, std::nullopt).error(), CommandFailure::kUnsupportedDesktop)
      << "the lock screen without allow_login_input";
  platform::desktop::set_thread_desktop(u"Default");
  EXPECT_TRUE(calls().empty());
}

TEST(VirtualDesktopMapping, Examples) {
  struct Case {
    DisplayBounds bounds;
    pm::Rect desktop;
    std::uint16_t x;
    std::optional<std::int32_t> n;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1}, {0, 0, 1920, 1}, 0, 0},
      {{0, 0, 1920, 1}, {0, 0, 1920, 1}, 65535, 65535},
      {{0, 0, 1920, 1}, {0, 0, 1920, 1}, 32768, 32785},
      {{0, 0, 1920, 1}, {0, 0, 1920, 1}, 32767, 32750},
      {{1920, 0, 3840, 1}, {0, 0, 3840, 1}, 0, 32776},
      {{1920, 0, 3840, 1}, {0, 0, 3840, 1}, 65535, 65535},
      {{-1920, 0, 0, 1}, {-1920, 0, 1920, 1}, 0, 0},
      {{-1920, 0, 0, 1}, {-1920, 0, 1920, 1}, 65535, 32759},
      {{0, 0, 1920, 1}, {0, 0, 1000, 1}, 65535, std::nullopt},
      {{0, 0, 0, 1}, {0, 0, 1000, 1}, 0, std::nullopt},
      {{5, 0, 6, 1}, {5, 0, 6, 1}, 40000, 0},  // a virtual desktop one pixel wide
  };
  for (const Case& c : cases) {
    const auto p = output_to_virtual_desktop_point(c.x, 0, c.bounds, c.desktop);
    EXPECT_EQ(p ? std::optional<std::int32_t>(p->first) : std::nullopt, c.n) << c.bounds.left << " " << c.x;
  }
  // y uses top and bottom the same way.
  EXPECT_EQ(output_to_virtual_desktop_point(0, 65535, {0, -1080, 1920, 0}, {0, -1080, 1920, 1080})->second, 32752);
}

TEST(VirtualDesktopRect, UnionOfReadableMonitors) {
  pm::set_process_monitor_source(std::make_shared<pm::FixedMonitorSource>(std::vector<std::optional<pm::MonitorInfo>>{
      pm::MonitorInfo{{0, 0, 1920, 1080}}, std::nullopt, pm::MonitorInfo{{-1280, -200, 0, 824}}}));
  EXPECT_EQ(virtual_desktop_rect(), (pm::Rect{-1280, -200, 1920, 1080}));
  pm::set_process_monitor_source(std::make_shared<pm::FixedMonitorSource>(std::nullopt));
  EXPECT_EQ(virtual_desktop_rect(), std::nullopt);
  pm::set_process_monitor_source(nullptr);
}

TEST(UnixTime, Saturating) {
  EXPECT_GT(unix_time_ms(), 1'600'000'000'000u);
  EXPECT_EQ(unix_ms_saturating(std::chrono::system_clock::time_point{} - std::chrono::seconds(1)), 0u);
}

}  // namespace
}  // namespace ostrel::core::input_broker
