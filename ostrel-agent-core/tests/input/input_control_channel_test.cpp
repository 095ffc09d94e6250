#include "input/input_control/channel.hpp"

#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "support/input_command_server.hpp"

namespace ostrel::core::input_control {
namespace {

using testing::CommandEnvelope;
using testing::InputCommandServer;
using K = InputControlErrorKind;
using E = InputEvent;

const InputEvent kKey{E::Key{65, true}};

TEST(InputControlChannel, BuildingChecksTheDeviceFirstThenTheEndpoint) {
  InputCommandServer server;
  auto build = [&](std::string_view endpoint, std::string device) {
    return AgentInputControl::create(endpoint, std::move(device), server.self(), nullptr, server.credentials());
  };
  for (const std::string& device : {std::string("a/b"), std::string(), std::string(129, 'd'), std::string("."), std::string("..")}) {
    auto c = build("not an endpoint", device);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, K::kInvalidDeviceId) << device;
    EXPECT_EQ(c.error().text(), "device id contains unsupported path characters");
  }
  auto v2 = build("https://gw.example:8443/api/v2/agents/heartbeat", "dev-1");
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->next_address(), "https://gw.example:8443/api/v2/agents/dev-1/commands/next");
  EXPECT_EQ(v2->session_address(), "https://gw.example:8443/api/v2/agents/dev-1/sessions");
  EXPECT_EQ(v2->ack_address("s-1", "c.1"), "https://gw.example:8443/api/v2/agents/dev-1/sessions/s-1/commands/c.1/ack");
  auto legacy = build("https://gw.example/agents/heartbeat", "dev-1");
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->next_address(), "https://gw.example/agents/dev-1/commands/next");
  for (const char* endpoint : {"http://gw.example/api/v2/agents/heartbeat", "https://gw.example/api/v3/heartbeat"}) {
    auto c = build(endpoint, "dev-1");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), "control endpoint must be an https heartbeat endpoint");
  }
}

TEST(InputControlChannel, AValidCommandOnceThenItsReplayIsRefused) {
  InputCommandServer server;
  auto channel = server.channel();
  EXPECT_EQ(channel.poll().value(), std::nullopt) << "204";
  const KeyCommand c = server.command("cmd-1", kKey);
  const std::string reply = server.command_reply(c);
  server.queue_poll({reply, std::nullopt});
  server.queue_poll({reply, std::nullopt});
  EXPECT_EQ(channel.poll().value(), c);
  auto replay = channel.poll();
  ASSERT_FALSE(replay.ok());
  EXPECT_EQ(replay.error().text(), "administrator command signature rejected: signed message was already processed");
}

