// The data-channel dispatcher against a console desktop that is an Xvfb
// display: the session model's console user, this process as the capture
// helper, an accepted support grant for the media session and its operator
// connection, SendInput replayed through XTest and the clipboard of the
// session. An X client of the test sees what reaches the desktop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "ostrel/platform/sessions.hpp"
#include "support/data_channel_session.hpp"
#include "support/support_world.hpp"
#include "support_runtime/acceptance.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/held_inputs.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"
#include "xvfb.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace sessions = platform::sessions;
namespace protocol = webrtc_protocol;
using Json = nlohmann::json;
using Kind = ostrel::testing::XEventRecorder::Event::Kind;
using namespace std::chrono_literals;
using service::testing::kGeneration;
using service::testing::kSessionId;

constexpr std::uint64_t kEpoch = 3;
constexpr std::string_view kControl = protocol::kControlChannel;

class DataChannelOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    ASSERT_TRUE(sessions::update_session_table([&](sessions::SessionTable& t) {
                  t.find(1)->x_display = xvfb_->display();
                }).ok());
    // Each key message waits for its reply: on a loaded machine a key stays
    // down past the server's own repeat delay.
    auto recorder = ostrel::testing::XEventRecorder::open(xvfb_->display(), ostrel::testing::XEventRecorder::KeyRepeat::kOff);
    ASSERT_TRUE(recorder) << recorder.error();
    recorder_ = std::move(recorder).value();

    ostrel::testing::GrantSpec grant;
    grant.epoch = kEpoch;
    grant.controller_session_id = kSessionId;
    grant.controller_connection_id = "7";
    auto accepted = support_runtime::accept_grant(world_.grant(grant));
    ASSERT_TRUE(accepted) << accepted.error();

    s_.services.peer_input_allowed.reset();  // the support runtime decides
    s_.context.grant_governed = true;
    RTC_INPUT_FENCED = false;
    s_.hello();
  }
  void TearDown() override { RTC_INPUT_FENCED = false; }

  void key(const std::string& id, int vk, bool pressed, bool with_epoch = true) {
    Json extra = Json::object();
    if (with_epoch) extra["control_epoch"] = kEpoch;
    s_.input(id, Json{{"type", "key"}, {"virtual_key", vk}, {"pressed", pressed}}, extra);
  }
  Json result(const std::string& id, std::optional<std::string> error = std::nullopt) {
    Json r{{"v", 1}, {"session_id", kSessionId}, {"type", "input_result"}, {"id", id}, {"ok", !error}};
    if (error) r["error"] = *error;
    return r;
  }
  std::size_t count(Kind kind, unsigned detail) const {
    std::size_t n = 0;
    for (const auto& e : recorder_->events()) {
      if (e.kind == kind && (kind == Kind::kButtonPress || kind == Kind::kButtonRelease ? e.button : e.keysym) == detail) ++n;
    }
    return n;
  }
  bool wait_count(Kind kind, unsigned detail, std::size_t n) {
    return recorder_->wait_for([&](const auto&) { return count(kind, detail) >= n; });
  }
  void input_desktop(std::u16string name) {
    ASSERT_TRUE(sessions::update_session_table([&](sessions::SessionTable& t) { t.find(1)->input_desktop = name; }).ok());
  }

  ostrel::testing::SupportWorld world_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::unique_ptr<ostrel::testing::XEventRecorder> recorder_;
  service::testing::DataChannelSession s_;
};

TEST_F(DataChannelOnXvfb, KeysTextPointerAndClipboardReachTheConsoleDesktop) {
  key("a-down", 65, true);
  EXPECT_EQ(s_.reply(kControl), result("a-down"));
  key("a-up", 65, false);
  EXPECT_EQ(s_.reply(kControl), result("a-up"));
  s_.input("text", Json{{"type", "text"}, {"text", "Hi!"}}, Json{{"control_epoch", kEpoch}});
  EXPECT_EQ(s_.reply(kControl), result("text"));
  ASSERT_TRUE(recorder_->wait_for([&](const auto&) { return recorder_->typed_text() == "aHi!"; }))
      << recorder_->typed_text();

  const auto pointer = [&](std::uint64_t seq, std::uint16_t x, std::uint16_t y) {
    s_.send(protocol::kPointerChannel,
            Json{{"type", "pointer"}, {"id", "p"}, {"seq", seq}, {"control_epoch", kEpoch},
                 {"event", {{"type", "mouse_move"}, {"x", x}, {"y", y}}},
                 {"desktop_generation", kGeneration}});
  };
  recorder_->clear();
  pointer(10, 32768, 32768);
  pointer(9, 0, 0);  // older: never applied
  pointer(11, 16384, 49152);
  ASSERT_TRUE(recorder_->wait_for([](const auto& events) {
    for (const auto& e : events) {
      if (e.kind == Kind::kMotion && e.x == 320 && e.y == 599) return true;
    }
    return false;
  })) << "the last move arrived";
  bool centre = false;
  for (const auto& e : recorder_->events()) {
    if (e.kind != Kind::kMotion) continue;
    EXPECT_FALSE(e.x == 0 && e.y == 0) << "seq 9 was dropped";
    centre = centre || (e.x == 640 && e.y == 400);
  }
  EXPECT_TRUE(centre);
  EXPECT_TRUE(s_.take(protocol::kPointerChannel).empty());

  s_.send(protocol::kClipboardChannel, Json{{"type", "clipboard_set"}, {"id", "cs"}, {"text", "copied \xE2\x82\xAC"},
                                            {"control_epoch", kEpoch}, {"desktop_generation", kGeneration}});
  EXPECT_EQ(s_.reply(protocol::kClipboardChannel)["ok"], true);
  s_.send(protocol::kClipboardChannel, Json{{"type", "clipboard_get"}, {"id", "cg"}, {"control_epoch", kEpoch},
                                            {"desktop_generation", kGeneration}});
  EXPECT_EQ(s_.reply(protocol::kClipboardChannel),
            (Json{{"v", 1}, {"session_id", kSessionId}, {"type", "clipboard_result"}, {"id", "cg"}, {"ok", true},
                  {"text", "copied \xE2\x82\xAC"}}));
}

