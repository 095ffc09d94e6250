#include "webrtc/data_channels/data_channel_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console_session.hpp"
#include "ostrel/platform/clipboard.hpp"
#include "ostrel/platform/input.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/monitors.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support/data_channel_session.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "webrtc/data_channels/input_fence.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"

namespace ostrel::service::webrtc {
namespace {

namespace pi = platform::input;
namespace protocol = webrtc_protocol;
using Json = nlohmann::json;
using testing::kGeneration;
using testing::kSessionId;

constexpr std::string_view kControl = protocol::kControlChannel;
constexpr std::string_view kClipboard = protocol::kClipboardChannel;
constexpr std::string_view kPointer = protocol::kPointerChannel;

Json key_event(int vk, bool pressed) { return Json{{"type", "key"}, {"virtual_key", vk}, {"pressed", pressed}}; }
Json input_result(const std::string& id, std::optional<std::string> error = std::nullopt) {
  Json r{{"v", 1}, {"session_id", kSessionId}, {"type", "input_result"}, {"id", id}, {"ok", !error}};
  if (error) r["error"] = *error;
  return r;
}
// A hello padded to exactly `bytes`.
std::string padded_hello(std::size_t bytes) {
  Json hello{{"v", 1}, {"session_id", kSessionId}, {"type", "hello"}, {"id", "h"}, {"pad", ""}};
  const std::size_t bare = hello.dump().size();
  hello["pad"] = std::string(bytes - bare, 'x');
  return hello.dump();
}

Json clipboard_result(const std::string& id, Json text_or_null, std::optional<std::string> error = std::nullopt) {
  Json r{{"v", 1}, {"session_id", kSessionId}, {"type", "clipboard_result"}, {"id", id}, {"ok", !error}};
  if (error) {
    r["error"] = *error;
  } else {
    r["text"] = std::move(text_or_null);
  }
  return r;
}

// The console user signed in on "Default", this process as the capture
// helper, SendInput recorded, the console user bound as "user-a".
class DispatchTest : public ::testing::Test {
 public:
  void SetUp() override {
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    pi::set_process_input_sink(sink_);
    // One monitor, as large as the capture bounds, for pointer mapping.
    const platform::monitors::Rect screen{0, 0, 1280, 800};
    platform::monitors::set_process_monitor_source(std::make_shared<platform::monitors::FixedMonitorSource>(
        std::vector<std::optional<platform::monitors::MonitorInfo>>{
            platform::monitors::MonitorInfo{screen, screen, platform::monitors::kMonitorInfoPrimary}}));
    s_.services.binding = std::optional<std::string>("user-a");
    RTC_INPUT_FENCED = false;
  }
  void TearDown() override {
    pi::set_process_input_sink(nullptr);
    platform::monitors::set_process_monitor_source(nullptr);
    RTC_INPUT_FENCED = false;
  }

  std::vector<std::string> log() const {
    return service::testing::event_log_messages(platform::program_data_directory());
  }
  // The lines logged since the last call.
  std::vector<std::string> new_log() {
    const auto all = log();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(logged_, all.size())), all.end());
    logged_ = all.size();
    return out;
  }
  std::vector<pi::InputRecord> injected() {
    auto records = sink_->records();
    sink_->clear();
    return records;
  }
  void set_clipboard(const std::u16string& text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t u : text) {
      bytes.push_back(static_cast<std::uint8_t>(u));
      bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    ASSERT_TRUE(platform::clipboard::seed::set_formats({{platform::clipboard::kCfUnicodeText, bytes}}).ok());
  }

  ostrel::testing::ScopedHostRoot host_;
  std::shared_ptr<pi::RecordingInputSink> sink_ = std::make_shared<pi::RecordingInputSink>();
  service::testing::DataChannelSession s_;
  std::size_t logged_ = 0;
};

