#include "ostrel/platform/input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::platform::input {
namespace {

using ostrel::testing::ScopedHostRoot;
using ostrel::testing::XEventRecorder;
using ostrel::testing::XvfbServer;
using Kind = XEventRecorder::Event::Kind;

void place_self(std::uint32_t session) {
  tokens::ProcessIdentity id;
  id.token = tokens::local_system_token(session);
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
}

InputRecord key(std::uint16_t vk, bool up) { return InputRecord::key({vk, 0, up ? kKeyEventFKeyUp : 0u, 0, 0}); }
InputRecord unit(char16_t u, bool up) {
  return InputRecord::key({0, static_cast<std::uint16_t>(u), kKeyEventFUnicode | (up ? kKeyEventFKeyUp : 0u), 0, 0});
}
InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t data, std::uint32_t flags) {
  return InputRecord::pointer({dx, dy, data, flags, 0, 0});
}

TEST(Input, RecordingSinkKeepsCallsAndInsertsWhatItIsTold) {
  auto sink = std::make_shared<RecordingInputSink>();
  set_process_input_sink(sink);
  sink->script_inserted({1});
  sink->set_last_error(5);
  const InputRecord two[] = {key(65, false), key(65, true)};
  const SendInputResult first = send_input(two);
  EXPECT_EQ(first.inserted, 1u);
  EXPECT_EQ(first.last_error, 5u);
  const SendInputResult second = send_input(two);
  EXPECT_EQ(second.inserted, 2u);
  EXPECT_EQ(second.last_error, 0u);
  ASSERT_EQ(sink->calls().size(), 2u);
  EXPECT_EQ(sink->calls()[0].inserted, 1u);
  EXPECT_EQ(sink->records().size(), 4u);
  set_process_input_sink(nullptr);
}

TEST(Input, AProcessWithoutAnXDisplayInsertsNothing) {
  ScopedHostRoot host;
  place_self(0);
  const InputRecord one[] = {key(65, false)};
  const SendInputResult r = send_input(one);
  EXPECT_EQ(r.inserted, 0u);
  EXPECT_EQ(r.last_error, kErrorAccessDenied);
}

class XTestInput : public ::testing::Test {
 protected:
  void SetUp() override {
    XvfbServer::Options options;
    options.width = 1920;
    options.height = 1080;
    auto started = XvfbServer::start(options);
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    sessions::Session s;
    s.id = 1;
    s.user_name = u"alice";
    s.input_desktop = u"Default";
    s.x_display = xvfb_->display();
    ASSERT_TRUE(sessions::put_session(s).ok());
    place_self(1);
    auto recorder = XEventRecorder::open(xvfb_->display());
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    recorder_ = std::move(recorder).value();
  }
  void send(std::initializer_list<InputRecord> records) {
    const std::vector<InputRecord> list(records);
    const SendInputResult r = send_input(list);
    EXPECT_EQ(r.inserted, list.size());
  }
  std::size_t count(Kind kind, unsigned button = 0) const {
    std::size_t n = 0;
    for (const auto& e : recorder_->events()) n += e.kind == kind && (button == 0 || e.button == button) ? 1 : 0;
    return n;
  }

  ScopedHostRoot host_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::unique_ptr<XEventRecorder> recorder_;
};

