#include "support_runtime/support_ui.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/process.hpp"
#include "support_runtime/support_grant.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/support_window.hpp"
#include "support_runtime/window_launcher.hpp"
#include "support/support_world.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace tokens = platform::tokens;

constexpr std::uint64_t kNow = 1'700'000'000'000;
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kDigest(64, 'e');
const std::string kBinding(64, 'b');

SupportGrant grant() {
  SupportGrant g;
  g.room_id = "room-1";
  g.epoch = 1;
  g.grant_revision = 1;
  g.controller_kind = ControllerKind::kHuman;
  g.controller_session_id = "media-session-1";
  g.controller_connection_id = "7";
  g.expires_at_ms = kNow + 60'000;
  g.policy_revision = 3;
  g.participants = {{"p-1", "Alice", "viewer", false}, {"p-2", "Bob & Co", "operator", true}};
  return g;
}

// A request line as the parent writes it, before any change a test makes.
std::string request_text(const std::string& kind, const UiScope& scope, const std::string& nonce = kNonce,
                         const std::string& digest = kDigest) {
  UiRequestEnvelope envelope{kind == "status" ? UiRequestKind::kStatus : UiRequestKind::kConfirm, &scope, nonce,
                             digest, kBinding};
  auto text = ui_request_text(envelope);
  EXPECT_TRUE(text.ok());
  std::string out = text.value_or("");
  if (kind != "status" && kind != "confirm") {
    const std::string from = "\"kind\":\"confirm\"";
    out.replace(out.find(from), from.size(), "\"kind\":\"" + kind + "\"");
  }
  return out;
}

std::string support_request(const std::string& kind = "confirm") { return request_text(kind, SupportScope{grant()}); }
std::string screenshot_request(std::uint64_t expires = kNow + 1000, const std::string& id = "shot-1") {
  return request_text("confirm", ScreenshotScope{id, expires});
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The child's world with every check passing; the window answers `outcome`.
struct FakeChild {
  bool console_user = true;
  bool desktop = true;
  std::optional<std::string> binding = kBinding;
  std::uint32_t outcome = windows_ui::kOutcomeApprove;
  std::function<void()> while_shown;
  int windows = 0;
  bool last_status = false;

  UiSteps steps() {
    UiSteps s;
    s.active_console_user = [this] { return console_user; };
    s.user_binding = [this] { return binding; };
    s.interactive_desktop = [this] { return desktop; };
    s.show_window = [this](const UiScope&, bool status) {
      ++windows;
      last_status = status;
      if (while_shown) while_shown();
      return outcome;
    };
    s.now_ms = [] { return kNow; };
    return s;
  }
};

TEST(SupportUiRequest, TheParentsLineReadsBackWhole) {
  auto request = parse_ui_request(support_request());
  ASSERT_TRUE(request.ok()) << request.error().message();
  EXPECT_EQ(request->kind, "confirm");
  EXPECT_EQ(request->nonce, kNonce);
  EXPECT_EQ(request->grant_digest, kDigest);
  EXPECT_EQ(request->user_binding, kBinding);
  ASSERT_TRUE(std::holds_alternative<SupportScope>(request->scope));
  EXPECT_EQ(std::get<SupportScope>(request->scope).grant, grant());

  auto shot = parse_ui_request(" \r\n" + screenshot_request() + " \r");
  ASSERT_TRUE(shot.ok()) << "JSON white space around the object is allowed";
  EXPECT_EQ(std::get<ScreenshotScope>(shot->scope), (ScreenshotScope{"shot-1", kNow + 1000}));
}

TEST(SupportUiRequest, AnythingButTheListedMembersRefusesTheLine) {
  const std::string support = support_request();
  const std::string shot = screenshot_request();
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"extra top-level member", replaced(support, "{\"kind\"", "{\"extra\":1,\"kind\"")},
      {"extra member in the support scope", replaced(support, "{\"scope\":\"support\"", "{\"x\":1,\"scope\":\"support\"")},
      {"extra member in the screenshot scope",
       replaced(shot, "{\"scope\":\"screenshot\"", "{\"x\":\"y\",\"scope\":\"screenshot\"")},
      {"grant in a screenshot scope", replaced(shot, "\"request_id\"", "\"grant\":{},\"request_id\"")},
      {"extra member in the grant", replaced(support, "\"schema_version\"", "\"x\":1,\"schema_version\"")},
      {"unknown tag", replaced(shot, "\"scope\":\"screenshot\"", "\"scope\":\"Screenshot\"")},
      {"missing tag", replaced(shot, "\"scope\":\"screenshot\",", "")},
      {"missing nonce", replaced(support, "\"nonce\":\"" + kNonce + "\",", "")},
      {"missing user binding", replaced(support, ",\"user_binding\":\"" + kBinding + "\"", "")},
      {"repeated member", replaced(support, "{\"kind\":\"confirm\"", "{\"kind\":\"confirm\",\"kind\":\"confirm\"")},
      {"number for a string", replaced(support, "\"nonce\":\"" + kNonce + "\"", "\"nonce\":1")},
      {"signed expiry", replaced(shot, "\"expires_at_ms\":", "\"expires_at_ms\":-")},
      {"not an object", "[]"},
      {"trailing data", support + "x"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_ui_request(c.text).ok()) << c.name;
    FakeChild child;
    EXPECT_EQ(answer_ui_request(c.text, child.steps(), nullptr), std::nullopt) << c.name;
    EXPECT_EQ(child.windows, 0) << c.name;
  }
}

