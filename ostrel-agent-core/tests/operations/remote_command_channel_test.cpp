// The remote-command channel against the test-side Gateway: the grant reader
// and its checks as tables, the routing of inspection queries, every refusal
// of the poll (which runs nothing and posts nothing), result delivery with
// its retries, and the worker's cadence on a fake clock.
#include "operations/remote_command/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/named_thread.hpp"
#include "operations/inspection/windows.hpp"
#include "operations/remote_command/approved_command.hpp"
#include "support/operation_server.hpp"

namespace ostrel::core::remote_command {
namespace {

using namespace std::chrono_literals;
using testing::GrantEnvelope;
using testing::kOperationDevice;
using testing::OperationReply;
using testing::OperationServer;

constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr const char* kPollId = "0123456789abcdef0123456789abcdef";

CommandGrant good_grant(std::uint64_t now = kNow, std::string poll_id = kPollId) {
  CommandGrant g;
  g.id = "cmd-1";
  g.device_id = kOperationDevice;
  g.command = "Get-Service";
  g.timeout_seconds = 30;
  g.issued_at_ms = now;
  g.expires_at_ms = now + 60'000;
  g.poll_request_id = std::move(poll_id);
  return g;
}

json::Object grant_members(const CommandGrant& g) {
  return json::Object{
      {"id", g.id},
      {"device_id", g.device_id},
      {"command", g.command},
      {"timeout_seconds", g.timeout_seconds},
      {"issued_at_ms", g.issued_at_ms},
      {"expires_at_ms", g.expires_at_ms},
      {"poll_request_id", g.poll_request_id},
  };
}

TEST(RemoteCommandGrantReader, EveryMemberOnceOthersIgnored) {
  const std::string good =
      R"({"id":"cmd-1","device_id":"dev","command":"Get-Date","timeout_seconds":30,)"
      R"("issued_at_ms":1,"expires_at_ms":18446744073709551615,"poll_request_id":"p"})";
  auto read = parse_command_grant(good);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read->command, "Get-Date");