TEST_F(XTestInput, VirtualKeysAndUnicodeTextArriveAsTyped) {
  send({key(0x41, false), key(0x41, true), key(0x20, false), key(0x20, true)});
  ASSERT_TRUE(recorder_->wait_for([&](const auto& e) { return e.size() >= 4; }));
  EXPECT_EQ(recorder_->typed_text(), "a ");
  recorder_->clear();
  // "É" (Latin-1), "€" (BMP) and U+1F600 as a surrogate pair.
  send({unit(0xC9, false), unit(0xC9, true)});
  send({unit(0x20AC, false), unit(0x20AC, true)});
  send({unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)});
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return recorder_->typed_text().size() >= 9; }));
  EXPECT_EQ(recorder_->typed_text(), "\xC3\x89\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// Every driver run is a new process: one that mapped its keycodes afresh
// would take over the keycodes an earlier one mapped, and a client that has
// not read the new mapping yet types the old character ("ada" for "Ada").
TEST_F(XTestInput, UnicodeTextTypesThroughAKeycodeMappedForItBefore) {
  const unsigned before = ostrel::testing::map_spare_keycode(xvfb_->display(), 0x41);  // XK_A
  ASSERT_NE(before, 0u);
  send({unit(u'A', false), unit(u'A', true)});
  ASSERT_TRUE(recorder_->wait_for([&](const auto& e) { return e.size() >= 2; }));
  EXPECT_EQ(recorder_->typed_text(), "A");
  const auto events = recorder_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().keycode, before) << "no keycode mapped anew";
}

TEST_F(XTestInput, PointerMovesButtonsAndWheelDetents) {
  // The middle of the 0..65535 scale over 1920 columns: pixel 960.
  send({mouse(32768, 65535, 0, kMouseEventFMove | kMouseEventFAbsolute | kMouseEventFVirtualDesk)});
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return count(Kind::kMotion) >= 1; }));
  EXPECT_EQ(recorder_->events().back().x, 960);
  EXPECT_EQ(recorder_->events().back().y, 1079);
  send({mouse(0, 0, 0, kMouseEventFLeftDown), mouse(0, 0, 0, kMouseEventFLeftUp),
        mouse(0, 0, kXButton1, kMouseEventFXDown), mouse(0, 0, kXButton1, kMouseEventFXUp),
        mouse(0, 0, 240, kMouseEventFWheel), mouse(0, 0, static_cast<std::uint32_t>(-120), kMouseEventFHWheel),
        mouse(0, 0, 60, kMouseEventFWheel), mouse(0, 0, 60, kMouseEventFWheel)});
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return count(Kind::kButtonRelease) >= 6; }));
  EXPECT_EQ(count(Kind::kButtonPress, 1), 1u);
  EXPECT_EQ(count(Kind::kButtonPress, 8), 1u);
  EXPECT_EQ(count(Kind::kButtonPress, 4), 3u) << "two detents, then two halves make a third";
  EXPECT_EQ(count(Kind::kButtonPress, 6), 1u) << "tilt to the left";
  for (const auto& e : recorder_->events()) {
    if (e.kind == Kind::kButtonPress) {
      EXPECT_EQ(e.x, 960);
    }
  }
}

TEST_F(XTestInput, MonitorsComeFromRandr) {
  std::vector<monitors::MonitorInfo> seen;
  ASSERT_TRUE(monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
    if (auto info = monitors::get_monitor_info(m)) seen.push_back(*info);
    return true;
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].monitor, (monitors::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(seen[0].flags, monitors::kMonitorInfoPrimary);
}

TEST(Monitors, SeveralRandrMonitorsAndAFixedList) {
  ScopedHostRoot host;
  XvfbServer::Options options;
  options.width = 3840;
  options.height = 1080;
  options.monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
  auto xvfb = XvfbServer::start(options);
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto source = monitors::randr_monitor_source((*xvfb)->display());
  auto list = source->monitors();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]->monitor, (monitors::Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ((*list)[1]->flags, 0u);

  place_self(0);
  EXPECT_FALSE(monitors::enum_display_monitors([](const auto&) { return true; })) << "no display in session 0";
  monitors::set_process_monitor_source(std::make_shared<monitors::FixedMonitorSource>(
      std::vector<std::optional<monitors::MonitorInfo>>{std::nullopt, monitors::MonitorInfo{{-1920, 0, 0, 1080}}}));
  int calls = 0;
  int readable = 0;
  EXPECT_TRUE(monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
    ++calls;
    readable += monitors::get_monitor_info(m).has_value() ? 1 : 0;
    return true;
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(readable, 1);
  monitors::set_process_monitor_source(nullptr);
}

}  // namespace
}  // namespace ostrel::platform::input