TEST_F(DispatchTest, AdmissionRefusesInTheOrderOfItsSteps) {
  struct Case {
    const char* why;
    std::function<void(DispatchTest&)> arrange;
    std::string_view label;
    std::string text;
    std::optional<std::string> log;                   // the one line logged
    std::optional<std::pair<std::string_view, Json>> reply;  // the one reply
  };
  const Json hello = {{"v", 1}, {"session_id", kSessionId}, {"type", "hello"}, {"id", "h"}};
  const Json input = {{"v", 1}, {"session_id", kSessionId}, {"type", "input"}, {"id", "k"},
                      {"event", key_event(65, true)}, {"desktop_generation", kGeneration}};
  const auto with = [](Json j, const std::string& key, Json value) {
    j[key] = std::move(value);
    return j;
  };
  const auto fenced = [](DispatchTest&) { RTC_INPUT_FENCED = true; };
  const auto governed = [](DispatchTest& t) { t.s_.context.grant_governed = true; };
  const Case cases[] = {
      {"65537 bytes", nullptr, kControl, padded_hello(65537),
       "Rejected oversized WebRTC DataChannel message", std::nullopt},
      {"not JSON", nullptr, kControl, "hello", "Rejected invalid WebRTC DataChannel JSON (syntax at line 1, column 1)",
       std::nullopt},
      {"cut short", nullptr, kControl, "{", "Rejected invalid WebRTC DataChannel JSON (eof at line 1, column 1)",
       std::nullopt},
      {"no body member", nullptr, kControl, R"({"v":1,"session_id":"media-session-1","type":"input","id":"k"})",
       "Rejected invalid WebRTC DataChannel JSON (data at line 0, column 0)", std::nullopt},
      {"version 2", nullptr, kControl, with(hello, "v", 2).dump(),
       "Rejected stale or mismatched WebRTC DataChannel session", std::nullopt},
      {"another session", nullptr, kControl, with(hello, "session_id", "media-session-2").dump(),
       "Rejected stale or mismatched WebRTC DataChannel session", std::nullopt},
      {"at the expiry millisecond", [](DispatchTest& t) { t.s_.services.now = t.s_.context.expires_at_ms; }, kControl,
       hello.dump(), "Rejected stale or mismatched WebRTC DataChannel session", std::nullopt},
      {"session ended", [](DispatchTest& t) { t.s_.session_active = false; }, kControl, hello.dump(),
       "Rejected stale or mismatched WebRTC DataChannel session", std::nullopt},
      {"a stale session before a bad id", nullptr, kControl, with(with(hello, "v", 0), "id", "a b").dump(),
       "Rejected stale or mismatched WebRTC DataChannel session", std::nullopt},
      {"invalid id", nullptr, kControl, with(hello, "id", "a/b").dump(),
       "Rejected WebRTC DataChannel message with invalid id", std::nullopt},
      {"invalid id before the fence", fenced, kClipboard,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "clipboard_get"}, {"id", ""}}.dump(),
       "Rejected WebRTC DataChannel message with invalid id", std::nullopt},
      {"fenced clipboard read", fenced, kClipboard,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "clipboard_get"}, {"id", "c"}}.dump(), std::nullopt,
       std::pair{kClipboard, input_result("c", "ControlNotOwned")}},
      {"fenced pointer", fenced, kPointer,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "pointer"}, {"id", "p"}, {"seq", 1},
            {"event", {{"type", "mouse_move"}, {"x", 1}, {"y", 1}}}}.dump(),
       std::nullopt, std::pair{kPointer, input_result("p", "ControlNotOwned")}},
      {"fenced, ungoverned", fenced, kControl, input.dump(), std::nullopt,
       std::pair{kControl, input_result("k", "ControlNotOwned")}},
      {"governed without control_epoch", governed, kControl, input.dump(), std::nullopt,
       std::pair{kControl, input_result("k", "ControlNotOwned")}},
      {"governed, epoch not granted",
       [](DispatchTest& t) {
         t.s_.context.grant_governed = true;
         t.s_.services.peer_input_allowed = false;
       },
       kControl, with(input, "control_epoch", 4).dump(), std::nullopt,
       std::pair{kControl, input_result("k", "ControlNotOwned")}},
      {"a fenced hello is no controlled type", fenced, kControl, with(hello, "id", "h2").dump(), std::nullopt,
       std::pair{kControl, Json{{"v", 1},
                                {"session_id", kSessionId},
                                {"type", "hello_ack"},
                                {"id", "h2"},
                                {"capabilities", {"input", "clipboard", "desktop_generation"}}}}},
      {"view without view_generation",
       [](DispatchTest& t) {
         t.s_.context.display_view = true;
         t.s_.context.view_state.emplace(kSessionId);
       },
       kControl, input.dump(), std::nullopt, std::pair{kControl, input_result("k", "StaleDisplayGeneration")}},
      {"clipboard with a stale view",
       [](DispatchTest& t) {
         t.s_.context.display_view = true;
         t.s_.context.view_state.emplace(kSessionId);
       },
       kClipboard,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "clipboard_get"}, {"id", "c"}, {"view_generation", 3}}
           .dump(),
       std::nullopt, std::pair{kClipboard, clipboard_result("c", nullptr, "StaleDisplayGeneration")}},
      {"input on the clipboard channel", nullptr, kClipboard, input.dump(),
       "Rejected WebRTC DataChannel message on the wrong channel", std::nullopt},
      {"input before hello", [](DispatchTest& t) { t.s_.worker.input_active = false; }, kControl, input.dump(),
       "Rejected WebRTC DataChannel message on the wrong channel", std::nullopt},
      {"a key on the pointer channel", nullptr, kPointer,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "pointer"}, {"id", "p"}, {"seq", 1},
            {"event", key_event(65, true)}, {"desktop_generation", kGeneration}}.dump(),
       "Rejected WebRTC DataChannel message on the wrong channel", std::nullopt},
      {"a frame without a display view", nullptr, kControl,
       Json{{"v", 1}, {"session_id", kSessionId}, {"type", "display_frame_presented"}, {"id", "f"},
            {"view_generation", 1}, {"request_id", "r"}}.dump(),
       "Rejected WebRTC DataChannel message on the wrong channel", std::nullopt},
      {"hello on the clipboard channel", nullptr, kClipboard, hello.dump(),
       "Rejected WebRTC DataChannel message on the wrong channel", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    s_.services = service::testing::ScriptedServices{};
    s_.services.binding = std::optional<std::string>("user-a");
    s_.context.expires_at_ms = s_.services.now + 600'000;
    s_.context.grant_governed = false;
    s_.context.display_view = false;
    s_.context.view_state.reset();
    s_.session_active = true;
    s_.worker.input_active = true;
    RTC_INPUT_FENCED = false;
    if (c.arrange) c.arrange(*this);
    new_log();
    s_.send_text(c.label, c.text);
    const auto lines = new_log();
    if (c.log) {
      EXPECT_EQ(lines, std::vector<std::string>{*c.log});
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    for (std::string_view label : {kControl, kClipboard, kPointer}) {
      const auto sent = s_.take(label);
      if (c.reply && c.reply->first == label) {
        ASSERT_EQ(sent.size(), 1u) << label;
        EXPECT_EQ(sent.front(), c.reply->second);
      } else {
        EXPECT_TRUE(sent.empty()) << label << ": " << sent.front().dump();
      }
    }
    EXPECT_TRUE(injected().empty()) << "nothing reached the desktop";
  }
}

