#include "webrtc/data_channels/state_reports.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "console_session.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "support/data_channel_session.hpp"
#include "temp_dir.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace sessions = platform::sessions;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using service::testing::kGeneration;
using service::testing::kSessionId;

class StateReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  }
  void TearDown() override { platform::faults::clear(); }

  // One desktop report check on the control channel; what it sent.
  std::vector<Json> report(bool with_channel = true) {
    send_desktop_state_if_changed(with_channel ? s_.ref(webrtc_protocol::kControlChannel) : nullptr,
                                  last_, kSessionId, 7, *s_.snapshot, s_.bounds_, s_.services);
    return s_.take(webrtc_protocol::kControlChannel);
  }
  static Json desktop_state(std::uint64_t generation, const char* state, bool input, Json backend = "dxgi",
                            Json acceleration = "cpu") {
    return Json{{"v", 1},
                {"session_id", kSessionId},
                {"type", "desktop_state"},
                {"generation", generation},
                {"state", state},
                {"input_available", input},
                {"capture_backend", backend},
                {"encoder_acceleration", acceleration}};
  }
  void console(const std::function<void(sessions::Session&)>& change) {
    sessions::Session session = ostrel::testing::signed_in_session(1);
    change(session);
    ostrel::testing::use_console_session(session);
  }

  ostrel::testing::ScopedHostRoot host_;
  service::testing::DataChannelSession s_;
  std::optional<LastDesktopReport> last_;
};

TEST_F(StateReportsTest, TheDesktopStateGoesOutOnChangeAndAgainEvery500Ms) {
  EXPECT_TRUE(report(false).empty());
  EXPECT_FALSE(last_) << "nothing recorded without a control channel";

  EXPECT_EQ(report(), std::vector<Json>{desktop_state(kGeneration, "desktop", true)});
  ASSERT_EQ(s_.services.events.size(), 1u);
  EXPECT_EQ(s_.services.events[0].session_id, kSessionId);
  EXPECT_EQ(s_.services.events[0].operator_connection_id, 7u);
  EXPECT_EQ(s_.services.events[0].generation, kGeneration);
  EXPECT_EQ(s_.services.events[0].state, "desktop");
  EXPECT_TRUE(s_.services.events[0].input_available);

  EXPECT_TRUE(report().empty());
  s_.services.monotonic += 499ms;
  EXPECT_TRUE(report().empty());
  s_.services.monotonic += 1ms;
  EXPECT_EQ(report().size(), 1u) << "repeated after 500 ms";
  EXPECT_TRUE(report().empty());

  s_.stream("Default", kGeneration + 1);
  EXPECT_EQ(report(), std::vector<Json>{desktop_state(kGeneration + 1, "desktop", true)}) << "at once";

  s_.writer->update([](desktop_dispatch::DesktopStreamSnapshot& snap) { snap.live_media = false; });
  EXPECT_EQ(report(), std::vector<Json>{desktop_state(kGeneration + 1, "switching", false, nullptr, nullptr)})
      << "no telemetry without live media, whatever the snapshot still holds";

  s_.stream("Default", kGeneration + 1);
  s_.set_bounds(std::nullopt);
  platform::faults::inject("GetThreadDesktop", 6);
  EXPECT_EQ(report(), std::vector<Json>{desktop_state(kGeneration + 1, "unavailable", false)});
  EXPECT_FALSE(platform::desktop::thread_desktop().valid()) << "no probe was made";

  s_.writer->worker_start_failed();
  EXPECT_EQ(report(), std::vector<Json>{desktop_state(kGeneration + 1, "unavailable", false)});
  EXPECT_EQ(s_.services.events.size(), 6u) << "every report is an audit event";
}