TEST(SupportUiRequest, FormChecksRefuseWithoutAWindow) {
  const struct {
    const char* name;
    std::string text;
    bool answered;
  } cases[] = {
      {"nonce of 31", request_text("confirm", SupportScope{grant()}, kNonce.substr(1)), false},
      {"nonce of 33", request_text("confirm", SupportScope{grant()}, kNonce + "0"), false},
      {"nonce with g", request_text("confirm", SupportScope{grant()}, "g" + kNonce.substr(1)), false},
      {"upper-case nonce", request_text("confirm", SupportScope{grant()}, "0123456789ABCDEF0123456789ABCDEF"), true},
      {"digest of 63", request_text("confirm", SupportScope{grant()}, kNonce, kDigest.substr(1)), false},
      {"upper-case digest", request_text("confirm", SupportScope{grant()}, kNonce, std::string(64, 'F')), true},
      {"kind Confirm", support_request("Confirm"), false},
      {"kind other", support_request("ask"), false},
      {"status of a screenshot", replaced(screenshot_request(), "\"kind\":\"confirm\"", "\"kind\":\"status\""), false},
      {"status of a session", support_request("status"), true},
      {"screenshot expiring in 8 h", screenshot_request(kNow + 28'800'000), true},
      {"screenshot expiring in 8 h and 1 ms", screenshot_request(kNow + 28'800'001), false},
      {"screenshot expiring now", screenshot_request(kNow), false},
      {"id with : and .", screenshot_request(kNow + 1, "a:b.c_d-e"), true},
      {"id with /", screenshot_request(kNow + 1, "a/b"), false},
      {"id with a blank", screenshot_request(kNow + 1, "a b"), false},
      {"empty id", screenshot_request(kNow + 1, ""), false},
      {"id of 129", screenshot_request(kNow + 1, std::string(129, 'a')), false},
      {"expired grant", request_text("confirm", SupportScope{[] {
                                       auto g = grant();
                                       g.expires_at_ms = kNow;
                                       return g;
                                     }()}),
       false},
  };
  for (const auto& c : cases) {
    FakeChild child;
    UiRequest parsed;
    const auto decision = answer_ui_request(c.text, child.steps(), &parsed);
    EXPECT_EQ(decision.has_value(), c.answered) << c.name;
    EXPECT_EQ(child.windows, c.answered ? 1 : 0) << c.name;
    if (c.answered) {
      auto direct = parse_ui_request(c.text);
      ASSERT_TRUE(direct.ok());
      EXPECT_EQ(parsed.nonce, direct->nonce) << "echoed as sent";
    }
  }
}