TEST_F(DataChannelOnXvfb, AKeyHeldAcrossADesktopSwitchIsReleasedOnlyWhereItWasPressed) {
  key("down", 65, true);
  ASSERT_EQ(s_.reply(kControl), result("down"));
  ASSERT_TRUE(wait_count(Kind::kKeyPress, 'a', 1));

  input_desktop(u"Winlogon");  // the secure desktop comes up
  s_.stream("Winlogon", kGeneration + 1);
  key("during", 66, true);
  EXPECT_EQ(s_.reply(kControl), result("during", "HeldInputReleaseUnproven"));
  key("still", 66, true);
  EXPECT_EQ(s_.reply(kControl), result("still", "HeldInputReleaseUnproven"));
  EXPECT_EQ(count(Kind::kKeyRelease, 'a'), 0u) << "never released on another desktop";

  input_desktop(u"Default");
  s_.stream("Default", kGeneration + 2);
  key("after", 66, true);
  EXPECT_EQ(s_.reply(kControl), result("after"));
  EXPECT_TRUE(wait_count(Kind::kKeyRelease, 'a', 1)) << "released once proven";
  EXPECT_TRUE(wait_count(Kind::kKeyPress, 'b', 1));
  key("b-up", 66, false);
  EXPECT_EQ(s_.reply(kControl), result("b-up"));
}

TEST_F(DataChannelOnXvfb, AFenceReleasesAHeldKeyAndThenControlIsRefusedUntilLifted) {
  key("down", 67, true);
  ASSERT_EQ(s_.reply(kControl), result("down"));

  // This thread plays the input worker: registered, it answers the fence.
  auto registry = std::make_shared<FenceRegistry>();
  auto [mailbox, requests] = make_channel<FenceReply>(kFenceMailboxCapacity);
  auto registration = InputFenceRegistration::register_in(registry, ++RTC_WORKER_ID, mailbox);
  ASSERT_TRUE(registration);
  auto fence = std::async(std::launch::async, [&] { return fence_rtc_inputs(*registry); });
  FenceReply reply;
  ASSERT_EQ(requests.receive_for(reply, 5s), ReceiveStatus::kReceived);
  answer_fence_request(s_.worker.held, *s_.snapshot, reply, s_.services);
  const FenceOutcome outcome = fence.get();
  EXPECT_TRUE(outcome.fenced) << "the worker proved the release";
  EXPECT_TRUE(wait_count(Kind::kKeyRelease, 'c', 1));

  key("fenced", 68, true);
  EXPECT_EQ(s_.reply(kControl), result("fenced", "ControlNotOwned"));
  s_.send(protocol::kClipboardChannel, Json{{"type", "clipboard_get"}, {"id", "cg"}, {"control_epoch", kEpoch},
                                            {"desktop_generation", kGeneration}});
  EXPECT_EQ(s_.reply(protocol::kClipboardChannel)["error"], "ControlNotOwned");

  lift_input_fence(outcome.revision);
  key("lifted", 68, true);
  EXPECT_EQ(s_.reply(kControl), result("lifted"));
  key("lifted-up", 68, false);
  EXPECT_EQ(s_.reply(kControl), result("lifted-up"));
  EXPECT_TRUE(release_held_inputs_on_exit(s_.worker.held, *s_.snapshot, *registration, s_.services));
}

TEST_F(DataChannelOnXvfb, AGrantGovernedMessageNeedsTheGrantedEpoch) {
  key("no-epoch", 69, true, false);
  EXPECT_EQ(s_.reply(kControl), result("no-epoch", "ControlNotOwned"));
  s_.input("old", Json{{"type", "key"}, {"virtual_key", 69}, {"pressed", true}}, Json{{"control_epoch", kEpoch - 1}});
  EXPECT_EQ(s_.reply(kControl), result("old", "ControlNotOwned"));
  s_.context.operator_connection_id = 8;
  key("other-operator", 69, true);
  EXPECT_EQ(s_.reply(kControl), result("other-operator", "ControlNotOwned"));
  EXPECT_EQ(count(Kind::kKeyPress, 'e'), 0u);
}

}  // namespace
}  // namespace ostrel::service::webrtc