TEST_F(DispatchTest, AMessageOfExactly65536BytesIsParsed) {
  const std::string hello = padded_hello(65536);
  ASSERT_EQ(hello.size(), 65536u);
  s_.send_text(kControl, hello);
  EXPECT_EQ(s_.reply(kControl).value("type", ""), "hello_ack");
}

TEST_F(DispatchTest, TheGrantGatePassesTheSessionTheConnectionInDecimalAndTheEpoch) {
  s_.context.grant_governed = true;
  s_.hello();
  s_.input("k", key_event(65, true), Json{{"control_epoch", 5}});
  EXPECT_EQ(s_.reply(kControl), input_result("k"));
  ASSERT_EQ(s_.services.peer_input_calls.size(), 1u);
  EXPECT_EQ(s_.services.peer_input_calls[0].session_id, kSessionId);
  EXPECT_EQ(s_.services.peer_input_calls[0].connection_id, "7");
  EXPECT_EQ(s_.services.peer_input_calls[0].epoch, 5u);

  s_.context.grant_governed = false;
  s_.input("k2", key_event(65, false));
  EXPECT_EQ(s_.reply(kControl), input_result("k2")) << "a session without a grant needs no epoch";
  EXPECT_EQ(s_.services.peer_input_calls.size(), 1u);
}