  auto with = [&](std::string_view member, std::string_view replacement) {
    std::string text = good;
    const std::size_t at = text.find(member);
    const std::size_t end = text.find_first_of(",}", at);
    return text.replace(at, end - at, replacement);
  };
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  } cases[] = {
      {"unknown members are ignored", R"({"extra":[1,{"x":null}],)" + good.substr(1), true},
      {"an unknown member may repeat", R"({"x":1,"x":2,)" + good.substr(1), true},
      {"a member given twice", R"({"id":"cmd-0",)" + good.substr(1), false},
      {"a member missing", with(R"("poll_request_id":"p")", R"("other":"p")"), false},
      {"a negative time", with(R"("issued_at_ms":1)", R"("issued_at_ms":-1)"), false},
      {"a fraction", with(R"("timeout_seconds":30)", R"("timeout_seconds":30.0)"), false},
      {"an exponent", with(R"("timeout_seconds":30)", R"("timeout_seconds":3e1)"), false},
      {"beyond 64 bits", with(R"("issued_at_ms":1)", R"("issued_at_ms":18446744073709551616)"), false},
      {"a number as text", with(R"("timeout_seconds":30)", R"("timeout_seconds":"30")"), false},
      {"null text", with(R"("command":"Get-Date")", R"("command":null)"), false},
      {"the array form", R"(["cmd-1","dev","Get-Date",30,1,2,"p"])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_command_grant(c.text).ok(), c.readable) << c.name << ": " << c.text;
  }
}

TEST(RemoteCommandGrantCheck, EachRuleAtItsEdges) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::function<void(CommandGrant&)> edit;
    GrantCheck expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](CommandGrant&) {}, GrantCheck::kPassed},
      {"id of 128", [](CommandGrant& g) { g.id = std::string(128, 'a'); }, GrantCheck::kPassed},
      {"id of 129", [](CommandGrant& g) { g.id = std::string(129, 'a'); }, GrantCheck::kIdentifier},
      {"id with a dot", [](CommandGrant& g) { g.id = "cmd.1"; }, GrantCheck::kIdentifier},
      {"id of two dots", [](CommandGrant& g) { g.id = ".."; }, GrantCheck::kIdentifier},
      {"empty id", [](CommandGrant& g) { g.id.clear(); }, GrantCheck::kIdentifier},
      {"another device", [](CommandGrant& g) { g.device_id = "dev-op-2"; }, GrantCheck::kDevice},
      {"device differing in case", [](CommandGrant& g) { g.device_id = "DEV-OP-1"; }, GrantCheck::kDevice},
      {"an earlier poll's id", [](CommandGrant& g) { g.poll_request_id = std::string(32, 'f'); },
       GrantCheck::kPollRequest},
      {"time-out 0", [](CommandGrant& g) { g.timeout_seconds = 0; }, GrantCheck::kTimeout},
      {"time-out 3601", [](CommandGrant& g) { g.timeout_seconds = 3601; }, GrantCheck::kTimeout},
      {"time-out 1",
       [](CommandGrant& g) {
         g.timeout_seconds = 1;
         g.expires_at_ms = kNow + 1001;
       },
       GrantCheck::kPassed},
      {"time-out 3600",
       [](CommandGrant& g) {
         g.timeout_seconds = 3600;
         g.expires_at_ms = kNow + 3'600'001;
       },
       GrantCheck::kPassed},
      {"command of 8192 bytes", [](CommandGrant& g) { g.command = std::string(8192, 'x'); }, GrantCheck::kPassed},
      {"command of 8193 bytes", [](CommandGrant& g) { g.command = std::string(8193, 'x'); }, GrantCheck::kCommand},
      {"white space only (with U+3000 and U+0085)", [](CommandGrant& g) { g.command = " \t\r\n\xE3\x80\x80\xC2\x85"; },
       GrantCheck::kCommand},
      {"a zero-width space is not white space", [](CommandGrant& g) { g.command = "\xE2\x80\x8B"; },
       GrantCheck::kPassed},
      {"a NUL", [](CommandGrant& g) { g.command = std::string("a\0b", 3); }, GrantCheck::kCommand},
      {"issued 30 s ahead", [](CommandGrant& g) { g.issued_at_ms = kNow + 30'000; }, GrantCheck::kPassed},
      {"issued 30 s and 1 ms ahead", [](CommandGrant& g) { g.issued_at_ms = kNow + 30'001; },
       GrantCheck::kIssuedInFuture},
      {"expiry at now plus the time-out", [](CommandGrant& g) { g.expires_at_ms = kNow + 30'000; },
       GrantCheck::kExpiresTooSoon},
      {"expiry 1 ms later", [](CommandGrant& g) { g.expires_at_ms = kNow + 30'001; }, GrantCheck::kPassed},
      {"expiry at issue plus time-out plus 70 s", [](CommandGrant& g) { g.expires_at_ms = kNow + 100'000; },
       GrantCheck::kPassed},
      {"1 ms more", [](CommandGrant& g) { g.expires_at_ms = kNow + 100'001; }, GrantCheck::kExpiresTooLate},
      {"sums saturate instead of wrapping",
       [](CommandGrant& g) {
         g.issued_at_ms = kMax - 10;
         g.expires_at_ms = kMax;
       },
       GrantCheck::kIssuedInFuture},
      {"largest expiry with an issue near the top",
       [](CommandGrant& g) {
         g.issued_at_ms = kNow;
         g.expires_at_ms = kMax;
       },
       GrantCheck::kExpiresTooLate},
      // Faults of several rules: the first in order decides.
      {"bad id and device", [](CommandGrant& g) {
         g.id = "a/b";
         g.device_id = "other";
       },
       GrantCheck::kIdentifier},
      {"bad time-out and command", [](CommandGrant& g) {
         g.timeout_seconds = 0;
         g.command.clear();
       },
       GrantCheck::kTimeout},
      {"issued ahead and expiry too late", [](CommandGrant& g) {
         g.issued_at_ms = kNow + 40'000;
         g.expires_at_ms = kMax;
       },
       GrantCheck::kIssuedInFuture},
  };
  for (const Case& c : cases) {
    CommandGrant g = good_grant();
    c.edit(g);
    EXPECT_EQ(check_grant(g, kOperationDevice, kPollId, kNow), c.expected) << c.name;
  }
  // The clock saturates too: a now near the top refuses every expiry.
  EXPECT_EQ(check_grant(good_grant(), kOperationDevice, kPollId, kMax - 5), GrantCheck::kExpiresTooSoon);
}

TEST(RemoteCommandResult, FiveMembersWithANullExitCode) {
  CommandResult done{"completed", 0, "out\n", "", true};
  EXPECT_EQ(json::write_compact(command_result_value(done)).value(),
            R"({"status":"completed","exit_code":0,"stdout":"out\n","stderr":"","output_truncated":true})");
  CommandResult negative{"failed", -1, "", "boom", false};
  EXPECT_EQ(json::write_compact(command_result_value(negative)).value(),
            R"({"status":"failed","exit_code":-1,"stdout":"","stderr":"boom","output_truncated":false})");
  EXPECT_EQ(json::write_compact(command_result_value(windows_process::cancelled_result())).value(),
            R"({"status":"cancelled","exit_code":null,"stdout":"","stderr":"","output_truncated":false})");
  EXPECT_EQ(json::write_compact(command_result_value(start_failure_result())).value(),
            R"({"status":"failed","exit_code":null,"stdout":"","stderr":"Command process could not be started safely",)"
            R"("output_truncated":false})");
}

// Executors that count their calls and answer as told.
struct CountingExecutors {
  int powershell_calls = 0;
  int inspect_calls = 0;
  std::optional<CommandResult> powershell_answer = CommandResult{"completed", 0, "ran", "", false};
  Result<json::Value, std::string> inspect_answer = json::Value(json::Object{{"items", json::Array{}}});
  CommandGrant last_grant;

  Executors executors() {
    Executors e;
    e.powershell = [this](const CommandGrant& grant, const std::atomic<bool>&) {
      ++powershell_calls;
      last_grant = grant;
      return powershell_answer;
    };
    e.inspect = [this](const inspection::InspectionQuery&) {
      ++inspect_calls;
      return inspect_answer;
    };
    return e;
  }
};

TEST(RemoteCommandRouting, InspectionsNeverReachPowerShell) {
  // A document of exactly `bytes` of compact JSON text.
  auto document_of = [](std::size_t bytes) {
    const std::size_t overhead = std::string(R"({"items":[],"pad":""})").size();
    return json::Value(json::Object{{"items", json::Array{}}, {"pad", std::string(bytes - overhead, 'x')}});
  };
  struct Case {
    const char* name;
    std::string command;
    bool stop;
    std::optional<Result<json::Value, std::string>> inspect;
    CommandResult expected;
    int powershell_calls;
    int inspect_calls;
  };
  const std::string services = R"(OSTREL_INSPECTION_V1:{"kind":"services"})";
  const std::vector<Case> cases = {
      {"the stem alone", "OSTREL_INSPECTION_", false, {}, inspection_failed(kUnsupportedInspectionVersion), 0, 0},
      {"another version", R"(OSTREL_INSPECTION_V2:{"kind":"services"})", false, {},
       inspection_failed(kUnsupportedInspectionVersion), 0, 0},
      {"a lower-case v", R"(OSTREL_INSPECTION_v1:{"kind":"services"})", false, {},
       inspection_failed(kUnsupportedInspectionVersion), 0, 0},
      {"the prefix without a query", "OSTREL_INSPECTION_V1:", false, {}, inspection_failed(kInvalidInspection), 0, 0},
      {"a query out of bounds", R"(OSTREL_INSPECTION_V1:{"kind":"services","page_size":101})", false, {},
       inspection_failed(kInvalidInspection), 0, 0},
      {"stopped before it runs", services, true, {}, inspection_failed(kInspectionCanceled), 0, 0},
      {"an engine failure", services, false, Result<json::Value, std::string>(fail(std::string("process snapshot unavailable"))),
       inspection_failed("process snapshot unavailable"), 0, 1},
      {"an answer of 49152 bytes", services, false, Result<json::Value, std::string>(document_of(49152)),
       CommandResult{"completed", 0, json::write(document_of(49152), json::Layout::kCompact, json::KeyOrder::kSorted).value(), "", false},
       0, 1},
      {"an answer of 49153 bytes", services, false, Result<json::Value, std::string>(document_of(49153)),
       inspection_failed(kInspectionTooLarge), 0, 1},
      {"an answer written with sorted members", services, false,
       Result<json::Value, std::string>(json::Value(json::Object{{"z", 1}, {"a", json::Object{{"y", 2}, {"b", 3}}}})),
       CommandResult{"completed", 0, R"({"a":{"b":3,"y":2},"z":1})", "", false}, 0, 1},
      {"white space before the stem is PowerShell", " " + services, false, {},
       CommandResult{"completed", 0, "ran", "", false}, 1, 0},
      {"a plain script", "Get-Date", false, {}, CommandResult{"completed", 0, "ran", "", false}, 1, 0},
  };
  for (const Case& c : cases) {
    CountingExecutors counting;
    if (c.inspect) counting.inspect_answer = *c.inspect;
    std::atomic<bool> stop{c.stop};
    CommandGrant grant = good_grant();
    grant.command = c.command;
    EXPECT_EQ(run_command(grant, stop, counting.executors()), c.expected) << c.name;
    EXPECT_EQ(counting.powershell_calls, c.powershell_calls) << c.name;
    EXPECT_EQ(counting.inspect_calls, c.inspect_calls) << c.name;
  }

  // A process that cannot be started gives the fixed form.
  CountingExecutors none;
  none.powershell_answer = std::nullopt;
  std::atomic<bool> stop{false};
  EXPECT_EQ(run_command(good_grant(), stop, none.executors()), start_failure_result());
}

TEST(RemoteCommandControl, EndpointsAndDevice) {
  OperationServer server;
  auto make = [&](std::string_view endpoint, std::string_view device) {
    std::shared_ptr<agent_lookup::OperationTransport> self(std::shared_ptr<agent_lookup::OperationTransport>{}, &server);
    return CommandControl::create(endpoint, device, server.credentials(), server.verifier(), self,
                                  server.clock().clocks(), system_executors());
  };
  auto v2 = make("https://gw.example/api/v2/agents/heartbeat", "dev_1-A");
  ASSERT_TRUE(v2.has_value());
  EXPECT_EQ(v2->next_url(), "https://gw.example/api/v2/agents/dev_1-A/remote-commands/next");
  EXPECT_EQ(v2->result_url(good_grant()), "https://gw.example/api/v2/agents/dev_1-A/remote-commands/cmd-1/result");
  auto bare = make("https://gw.example:8443/agents/heartbeat", "dev");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->commands_url(), "https://gw.example:8443/agents/dev/remote-commands");

  EXPECT_FALSE(make("http://gw.example/api/v2/agents/heartbeat", "dev"));
  EXPECT_FALSE(make("https://gw.example/api/v3/heartbeat", "dev"));
  EXPECT_FALSE(make("https://gw.example/api/v2/agents/heartbeat", "dev.1"));
  EXPECT_FALSE(make("https://gw.example/api/v2/agents/heartbeat", std::string(129, 'd')));
  EXPECT_FALSE(make("https://gw.example/api/v2/agents/heartbeat", ""));
}

class RemoteCommandPass : public ::testing::Test {
 protected:
  void SetUp() override {
    std::shared_ptr<agent_lookup::OperationTransport> self(std::shared_ptr<agent_lookup::OperationTransport>{}, &server_);
    auto control = CommandControl::create(testing::kOperationEndpoint, kOperationDevice, server_.credentials(),
                                          server_.verifier(), self, server_.clock().clocks(), counting_.executors());
    ASSERT_TRUE(control.has_value());
    control_.emplace(std::move(*control));
  }

  // Answers every poll with a grant bound to it: `edit` changes the grant,
  // `edit_body` the members as written; the payload is shaped by `envelope`
  // (its expiry the grant's unless set) and the envelope text by `tamper`.
  void serve(std::function<void(CommandGrant&)> edit = nullptr,
             std::function<void(json::Object&)> edit_body = nullptr, GrantEnvelope envelope = {},
             std::function<void(std::string&)> tamper = nullptr) {
    server_.on_poll = [this, edit, edit_body, envelope, tamper](const std::string& request_id) mutable {
      CommandGrant g = good_grant(server_.now_ms(), request_id);
      if (edit) edit(g);
      json::Object body = grant_members(g);
      if (edit_body) edit_body(body);
      agent_lookup::AgentOperationGrant carrier;
      carrier.expires_at_ms = g.expires_at_ms;
      envelope.omit_session_id = !envelope.session_id.has_value();
      if (envelope.kind == "agent_operation") envelope.kind = std::string(kRemoteCommandKind);
      if (envelope.hpke_kind == "agent_operation") envelope.hpke_kind = std::string(kRemoteCommandKind);
      OperationReply r;
      r.raw = true;
      r.raw_body = server_.poll_reply(json::Value(body), carrier, envelope);
      if (tamper) tamper(r.raw_body);
      return r;
    };
  }
  PassReport pass() { return run_command_pass(*control_, stop_); }

  OperationServer server_;
  CountingExecutors counting_;
  std::optional<CommandControl> control_;
  std::atomic<bool> stop_{false};
};

TEST_F(RemoteCommandPass, NoContentIsIdle) {
  const PassReport report = pass();
  EXPECT_EQ(report.polled.outcome, PollOutcome::Idle);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, control_->next_url());
  EXPECT_EQ(requests[0].timeout, 5000ms);
  const json::Value* id = requests[0].payload.find("request_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->as_string().size(), 32u);
  EXPECT_EQ(id->as_string().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(requests[0].payload.as_object().size(), 1u);
}

TEST_F(RemoteCommandPass, AValidGrantRunsOnceAndItsResultIsPosted) {
  serve();
  const PassReport report = pass();
  ASSERT_EQ(report.polled.outcome, PollOutcome::Work) << report.polled.refusal;
  EXPECT_TRUE(report.delivered);
  EXPECT_EQ(counting_.powershell_calls, 1);
  EXPECT_EQ(counting_.last_grant.command, "Get-Service");
  const auto results = server_.requests("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].url, control_->result_url(counting_.last_grant));
  EXPECT_EQ(results[0].timeout, 5000ms);
  EXPECT_EQ(json::write_compact(results[0].payload).value(),
            R"({"status":"completed","exit_code":0,"stdout":"ran","stderr":"","output_truncated":false})");
}

TEST_F(RemoteCommandPass, RefusalsRunNothingAndPostNothing) {
  struct Case {
    const char* name;
    std::function<void(CommandGrant&)> edit;
    std::function<void(json::Object&)> edit_body;
    GrantEnvelope envelope;
    std::function<void(std::string&)> tamper;
    const char* refusal;
  };
  GrantEnvelope session;
  session.session_id = "session-1";
  GrantEnvelope wrong_kind;
  wrong_kind.kind = "agent_operation_x";
  GrantEnvelope hpke_kind;
  hpke_kind.hpke_kind = "input_command";
  GrantEnvelope hpke_device;
  hpke_device.hpke_device_id = "dev-op-2";
  GrantEnvelope hpke_key;
  hpke_key.hpke_key_id = "another-key";
  GrantEnvelope no_body;
  no_body.omit_body = true;
  GrantEnvelope replayed;
  replayed.message_id = "the-same-message";
  const std::vector<Case> cases = {
      {"envelope version", nullptr, nullptr, {},
       [](std::string& t) { t.replace(t.find("\"version\":1"), 11, "\"version\":2"); }, "hpke_envelope_binding"},
      {"envelope key id", nullptr, nullptr, hpke_key, nullptr, "hpke_envelope_binding"},
      {"envelope device", nullptr, nullptr, hpke_device, nullptr, "hpke_envelope_binding"},
      {"envelope kind", nullptr, nullptr, hpke_kind, nullptr, "hpke_envelope_binding"},
      {"ciphertext", nullptr, nullptr, {},
       [](std::string& t) {
         const std::size_t at = t.find("\"ciphertext_b64\":\"") + 18;
         t[at] = t[at] == 'A' ? 'B' : 'A';
       },
       "open"},
      {"payload kind", nullptr, nullptr, wrong_kind, nullptr, "payload_kind"},
      {"payload session id", nullptr, nullptr, session, nullptr, "payload_session_id"},
      {"no body", nullptr, nullptr, no_body, nullptr, "payload_body"},
      {"a grant member given twice", nullptr,
       [](json::Object& body) { body.push_back({"command", "Remove-Item C:\\"}); }, {}, nullptr, "grant"},
      {"a grant member missing", nullptr, [](json::Object& body) { body.pop_back(); }, {}, nullptr, "grant"},
      {"a stale poll id", [](CommandGrant& g) { g.poll_request_id = std::string(32, 'f'); }, nullptr, {}, nullptr,
       "poll_request_id"},
      {"a dotted id", [](CommandGrant& g) { g.id = "."; }, nullptr, {}, nullptr, "id"},
      {"a command too long", [](CommandGrant& g) { g.command = std::string(8193, 'x'); }, nullptr, {}, nullptr,
       "command"},
  };
  for (const Case& c : cases) {
    serve(c.edit, c.edit_body, c.envelope, c.tamper);
    const PassReport report = pass();
    EXPECT_EQ(report.polled.outcome, PollOutcome::Failure) << c.name;
    EXPECT_EQ(report.polled.refusal, c.refusal) << c.name;
  }
  // Verification: the second use of one message id is a replay.
  serve(nullptr, nullptr, replayed);
  EXPECT_EQ(pass().polled.outcome, PollOutcome::Work);
  EXPECT_EQ(pass().polled.refusal, "verify");
  // The grant's expiry beyond the signed payload's.
  GrantEnvelope outlived;
  server_.on_poll = [&](const std::string& request_id) {
    CommandGrant g = good_grant(server_.now_ms(), request_id);
    agent_lookup::AgentOperationGrant carrier;
    carrier.expires_at_ms = g.expires_at_ms - 1;
    outlived.omit_session_id = true;
    outlived.kind = outlived.hpke_kind = std::string(kRemoteCommandKind);
    OperationReply r;
    r.raw = true;
    r.raw_body = server_.poll_reply(json::Value(grant_members(g)), carrier, outlived);
    return r;
  };
  EXPECT_EQ(pass().polled.refusal, "grant_outlives_payload");

  EXPECT_EQ(counting_.powershell_calls, 1) << "only the first use of the replayed message ran";
  EXPECT_EQ(counting_.inspect_calls, 0);
  EXPECT_EQ(server_.requests("result").size(), 1u);
}

TEST_F(RemoteCommandPass, DeliveryTriesThreeTimesHalfASecondApart) {
  serve();
  server_.script_result({500, 500, 200});
  const auto slept_before = server_.clock().slept();
  PassReport report = pass();
  EXPECT_TRUE(report.delivered);
  EXPECT_EQ(server_.requests("result").size(), 3u);
  EXPECT_EQ(server_.clock().slept() - slept_before, 1000ms);

  // Never accepted: three attempts, each followed by its wait, then dropped.
  server_.script_result({503, 503, 503, 503});
  const auto slept_second = server_.clock().slept();
  report = pass();
  EXPECT_EQ(report.polled.outcome, PollOutcome::Work);
  EXPECT_FALSE(report.delivered);
  EXPECT_EQ(server_.requests("result").size(), 6u);
  EXPECT_EQ(server_.clock().slept() - slept_second, 1500ms);
}

TEST_F(RemoteCommandPass, AStopDuringTheCommandStillDeliversOnce) {
  serve();
  counting_.powershell_answer = windows_process::cancelled_result();
  server_.script_result({500, 200});
  // The runner saw the stop: the flag is set when delivery begins.
  core::request_stop(stop_);
  const PassReport report = pass();
  EXPECT_EQ(report.polled.outcome, PollOutcome::Work);
  EXPECT_FALSE(report.delivered);
  const auto results = server_.requests("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload.find("status")->as_string(), "cancelled");
}

TEST_F(RemoteCommandPass, TheWorkerWaitsItsPhaseThenFollowsTheCadence) {
  // One grant, then idle polls; the worker stops during the sixth poll.
  int polls = 0;
  server_.on_poll = [&](const std::string& request_id) {
    ++polls;
    OperationReply r;
    r.raw = true;
    if (polls == 1) {
      CommandGrant g = good_grant(server_.now_ms(), request_id);
      agent_lookup::AgentOperationGrant carrier;
      carrier.expires_at_ms = g.expires_at_ms;
      GrantEnvelope e;
      e.omit_session_id = true;
      e.kind = e.hpke_kind = std::string(kRemoteCommandKind);
      r.raw_body = server_.poll_reply(json::Value(grant_members(g)), carrier, e);
      return r;
    }
    if (polls == 6) core::request_stop(stop_);
    r.http_status = 204;
    return r;
  };
  server_.clock().set_real_pause(10us);
  NamedThread worker("ostrel-remote-command", [this] { run_command_worker(*control_, stop_); });
  worker.join();

  AdaptivePoll expected(kOperationDevice, "remote-command", 250ms, 5s, 1s, 30s, 250ms);
  auto total = AdaptivePoll::phase(kOperationDevice, "remote-command-initial", 5s);
  total += expected.record(PollOutcome::Work);
  for (int i = 2; i <= 5; ++i) total += expected.record(PollOutcome::Idle);
  EXPECT_EQ(polls, 6);
  EXPECT_EQ(server_.clock().slept(), total);
  EXPECT_EQ(counting_.powershell_calls, 1);
  EXPECT_EQ(server_.requests("result").size(), 1u);
}

// The worker's polls at the cap, on the fake clock: idle polls 5,000 to
// 5,250 ms apart, failed ones 30,000 to 30,250 ms, never less than the cap.
TEST_F(RemoteCommandPass, PollsAtTheCapAreTheCapToTheCapPlusTheJitterApart) {
  struct Case {
    const char* name;
    OperationReply answer;
    std::chrono::milliseconds cap;
  };
  OperationReply idle;
  idle.raw = true;
  idle.http_status = 204;
  const Case cases[] = {{"idle", idle, 5000ms}, {"failure", OperationReply::failure(), 30000ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop_ = false;
    std::vector<std::chrono::steady_clock::time_point> polled;
    server_.on_poll = [&](const std::string&) {
      polled.push_back(server_.clock().monotonic_now());
      if (polled.size() == 16) core::request_stop(stop_);
      return c.answer;
    };
    server_.clock().set_real_pause(1us);
    NamedThread worker("ostrel-remote-command", [this] { run_command_worker(*control_, stop_); });
    worker.join();
    ASSERT_EQ(polled.size(), 16u);
    // The first polls double up to the cap.
    for (std::size_t i = 9; i < polled.size(); ++i) {
      const auto gap = polled[i] - polled[i - 1];
      EXPECT_GE(gap, c.cap) << i;
      EXPECT_LE(gap, c.cap + 250ms) << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::core::remote_command