TEST(SupportUiRequest, TheConsoleUserIsCheckedBeforeAndAfterTheWindow) {
  const struct {
    const char* name;
    std::function<void(FakeChild&)> set_up;
    UiDecision expected;
    int windows;
  } cases[] = {
      {"all well", [](FakeChild&) {}, UiDecision::kApprove, 1},
      {"not the console user", [](FakeChild& c) { c.console_user = false; }, UiDecision::kUnavailable, 0},
      {"no binding", [](FakeChild& c) { c.binding.reset(); }, UiDecision::kUnavailable, 0},
      {"another binding", [](FakeChild& c) { c.binding = std::string(64, 'c'); }, UiDecision::kUnavailable, 0},
      {"not on the interactive desktop", [](FakeChild& c) { c.desktop = false; }, UiDecision::kUnavailable, 0},
      {"locked while shown",
       [](FakeChild& c) { c.while_shown = [&c] { c.desktop = false; }; }, UiDecision::kUnavailable, 1},
      {"another logon while shown",
       [](FakeChild& c) { c.while_shown = [&c] { c.binding = std::string(64, 'c'); }; }, UiDecision::kUnavailable, 1},
      {"another user's session while shown",
       [](FakeChild& c) { c.while_shown = [&c] { c.console_user = false; }; }, UiDecision::kUnavailable, 1},
  };
  for (const auto& c : cases) {
    FakeChild child;
    c.set_up(child);
    EXPECT_EQ(answer_ui_request(support_request(), child.steps(), nullptr), c.expected) << c.name;
    EXPECT_EQ(child.windows, c.windows) << c.name;
  }
}

TEST(SupportUiRequest, OutcomesBecomeDecisionsByMode) {
  using windows_ui::kOutcomeApprove;
  using windows_ui::kOutcomeDeny;
  using windows_ui::kOutcomeExpired;
  using windows_ui::kOutcomeNone;
  using windows_ui::kOutcomeStop;
  const struct {
    const char* kind;
    std::uint32_t outcome;
    UiDecision expected;
  } cases[] = {
      {"confirm", kOutcomeApprove, UiDecision::kApprove}, {"confirm", kOutcomeDeny, UiDecision::kDeny},
      {"confirm", kOutcomeStop, UiDecision::kDeny},       {"confirm", kOutcomeExpired, UiDecision::kDeny},
      {"confirm", kOutcomeNone, UiDecision::kDeny},       {"status", kOutcomeStop, UiDecision::kStop},
      {"status", kOutcomeApprove, UiDecision::kDeny},     {"status", kOutcomeExpired, UiDecision::kDeny},
  };
  for (const auto& c : cases) {
    FakeChild child;
    child.outcome = c.outcome;
    EXPECT_EQ(answer_ui_request(support_request(c.kind), child.steps(), nullptr), c.expected)
        << c.kind << " " << c.outcome;
    EXPECT_EQ(child.last_status, std::string(c.kind) == "status");
  }
}

TEST(SupportUiReply, MembersInSortedOrderCompactWithOneLineFeed) {
  auto line = ui_response_line(kNonce, kDigest, UiDecision::kUnavailable);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"decision\":\"unavailable\",\"grant_digest\":\"" + kDigest + "\",\"nonce\":\"" + kNonce +
                       "\"}\n");
  auto back = parse_ui_response(line->substr(0, line->size() - 1));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->decision, UiDecision::kUnavailable);
}

TEST(SupportWindowBody, SessionLinesAndTheScreenshotQuestion) {
  EXPECT_EQ(windows_ui::window_body(SupportScope{grant()}, false),
            "Room: room-1\n"
            "Controller: Human (media-session-1)\n"
            "Expires (UTC epoch milliseconds): 1700000060000\n"
            "Alice (viewer)\n"
            "Bob & Co (operator) \u2014 can control\n"
            "Allow this remote support session?");
  SupportGrant none = grant();
  none.controller_kind = ControllerKind::kNone;
  none.controller_session_id.reset();
  none.controller_connection_id.reset();
  none.participants.clear();
  EXPECT_EQ(windows_ui::window_body(SupportScope{none}, true),
            "Room: room-1\nController: None (none)\nExpires (UTC epoch milliseconds): 1700000060000\n"
            "This remote support session is active.");
  EXPECT_EQ(windows_ui::window_body(ScreenshotScope{"s", kNow}, false),
            "Allow Ostrel to capture and send one screenshot to the administrator?");
  EXPECT_EQ(windows_ui::render_window(ScreenshotScope{"s", kNow + 1000}, true), windows_ui::kOutcomeExpired)
      << "a status window of a screenshot is refused at once";
}