TEST_F(DispatchTest, HelloStartsInputAndMovesTheReportsToItsChannel) {
  s_.worker.last_desktop_state = LastDesktopReport{};
  s_.send(kControl, Json{{"type", "hello"}, {"id", "h1"}});
  EXPECT_EQ(s_.reply(kControl), (Json{{"v", 1},
                                      {"session_id", kSessionId},
                                      {"type", "hello_ack"},
                                      {"id", "h1"},
                                      {"capabilities", {"input", "clipboard", "desktop_generation"}}}));
  EXPECT_TRUE(s_.worker.input_active);
  EXPECT_EQ(s_.services.activity, std::vector<bool>{true});
  EXPECT_TRUE(s_.keyframe_request);
  EXPECT_EQ(s_.wakeups, 1);
  EXPECT_EQ(s_.worker.control_channel, s_.ref(kControl));
  EXPECT_FALSE(s_.worker.last_desktop_state) << "the next desktop report goes out at once";

  s_.context.display_view = true;
  s_.context.view_state.emplace(kSessionId);
  s_.send(kControl, Json{{"type", "hello"}, {"id", "h2"}});
  EXPECT_EQ(s_.reply(kControl)["capabilities"],
            (Json{"input", "clipboard", "desktop_generation", "display_view_v1", "display_all_v1"}));
}

TEST_F(DispatchTest, ADisplayFrameIsConfirmedOnlyForThePendingViewSwitch) {
  s_.context.display_view = true;
  s_.context.view_state.emplace(kSessionId);
  s_.context.peer_id = 3;
  DisplayViewState& view = *s_.context.view_state;
  ASSERT_TRUE(view.update_topology(kSessionId, 1, {DisplayInfo{"display-1", "One", true, {0, 0, 1280, 800}, true}}));
  auto begun = view.begin(DisplayViewRequest{1, "req-1", DisplayViewMode::kPrimary, 0, std::nullopt}, 3);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(view.capture_ready(3, begun->view_generation, begun->bounds, 1280, 800));
  s_.hello();

  const auto frame = [&](std::string request_id, std::uint64_t generation) {
    s_.send(kControl, Json{{"type", "display_frame_presented"},
                           {"id", "f"},
                           {"view_generation", generation},
                           {"request_id", request_id}});
    return s_.reply(kControl);
  };
  const auto result = [&](std::string request_id, std::uint64_t generation, Json error) {
    return Json{{"v", 1},          {"session_id", kSessionId}, {"type", "display_frame_result"},
                {"id", "f"},       {"request_id", request_id}, {"view_generation", generation},
                {"ok", error.is_null()}, {"error", error}};
  };
  const std::uint64_t g = begun->view_generation;
  EXPECT_EQ(frame("req 1", g), result("req 1", g, "InvalidRequest"));
  EXPECT_EQ(frame("req-2", g), result("req-2", g, "StaleDisplayGeneration"));
  EXPECT_EQ(frame("req-1", g + 1), result("req-1", g + 1, "StaleDisplayGeneration"));
  EXPECT_EQ(frame("req-1", g), result("req-1", g, nullptr));
  EXPECT_TRUE(view.input_generation_matches(3, g));
}