TEST(InputControlChannel, EveryRefusalHasItsKind) {
  InputCommandServer server;
  auto channel = server.channel();
  struct Case {
    const char* what;
    std::function<std::string()> reply;
    K kind;
  };
  const KeyCommand good = server.command("cmd-1", kKey);
  auto with = [&](CommandEnvelope e) { return [&server, good, e] { return server.command_reply(good, e); }; };
  auto command_with = [&](std::function<void(KeyCommand&)> change) {
    return [&server, good, change] {
      KeyCommand c = good;
      change(c);
      return server.command_reply(c);
    };
  };
  const std::string event_text = R"({"type":"key","virtual_key":65,"pressed":true})";
  const Case cases[] = {
      {"empty body", [] { return std::string(); }, K::kJson},
      {"garbage", [] { return std::string("{nope"); }, K::kJson},
      {"other key id", with({.key_id = "hpke-other"}), K::kWrongDevice},
      {"other device", with({.device_id = "dev-other"}), K::kWrongDevice},
      {"other kind", with({.hpke_kind = "session_grant"}), K::kWrongDevice},
      {"payload kind", with({.payload_kind = "session_grant"}), K::kInvalidCommand},
      {"no body", with({.omit_body = true}), K::kInvalidCommand},
      {"no session id", with({.omit_session_id = true}), K::kInvalidCommand},
      {"other session id", with({.session_id = "session-2"}), K::kInvalidCommand},
      {"other expiry", with({.expires_at_ms = good.expires_at_ms + 1}), K::kInvalidCommand},
      {"id of 129", command_with([](KeyCommand& c) { c.id = std::string(129, 'i'); }), K::kInvalidCommand},
      {"id with a slash", command_with([](KeyCommand& c) { c.id = "a/b"; }), K::kInvalidCommand},
      {"id of two dots", command_with([](KeyCommand& c) { c.id = ".."; }), K::kInvalidCommand},
      {"session id of one dot",
       [&server, good] {
         KeyCommand c = good;
         c.session_id = ".";
         return server.command_reply(c, {.session_id = "."});
       },
       K::kInvalidCommand},
      {"invalid event", command_with([](KeyCommand& c) { c.input = InputEvent{E::Key{0, true}}; }),
       K::kInvalidCommand},
      {"other device in the command", command_with([](KeyCommand& c) { c.device_id = "dev-other"; }),
       K::kWrongDevice},
      {"command field twice",
       with({.body_json = R"({"id":"cmd-1","id":"cmd-2","session_id":"session-1","device_id":"dev-input-1","expires_at_ms":)" +
                          std::to_string(good.expires_at_ms) + R"(,"input":)" + event_text + "}"}),
       K::kJson},
      {"unreadable command", with({.body_json = R"({"id":"cmd-1"})"}), K::kJson},
  };
  for (const Case& c : cases) {
    server.queue_poll({c.reply(), std::nullopt});
    auto polled = channel.poll();
    ASSERT_FALSE(polled.ok()) << c.what;
    EXPECT_EQ(polled.error().kind, c.kind) << c.what << ": " << polled.error().text();
  }
  server.queue_poll({std::nullopt, "HTTP status 401"});
  EXPECT_EQ(channel.poll().error().text(), "control transport failed: HTTP status 401");
  EXPECT_TRUE(server.acks().empty()) << "nothing refused is acknowledged";
}

TEST(InputControlChannel, AcknowledgementsGoToTheirAddressAndOnlyTwoXxCounts) {
  InputCommandServer server;
  auto channel = server.channel();
  const CommandAck ack = rejected_command_ack("cmd-1", "session-1", CommandFailure::kHelperUnavailable);
  ASSERT_TRUE(channel.acknowledge(ack).ok());
  ASSERT_EQ(server.acks().size(), 1u);
  EXPECT_EQ(server.acks()[0].address, "https://gw.example/api/v2/agents/dev-input-1/sessions/session-1/commands/cmd-1/ack");
  EXPECT_EQ(json::write_compact(server.acks()[0].payload).value(),
            R"({"command_id":"cmd-1","session_id":"session-1","result":"rejected","reason":"helper_unavailable"})");

  server.queue_ack({204, std::nullopt});
  EXPECT_TRUE(channel.acknowledge(ack).ok());
  server.queue_ack({409, std::nullopt});
  EXPECT_EQ(channel.acknowledge(ack).error().text(),
            "control transport failed: unexpected control acknowledgement status 409");
  server.queue_ack({200, "HTTP status 500"});
  EXPECT_EQ(channel.acknowledge(ack).error().text(), "control transport failed: HTTP status 500");

  const std::size_t sent = server.acks().size();
  for (const char* bad : {"a/b", "..", "", "."}) {
    auto refused = channel.acknowledge(rejected_command_ack("cmd-1", bad, CommandFailure::kExpired));
    EXPECT_EQ(refused.error().kind, K::kInvalidCommand) << bad;
    EXPECT_EQ(channel.acknowledge(rejected_command_ack(bad, "s", CommandFailure::kExpired)).error().kind,
              K::kInvalidCommand);
  }
  EXPECT_EQ(server.acks().size(), sent) << "nothing sent";
}

TEST(InputControlError, Texts) {
  EXPECT_EQ(InputControlError::of(K::kInvalidCommand).text(), "command id or session id is invalid");
  EXPECT_EQ(InputControlError::of(K::kWrongDevice).text(), "command is addressed to a different device");
  EXPECT_EQ(InputControlError::json("x").text(), "control JSON failed: x");
  EXPECT_EQ(InputControlError::signature(VerifyError::kNotCurrentlyValid).text(),
            "administrator command signature rejected: signed message is not currently valid");
}

}  // namespace
}  // namespace ostrel::core::input_control