tokens::Token user(tokens::ElevationType type, bool elevated) {
  tokens::Token t;
  t.user_sid = "S-1-5-21-3623811015-3361044348-30300820-1013";
  t.logon_id = {0x1000, 0};
  t.session_id = 1;
  t.elevation_type = type;
  t.elevated = elevated;
  return t;
}

TEST(SupportWindowLauncher, TheLaunchTokenIsNeverElevated) {
  auto full = windows_ui::launch_token(tokens::TokenHandle(user(tokens::ElevationType::kFull, true)));
  ASSERT_TRUE(full.ok());
  EXPECT_FALSE(full->token().elevated) << "the linked token";
  EXPECT_NE(full->token().logon_id, user(tokens::ElevationType::kFull, true).logon_id);

  auto limited = windows_ui::launch_token(tokens::TokenHandle(user(tokens::ElevationType::kLimited, false)));
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->token(), user(tokens::ElevationType::kLimited, false)) << "a duplicate";

  EXPECT_EQ(windows_ui::launch_token(tokens::TokenHandle(user(tokens::ElevationType::kDefault, true))).error(),
            windows_ui::kUiUnavailable)
      << "an elevated duplicate";

  platform::faults::inject("DuplicateTokenEx", 5);
  EXPECT_EQ(windows_ui::launch_token(tokens::TokenHandle(user(tokens::ElevationType::kLimited, false))).error(),
            windows_ui::kUiUnavailable);
  platform::faults::inject("GetTokenInformation(TokenLinkedToken)", 1312);
  EXPECT_EQ(windows_ui::launch_token(tokens::TokenHandle(user(tokens::ElevationType::kFull, true))).error(),
            windows_ui::kUiUnavailable);
}

TEST(SupportWindowLauncher, TheReplyIsTheOutputUpToItsFirstLineFeedAndNoFurther) {
  using windows_ui::reply_line;
  EXPECT_EQ(reply_line("{}\nmore\n"), "{}\n");
  const std::string longest = std::string(16'383, ' ') + "\n";
  EXPECT_EQ(reply_line(longest + "x"), longest);
  const std::string too_long(20'000, ' ');
  EXPECT_EQ(reply_line(too_long).size(), 16'385u) << "one byte past a whole line";
  EXPECT_EQ(reply_line(""), "");
}

TEST(SupportWindowLauncher, EveryWindowReturnsWithinItsDeadline) {
  testing::SupportWorld world;
  const auto binding = world.binding();
  ASSERT_TRUE(binding.has_value());
  testing::TempDir scratch;
  struct Case {
    const char* name;
    const char* body;
    std::optional<std::string> reply;  // nullopt: unavailable
  };
  const Case cases[] = {
      {"prints and exits", "read line; echo \"$line\"", "request\n"},
      // A reply without its line feed was read after the exit until the
      // background child let go of the pipe.
      {"exits leaving a background child on the pipes", "/bin/sleep 60 & printf reply", "reply"},
      {"never exits", "exec /bin/sleep 60", std::nullopt},
      {"floods the pipe", "/usr/bin/head -c 3000000 /dev/zero | /usr/bin/tr '\\0' x", std::string(16'385, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto window = scratch.path() / "window.sh";
    testing::write_file(window, std::string("#!/bin/sh\n") + c.body + "\n");
    std::filesystem::permissions(window, std::filesystem::perms::owner_all);
    const std::string line = "request\n";
    const windows_ui::WindowLaunch launch{window, world.console().id, *binding, line, now_ms() + 8'000};
    const auto started = std::chrono::steady_clock::now();
    auto reply = windows_ui::launch_support_window(launch);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
    if (c.reply) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(*reply, *c.reply);
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), windows_ui::kUiUnavailable);
    }
  }
}

}  // namespace
}  // namespace ostrel::service::support_runtime