TEST_F(DispatchTest, InputIsTiedToTheStreamGenerationTheBrowserSaw) {
  s_.hello();
  s_.input("bad", Json{{"type", "key"}, {"virtual_key", 0}, {"pressed", true}});
  EXPECT_EQ(s_.reply(kControl), input_result("bad", "InvalidInput"));

  s_.send(kControl, Json{{"type", "input"}, {"id", "nogen"}, {"event", key_event(65, true)}});
  EXPECT_EQ(s_.reply(kControl), input_result("nogen", "StaleDesktopGeneration"));
  s_.input("other", key_event(65, true), Json{{"desktop_generation", kGeneration + 1}});
  EXPECT_EQ(s_.reply(kControl), input_result("other", "StaleDesktopGeneration"));

  for (const std::uint64_t never : {std::uint64_t{0}, std::uint64_t{1} << 53}) {
    s_.stream("Default", never);
    s_.input("g", key_event(65, true));
    EXPECT_EQ(s_.reply(kControl), input_result("g", "StaleDesktopGeneration")) << never;
  }
  s_.stream("Default", (std::uint64_t{1} << 53) - 1);
  s_.input("max", Json{{"type", "text"}, {"text", "a"}});
  EXPECT_EQ(s_.reply(kControl), input_result("max"));

  s_.stream("Default", kGeneration);
  s_.set_bounds(std::nullopt);
  s_.input("switch", key_event(65, true));
  EXPECT_EQ(s_.reply(kControl), input_result("switch", "StaleDesktopGeneration")) << "no bounds: no stream";
  EXPECT_EQ(injected().size(), 2u) << "only the text reached the desktop (down and up)";

  s_.stream("Default", kGeneration);
  sink_->script_inserted({0});
  s_.input("down", key_event(65, true));
  EXPECT_EQ(s_.reply(kControl), input_result("down", "SendInputFailed"));
  EXPECT_FALSE(s_.worker.held.holds_anything()) << "a failed press is not held";

  s_.input("down", key_event(65, true));
  EXPECT_EQ(s_.reply(kControl), input_result("down"));
  EXPECT_EQ(s_.worker.held.keys, (std::set<std::uint16_t>{65}));
  ASSERT_TRUE(s_.worker.held.context);
  EXPECT_EQ(s_.worker.held.context->desktop, "Default");
  EXPECT_EQ(s_.worker.held.context->user_binding, "user-a");
  EXPECT_EQ(s_.worker.held.context->bounds, (core::DisplayBounds{0, 0, 1280, 800}));
  s_.input("up", key_event(65, false));
  EXPECT_EQ(s_.reply(kControl), input_result("up"));
  EXPECT_FALSE(s_.worker.held.holds_anything());
}

TEST_F(DispatchTest, HeldInputThatCannotBeReleasedAfterADesktopChangeRefusesNewInput) {
  s_.hello();
  s_.input("down", key_event(65, true));
  ASSERT_EQ(s_.reply(kControl), input_result("down"));
  injected();

  s_.stream("Winlogon", kGeneration + 1);  // the lock screen, another generation
  s_.input("next", key_event(66, true));
  EXPECT_EQ(s_.reply(kControl), input_result("next", "HeldInputReleaseUnproven"));
  EXPECT_TRUE(s_.worker.held.release_unproven);
  new_log();
  s_.pointer(1, 10, 10);
  EXPECT_EQ(new_log(), std::vector<std::string>{
                           "Dropped WebRTC pointer input while prior held input release is unproven"});
  s_.send(kControl, Json{{"type", "hello"}, {"id", "h"}});
  EXPECT_TRUE(s_.take(kControl).empty()) << "no hello_ack in that state";
  EXPECT_TRUE(injected().empty());

  s_.stream("Default", kGeneration + 2);  // back where the key went down
  s_.input("again", key_event(66, true));
  EXPECT_EQ(s_.reply(kControl), input_result("again"));
  const auto records = injected();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].keyboard.virtual_key, 65) << "the held key released first";
  EXPECT_TRUE(records[0].keyboard.flags & pi::kKeyEventFKeyUp);
  EXPECT_EQ(records[1].keyboard.virtual_key, 66);
  EXPECT_EQ(s_.worker.held.keys, (std::set<std::uint16_t>{66}));
  EXPECT_FALSE(s_.worker.held.release_unproven);
}