TEST_F(StateReportsTest, ThePhaseIsProbedOnTheStreamedDesktopAndInputFollowsThePolicy) {
  struct Case {
    const char* why;
    std::function<void(sessions::Session&)> console;
    const char* streamed;
    core::ConsolePolicy policy;
    const char* state;
    bool input;
  };
  const Case cases[] = {
      {"the user's desktop", [](auto&) {}, "Default", {}, "desktop", true},
      {"locked", [](auto& s) { s.lock_flags = sessions::kSessionStateLock; s.input_desktop = u"Winlogon"; }, "Winlogon",
       {}, "locked", false},
      {"locked, login input allowed",
       [](auto& s) {
         s.lock_flags = sessions::kSessionStateLock;
         s.input_desktop = u"Winlogon";
       },
       "Winlogon", {true, false}, "locked", true},
      {"sign-in screen", [](auto& s) { s.user_name.clear(); s.user_sid.clear(); s.input_desktop = u"Winlogon"; },
       "winlogon", {true, false}, "sign_in", true},
      {"secure desktop", [](auto& s) { s.input_desktop = u"Winlogon"; }, "Winlogon", {true, false}, "secure_desktop",
       false},
      {"secure desktop, allowed", [](auto& s) { s.input_desktop = u"Winlogon"; }, "Winlogon", {false, true},
       "secure_desktop", true},
      {"the stream is behind the console", [](auto& s) { s.input_desktop = u"Winlogon"; }, "Default", {true, true},
       "unavailable", false},
  };
  std::uint64_t generation = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    console(c.console);
    s_.services.policy = c.policy;
    s_.stream(c.streamed, ++generation);
    EXPECT_EQ(report(), std::vector<Json>{desktop_state(generation, c.state, c.input)});
  }
}

TEST_F(StateReportsTest, DisplayReportsFollowTheViewTopologyFirst) {
  DisplayViewState view(kSessionId);
  std::optional<LastDisplayReport> last;
  const auto send = [&](bool with_channel = true, std::uint64_t peer = 3) {
    send_display_state_if_changed(with_channel ? s_.ref(webrtc_protocol::kControlChannel) : nullptr, last,
                                  kSessionId, view, peer);
    return s_.take(webrtc_protocol::kControlChannel);
  };
  EXPECT_TRUE(send().empty()) << "no view yet";
  const std::vector<DisplayInfo> displays{DisplayInfo{"display-1", "One", true, {0, 0, 1280, 800}, true},
                                          DisplayInfo{"display-2", "Two", false, {1280, 0, 2560, 800}, true}};
  ASSERT_TRUE(view.update_topology(kSessionId, 4, displays));
  // A view of all displays has no display id.
  auto begun = view.begin(DisplayViewRequest{1, "req-1", DisplayViewMode::kAll, 4, std::nullopt}, 3);
  ASSERT_TRUE(begun);
  EXPECT_TRUE(send(false).empty());
  EXPECT_TRUE(send(true, 4).empty()) << "another peer's view";

  const Json topology{{"v", 1},
                      {"session_id", kSessionId},
                      {"type", "display_topology"},
                      {"topology_revision", 4},
                      {"displays",
                       {{{"display_id", "display-1"},
                         {"label", "One"},
                         {"primary", true},
                         {"bounds", {{"left", 0}, {"top", 0}, {"right", 1280}, {"bottom", 800}}},
                         {"capture_available", true}},
                        {{"display_id", "display-2"},
                         {"label", "Two"},
                         {"primary", false},
                         {"bounds", {{"left", 1280}, {"top", 0}, {"right", 2560}, {"bottom", 800}}},
                         {"capture_available", true}}}}};
  const auto state = [&](const char* status) {
    return Json{{"v", 1},
                {"session_id", kSessionId},
                {"type", "display_state"},
                {"request_id", "req-1"},
                {"view_generation", begun->view_generation},
                {"topology_revision", begun->topology_revision},
                {"mode", "all"},
                {"state", status},
                {"bounds", {{"left", 0}, {"top", 0}, {"right", 2560}, {"bottom", 800}}},
                {"width", begun->width},
                {"height", begun->height}};
  };
  EXPECT_EQ(send(), (std::vector<Json>{topology, state("switching")})) << "no display_id key without a display";
  EXPECT_TRUE(send().empty()) << "unchanged";

  ASSERT_TRUE(view.capture_ready(3, begun->view_generation, begun->bounds, begun->width, begun->height));
  EXPECT_EQ(send(), (std::vector<Json>{topology, state("ready")})) << "either change sends both";

  auto single = view.begin(DisplayViewRequest{1, "req-2", DisplayViewMode::kSingle, 4, "display-2"}, 3);
  ASSERT_TRUE(single);
  const auto sent = send();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["display_id"], "display-2");
  EXPECT_EQ(sent[1]["mode"], "single");

  view.bind_session("media-session-2");
  EXPECT_TRUE(send().empty()) << "a topology of another session";
}

}  // namespace
}  // namespace ostrel::service::webrtc