TEST_F(DispatchTest, HeldInputOfAnotherUserIsAContextThatCannotBeProven) {
  s_.hello();
  s_.input("down", key_event(65, true));
  ASSERT_EQ(s_.reply(kControl), input_result("down"));
  s_.services.binding = std::optional<std::string>("user-b");
  s_.input("next", key_event(66, true));
  EXPECT_EQ(s_.reply(kControl), input_result("next", "HeldInputContextUnproven"));
  new_log();
  s_.pointer(1, 1, 1);
  EXPECT_EQ(new_log(), std::vector<std::string>{"Dropped WebRTC pointer input while held-input context is unproven"});
  s_.services.binding = std::optional<std::string>("user-a");
  s_.input("up", key_event(65, false));
  EXPECT_EQ(s_.reply(kControl), input_result("up"));
}

TEST_F(DispatchTest, PointerMessagesRunInSeqOrderAndAnswerNothing) {
  s_.hello();
  new_log();
  s_.pointer(5, 100, 100);
  s_.pointer(4, 200, 200);
  s_.pointer(6, 300, 300);
  EXPECT_EQ(injected().size(), 2u) << "5 and 6";
  EXPECT_EQ(new_log(), std::vector<std::string>{"Dropped stale unordered WebRTC pointer event"});
  EXPECT_TRUE(s_.take(kPointer).empty());

  s_.stream("Default", kGeneration + 1);
  s_.pointer(2, 1, 1);
  EXPECT_EQ(injected().size(), 1u) << "a desktop change clears the last sequence";

  sink_->script_inserted({0});
  s_.pointer(3, 1, 1);
  const auto lines = new_log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WebRTC pointer rejected: \"SendInputFailed\"");
  s_.pointer(3, 2, 2);
  EXPECT_EQ(new_log(), std::vector<std::string>{"Dropped stale unordered WebRTC pointer event"})
      << "a failed event still advanced the sequence";
  injected();  // the refused attempt

  s_.send(kPointer, Json{{"type", "pointer"}, {"id", "p"}, {"seq", 9}, {"event", {{"type", "mouse_move"}, {"x", 1}, {"y", 1}}}});
  EXPECT_TRUE(new_log().empty()) << "no desktop_generation: dropped without a word";
  EXPECT_TRUE(injected().empty());
  EXPECT_FALSE(s_.take(kControl).empty()) << "a desktop report went to the hello's channel";
}

TEST_F(DispatchTest, ClipboardTextIsWrittenAndReadOnTheStreamedDesktop) {
  s_.hello();
  const auto set = [&](const std::string& text, Json generation) {
    Json m{{"type", "clipboard_set"}, {"id", "cs"}, {"text", text}};
    if (!generation.is_null()) m["desktop_generation"] = generation;
    s_.send(kClipboard, m);
    return s_.reply(kClipboard);
  };
  const auto get = [&]() {
    s_.send(kClipboard, Json{{"type", "clipboard_get"}, {"id", "cg"}, {"desktop_generation", kGeneration}});
    return s_.reply(kClipboard);
  };
  EXPECT_EQ(set("h\xC3\xA9llo", kGeneration), clipboard_result("cs", nullptr));
  EXPECT_EQ(get(), clipboard_result("cg", "h\xC3\xA9llo"));
  EXPECT_EQ(set("later", nullptr), clipboard_result("cs", nullptr, "DesktopTransition"));
  EXPECT_EQ(set(std::string(61441, 'x'), kGeneration), clipboard_result("cs", nullptr, "clipboard text exceeds 60 KiB"));
  EXPECT_EQ(set(std::string("a\0b", 3), kGeneration),
            clipboard_result("cs", nullptr, "clipboard text contains a null character"));
  EXPECT_EQ(get(), clipboard_result("cg", "h\xC3\xA9llo")) << "the refused writes changed nothing";

  set_clipboard(std::u16string(33000, u'"'));  // 33,000 bytes, twice that as JSON
  EXPECT_EQ(get(), clipboard_result("cg", nullptr, "clipboard response exceeds the DataChannel message limit"));

  s_.set_bounds(std::nullopt);
  EXPECT_EQ(get(), clipboard_result("cg", nullptr, "DesktopTransition"));
  EXPECT_TRUE(injected().empty());
}

}  // namespace
}  // namespace ostrel::service::webrtc
