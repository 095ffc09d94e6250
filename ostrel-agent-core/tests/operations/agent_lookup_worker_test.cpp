#include "operations/agent_lookup/worker.hpp"
#include "operations/authorization_recheck.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/named_thread.hpp"
#include "operations/agent_lookup/tools.hpp"
#include "support/operation_server.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using namespace std::chrono_literals;
using testing::GrantEnvelope;
using testing::kOperationBase;
using testing::kOperationDevice;
using testing::OperationReply;
using testing::OperationServer;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

// --- Canonical payload ----------------------------------------------------------

// The same texts are golden in the control plane's own tests.
TEST(AgentLookupCanonicalPayload, GoldenTexts) {
  struct Case {
    const char* name;
    const char* arguments;  // JSON text as the server sends it
    const char* canonical_arguments;
  };
  const Case cases[] = {
      {"keys b then a", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"escapes", "{\"k\":\"\xC3\xA9\\/\x7F\\u0001\\u001F\\n\\t\\b\\f\\r\\\"\\\\\xF0\x9F\x98\x80\"}",
       "{\"k\":\"\xC3\xA9/\x7F\\u0001\\u001f\\n\\t\\b\\f\\r\\\"\\\\\xF0\x9F\x98\x80\"}"},
      {"numbers", R"({"f":[1.5,0.000001,1e-7,1e21,123456789012345680000,-0.0,100.0,2.5e-300,-12.25]})",
       R"({"f":[1.5,0.000001,1e-7,1e+21,123456789012345680000,0,100,2.5e-300,-12.25]})"},
      {"64-bit integers", R"({"max":18446744073709551615,"min":-9223372036854775808})",
       R"({"max":18446744073709551615,"min":-9223372036854775808})"},
      {"byte order of non-BMP keys, nesting",
       "{\"\\ud800\\udc00\":1,\"\\uffff\":2,\"z\":{\"y\":[{\"b\":null,\"a\":true}],\"Z\":false}}",
       "{\"z\":{\"Z\":false,\"y\":[{\"a\":true,\"b\":null}]},\"\xEF\xBF\xBF\":2,\"\xF0\x90\x80\x80\":1}"},
  };
  for (const Case& c : cases) {
    AgentOperationGrant g;
    g.arguments = parse(c.arguments);
    g.device_id = "dev-1";
    g.session_id = "s-1";
    g.tool = "registry.lookup";
    const std::string expected = std::string(R"({"arguments":)") + c.canonical_arguments +
                                 R"(,"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"})";
    auto text = canonical_payload(g);
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, expected) << c.name;
  }
  AgentOperationGrant g;
  g.arguments = parse(R"({"b":1,"a":2})");
  g.device_id = "dev-1";
  g.session_id = "s-1";
  g.tool = "registry.lookup";
  // sha256 of {"arguments":{"a":2,"b":1},"device_id":"dev-1","session_id":"s-1","tool":"registry.lookup"}
  auto digest = expected_payload_digest(g);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(*digest, "4224fbe6fef14fb604e0cf5f3ef20cb44a18941eae7762824bfebf869d07931f");
}


TEST(AgentLookupCanonicalPayload, NumberTextsFollowTheServerLayout) {
  const std::pair<double, const char*> cases[] = {
      {1.5, "1.5"},          {0.1, "0.1"},        {1e-6, "0.000001"},     {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},  {1e20, "100000000000000000000"},           {1e21, "1e+21"},
      {1.5e300, "1.5e+300"}, {-0.0, "0"},         {-2.5, "-2.5"},         {123.456, "123.456"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(canonical_number_text(value), text) << text;
}

// --- Grant reading ----------------------------------------------------------------

TEST(AgentLookupGrantReader, ObjectWithDefaultsArrayFormAndRefusals) {
  auto object = read_agent_operation_grant(parse(
      R"({"operation_id":"op","session_id":"s","device_id":"d","tool":"t","arguments":null,)"
      R"("payload_digest":"x","issued_at_ms":1,"expires_at_ms":2,"poll_request_id":"p"})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->access_mode, "legacy_scoped");
  EXPECT_TRUE(object->registry_roots.empty());
  EXPECT_TRUE(object->arguments.is_null());

  auto array = read_agent_operation_grant(
      parse(R"(["op","s","d","t",{"a":1},"device",["HKLM\\X"],[],"x",1,2,"p"])"));
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->access_mode, "device");
  EXPECT_EQ(array->registry_roots, std::vector<std::string>{"HKLM\\X"});
  EXPECT_EQ(array->poll_request_id, "p");

  const char* refused[] = {
      R"({"operation_id":"op","session_id":"s","device_id":"d","tool":"t","arguments":{},"payload_digest":"x","issued_at_ms":1,"expires_at_ms":2,"poll_request_id":"p","extra":1})",
      R"({"operation_id":"op","session_id":"s","device_id":"d","tool":"t","arguments":{},"payload_digest":"x","issued_at_ms":-1,"expires_at_ms":2,"poll_request_id":"p"})",
      R"({"operation_id":"op","session_id":"s","device_id":"d","tool":"t","payload_digest":"x","issued_at_ms":1,"expires_at_ms":2,"poll_request_id":"p"})",
      R"(["op","s","d","t",{},"device",[],[],"x",1,2,"p","thirteenth"])",
  };
  for (const char* text : refused) EXPECT_FALSE(read_agent_operation_grant(parse(text)).ok()) << text;
}

TEST(AgentLookupGrantReader, MemberTypesAndTheDigestOfReorderedArguments) {
  auto text = [](std::string_view members) {
    return std::string(R"({"operation_id":"op","session_id":"s","device_id":"d","tool":"t",)") +
           std::string(members) + R"(,"payload_digest":"x","expires_at_ms":2,"poll_request_id":"p"})";
  };
  const std::string refused[] = {
      text(R"("arguments":{},"issued_at_ms":1,"registry_roots":null)"),
      text(R"("arguments":{},"issued_at_ms":1,"access_modes":"device")"),
      text(R"("arguments":{},"issued_at_ms":1.5)"),
      text(R"("arguments":{},"issued_at_ms":1e3)"),
      text(R"("arguments":{},"issued_at_ms":18446744073709551616)"),
      text(R"("arguments":{},"issued_at_ms":1,"issued_at_ms":1)"),
      text(R"("arguments":{},"issued_at_ms":1,"file_roots":["D:\\x",1])"),
      text(R"("arguments":{},"issued_at_ms":1,"access_mode":null)"),
  };
  for (const std::string& t : refused) {
    json::ParseOptions keep_all;
    keep_all.duplicates = json::DuplicateKeys::kKeepAll;
    auto v = json::parse(t, keep_all);
    if (!v.ok()) continue;  // a duplicate refused by the text reader is refused as well
    EXPECT_FALSE(read_agent_operation_grant(*v).ok()) << t;
  }
  auto upper = read_agent_operation_grant(parse(text(R"("arguments":{},"issued_at_ms":18446744073709551615,"access_mode":"DEVICE")")));
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->access_mode, "DEVICE");
  EXPECT_EQ(upper->issued_at_ms, UINT64_MAX);
  auto a = read_agent_operation_grant(parse(text(R"("arguments":{"b":1,"a":[{"y":2,"x":1}]},"issued_at_ms":1)")));
  auto b = read_agent_operation_grant(parse(text(R"("arguments":{"a":[{"x":1,"y":2}],"b":1},"issued_at_ms":1)")));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(expected_payload_digest(*a).value_or("a"), expected_payload_digest(*b).value_or("b"));
}

// --- valid_grant ----------------------------------------------------------------

class GrantCheckTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'700'000'000'000;
  static constexpr const char* kPoll = "0123456789abcdef0123456789abcdef";

  AgentOperationGrant base() const {
    AgentOperationGrant g;
    g.operation_id = "op-1";
    g.session_id = "session-1";
    g.device_id = kOperationDevice;
    g.tool = "registry.lookup";
    g.arguments = parse(R"({"hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64"})");
    g.registry_roots = {"HKLM\\SOFTWARE\\Ostrel"};
    g.issued_at_ms = kNow;
    g.expires_at_ms = kNow + 60'000;
    g.poll_request_id = kPoll;
    redigest(g);
    return g;
  }
  static void redigest(AgentOperationGrant& g) { g.payload_digest = expected_payload_digest(g).value_or(""); }
  GrantCheck check(const AgentOperationGrant& g) const {
    return check_grant(g, kOperationDevice, kPoll, kNow, tools_);
  }
  Tools tools_ = agent_tools();
};

TEST_F(GrantCheckTest, EachFaultIsRefusedByItsOwnCheck) {
  struct Case {
    const char* name;
    std::function<void(AgentOperationGrant&)> mutate;
    GrantCheck expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](AgentOperationGrant&) {}, GrantCheck::kPassed},
      {"operation id with a slash", [](AgentOperationGrant& g) { g.operation_id = "op/1"; }, GrantCheck::kIdentifiers},
      {"operation id ..", [](AgentOperationGrant& g) { g.operation_id = ".."; }, GrantCheck::kIdentifiers},
      {"session id of 129 bytes", [](AgentOperationGrant& g) { g.session_id = std::string(129, 's'); },
       GrantCheck::kIdentifiers},
      {"foreign device", [](AgentOperationGrant& g) { g.device_id = "dev-other"; redigest(g); }, GrantCheck::kDevice},
      {"stale poll id", [](AgentOperationGrant& g) { g.poll_request_id = "ffffffffffffffffffffffffffffffff"; },
       GrantCheck::kPollRequest},
      {"tool in other case", [](AgentOperationGrant& g) { g.tool = "Registry.lookup"; redigest(g); }, GrantCheck::kTool},
      {"wrong digest", [](AgentOperationGrant& g) { g.payload_digest = std::string(64, '0'); },
       GrantCheck::kPayloadDigest},
      {"uppercase digest",
       [](AgentOperationGrant& g) {
         g.payload_digest = encoding::ascii_uppercase(g.payload_digest);
       },
       GrantCheck::kPayloadDigest},
      {"issued now + 30000", [](AgentOperationGrant& g) { g.issued_at_ms = kNow + 30'000; }, GrantCheck::kPassed},
      {"issued now + 30001", [](AgentOperationGrant& g) { g.issued_at_ms = kNow + 30'001; },
       GrantCheck::kIssuedInFuture},
      {"expires now", [](AgentOperationGrant& g) { g.expires_at_ms = kNow; }, GrantCheck::kExpiry},
      {"expires at issue",
       [](AgentOperationGrant& g) {
         g.issued_at_ms = kNow + 1000;
         g.expires_at_ms = kNow + 1000;
       },
       GrantCheck::kExpiry},
      {"unknown access mode", [](AgentOperationGrant& g) { g.access_mode = "Device"; }, GrantCheck::kAccessMode},
      {"bad registry root", [](AgentOperationGrant& g) { g.registry_roots = {"HKCU\\Software"}; }, GrantCheck::kRoots},
      {"33 registry roots",
       [](AgentOperationGrant& g) { g.registry_roots.assign(33, "HKLM\\SOFTWARE\\Ostrel"); }, GrantCheck::kRoots},
      {"key outside the roots",
       [](AgentOperationGrant& g) {
         g.arguments = parse(R"({"hive":"HKLM","key":"SOFTWARE\\Other","view":"64"})");
         redigest(g);
       },
       GrantCheck::kArguments},
      {"computer use in the legacy scope",
       [](AgentOperationGrant& g) {
         g.tool = "cua.run";
         g.arguments = parse(R"({"steps":[]})");
         redigest(g);
       },
       GrantCheck::kArguments},
      {"computer use on the device reaches its executor",
       [](AgentOperationGrant& g) {
         g.tool = "cua.run";
         g.access_mode = "device";
         g.arguments = parse(R"({"bridge_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
         redigest(g);
       },
       GrantCheck::kPassed},
      {"malformed computer-use request",
       [](AgentOperationGrant& g) {
         g.tool = "cua.run";
         g.access_mode = "device";
         g.arguments = parse(R"({"steps":{}})");
         redigest(g);
       },
       GrantCheck::kArguments},
      {"computer-use request that does not validate",
       [](AgentOperationGrant& g) {
         g.tool = "cua.run";
         g.access_mode = "device";
         g.arguments = parse(R"({"bridge_id":"0f8fad5b-d9cb-469f-a165-70867728950e","max_elements":0})");
         redigest(g);
       },
       GrantCheck::kArguments},
      {"mutation tool without its module",
       [](AgentOperationGrant& g) {
         g.tool = "registry.write";
         redigest(g);
       },
       GrantCheck::kArguments},
  };
  for (const Case& c : cases) {
    AgentOperationGrant g = base();
    c.mutate(g);
    EXPECT_EQ(message(check(g)), message(c.expected)) << c.name;
  }
}

TEST_F(GrantCheckTest, TheFirstFailingCheckWins) {
  AgentOperationGrant g = base();
  g.device_id = "dev-other";  // the device, checked first of the three
  g.payload_digest = "nope";  // the digest
  g.expires_at_ms = kNow;     // the expiry, checked last
  EXPECT_EQ(check(g), GrantCheck::kDevice);
  g.device_id = kOperationDevice;
  EXPECT_EQ(check(g), GrantCheck::kPayloadDigest);
}

TEST(AgentLookupTiming, RecheckIsDueAfter250Ms) {
  const auto t = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_FALSE(authorization_recheck_due(t, t + 249ms));
  EXPECT_TRUE(authorization_recheck_due(t, t + 250ms));
}

// --- Construction -----------------------------------------------------------------

TEST(AgentLookupControlTest, ConstructionSplitsTheEndpointAndChecksTheDevice) {
  OperationServer server;
  auto control = server.control();
  EXPECT_EQ(control.operations_base_url(), kOperationBase);
  EXPECT_EQ(control.next_url(), std::string(kOperationBase) + "/next");

  auto creds = server.credentials();
  auto verifier = AdminMessageVerifier::create("k", std::string(43, 'A'), "d");
  ASSERT_TRUE(verifier.ok());
  auto routeless = AgentLookupControl::create("https://gw.example/agents/heartbeat", "dev.1", creds, *verifier);
  ASSERT_TRUE(routeless.has_value());
  EXPECT_EQ(routeless->next_url(), "https://gw.example/agents/dev.1/agent-operations/next");

  for (const char* device : {"dev/1", "", "..", "d\xC3\xA9v"}) {
    EXPECT_FALSE(AgentLookupControl::create(testing::kOperationEndpoint, device, creds, *verifier).has_value())
        << device;
  }
  EXPECT_FALSE(AgentLookupControl::create("https://gw.example/heartbeat", "dev-1", creds, *verifier).has_value());
}

// --- Authorization ------------------------------------------------------------------

TEST(AgentLookupAuthorize, OnlyAnInTimeYesCounts) {
  OperationServer server;
  auto control = server.control();
  const AgentOperationGrant grant = server.grant("registry.lookup", json::Object{});
  const std::uint64_t now = server.now_ms();
  struct Case {
    const char* name;
    OperationReply reply;
    bool expected;
  };
  auto body = [](const std::string& text) { return OperationReply::signed_json(text); };
  const std::vector<Case> cases = {
      {"yes", body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(now + 1000) + "}"), true},
      {"yes at the grant's expiry",
       body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(grant.expires_at_ms) + "}"), true},
      {"extra members ignored",
       body(R"({"x":1,"authorized":true,"expires_at_ms":)" + std::to_string(now + 1000) + "}"), true},
      {"no", body(R"({"authorized":false,"expires_at_ms":)" + std::to_string(now + 1000) + "}"), false},
      {"beyond the grant",
       body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(grant.expires_at_ms + 1) + "}"), false},
      {"not in the future", body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(now) + "}"), false},
      {"negative", body(R"({"authorized":true,"expires_at_ms":-1})"), false},
      {"fractional", body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(now + 1000) + ".5}"), false},
      {"integral float", body(R"({"authorized":true,"expires_at_ms":)" + std::to_string(now + 1000) + ".0}"), false},
      {"authorized as text", body(R"({"authorized":"true","expires_at_ms":)" + std::to_string(now + 1000) + "}"),
       false},
      {"no expiry", body(R"({"authorized":true})"), false},
      {"not JSON", body("yes"), false},
      {"signed status 403",
       OperationReply::signed_json(R"({"authorized":true,"expires_at_ms":)" + std::to_string(now + 1000) + "}", 403),
       false},
      {"transport failure", OperationReply::failure(), false},
  };
  for (const Case& c : cases) {
    server.on_authorize = [&](const json::Value&) { return c.reply; };
    EXPECT_EQ(control.authorize(grant), c.expected) << c.name;
  }
  auto requests = server.requests("authorize");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().url, std::string(kOperationBase) + "/op-1/authorize");
  EXPECT_EQ(compact(requests.back().payload),
            R"({"payload_digest":")" + grant.payload_digest + R"(","session_id":"session-1"})");
  EXPECT_EQ(requests.back().timeout, 5000ms);

  server.on_authorize = nullptr;
  const AgentOperationGrant cua = server.grant("cua.run", json::Object{});
  EXPECT_TRUE(control.authorize(cua));
  EXPECT_EQ(server.requests("authorize").back().timeout, 1000ms);
}

// --- Outcome rules --------------------------------------------------------------------

TEST(AgentLookupOutcome, LostAuthorizationRewritesByToolAndStatus) {
  struct Case {
    const char* tool;
    const char* status;
    const char* result;
    const char* expected;
  };
  const Case cases[] = {
      {"files.write", "completed", R"({"status":"completed"})",
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})"},
      {"registry.write", "completed", R"({"status":"completed"})",
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})"},
      {"files.write", "failed", R"({"error":"x"})",
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})"},
      {"registry.lookup", "completed", R"({"entries":[]})",
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})"},
      {"commands.run", "failed", R"({"error":"authorization_expired_or_revoked"})",
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})"},
      {"cua.run", "failed", R"({"error":"x"})",
       R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})"},
      {"commands.run", "completed", R"({"effect_may_have_committed":false})",
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})"},
      {"registry.write_batch", "completed",
       R"({"effect_may_have_committed":true,"items":[{"index":0,"result":{"a":1},"status":"completed"},7],"status":"completed"})",
       R"({"effect_may_have_committed":true,"items":[{"index":0,"status":"completed"},7],"status":"completed","error":"authorization_expired_or_revoked"})"},
      {"registry.lookup_batch", "completed", R"({"items":[{"result":{},"status":"completed"}]})",
       R"({"items":[{"status":"completed"}],"error":"authorization_expired_or_revoked","effect_may_have_committed":false})"},
  };
  for (const Case& c : cases) {
    OperationOutcome outcome{c.status, parse(c.result)};
    apply_lost_authorization(c.tool, outcome);
    EXPECT_EQ(outcome.status, "cancelled") << c.tool;
    EXPECT_EQ(compact(outcome.result), c.expected) << c.tool << " " << c.status;
  }
}

TEST(AgentLookupOutcome, CancelledResultsGetAnEffectFlagUnlessTheyHaveOne) {
  const std::tuple<const char*, const char*, const char*, const char*> cases[] = {
      {"commands.run", "cancelled", R"({"error":"x"})", R"({"error":"x","effect_may_have_committed":true})"},
      {"cua.run", "cancelled", R"({"error":"x"})", R"({"error":"x","effect_may_have_committed":true})"},
      {"files.write", "cancelled", R"({"error":"x"})", R"({"error":"x","effect_may_have_committed":false})"},
      {"commands.run", "cancelled", R"({"effect_may_have_committed":false})", R"({"effect_may_have_committed":false})"},
      {"commands.run", "cancelled", R"({"effect_may_have_committed":"yes"})", R"({"effect_may_have_committed":true})"},
      {"commands.run", "failed", R"({"error":"x"})", R"({"error":"x"})"},
  };
  for (const auto& [tool, status, result, expected] : cases) {
    OperationOutcome outcome{status, parse(result)};
    mark_cancelled_effect(tool, outcome);
    EXPECT_EQ(compact(outcome.result), expected) << tool << " " << result;
  }
}

// --- Passes ---------------------------------------------------------------------------

class WorkerPassTest : public ::testing::Test {
 protected:
  // Answers the next poll with `grant` (bound to the poll unless it names
  // its own request id), adjusted by `edit`.
  void serve(std::string tool, json::Value arguments,
             std::function<void(AgentOperationGrant&)> edit = nullptr, GrantEnvelope envelope = {}) {
    serve_once([this, tool, arguments, edit, envelope](const std::string& request_id) {
      AgentOperationGrant g = server_.grant(tool, arguments, request_id);
      g.registry_roots = {"HKLM\\SOFTWARE\\Ostrel"};
      if (edit) edit(g);
      last_grant_ = g;
      OperationReply r;
      r.raw = true;
      r.raw_body = server_.poll_reply(OperationServer::grant_value(g), g, envelope);
      return r;
    });
  }
  // The next poll is answered by `reply`, later ones with 204.
  void serve_once(std::function<OperationReply(const std::string&)> reply) {
    pending_ = std::move(reply);
    server_.on_poll = [this](const std::string& request_id) {
      OperationReply idle;
      idle.raw = true;
      idle.http_status = 204;
      if (!pending_) return idle;
      auto once = std::move(pending_);
      pending_ = nullptr;
      return once(request_id);
    };
  }
  PassReport pass() { return run_agent_lookup_pass(control_, stop_, nullptr, tools_); }

  OperationServer server_;
  AgentLookupControl control_ = server_.control();
  std::atomic<bool> stop_{false};
  Tools tools_ = agent_tools();
  AgentOperationGrant last_grant_;
  std::function<OperationReply(const std::string&)> pending_;
};

TEST_F(WorkerPassTest, NoContentIsIdleWithOneRequest) {
  const PassReport report = pass();
  EXPECT_EQ(report.outcome, PollOutcome::Idle);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, std::string(kOperationBase) + "/next");
  EXPECT_EQ(requests[0].timeout, 5000ms);
  const json::Value* id = requests[0].payload.find("request_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->as_string().size(), 32u);
  EXPECT_EQ(id->as_string().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(WorkerPassTest, PollFailuresSendNothingBack) {
  struct Case {
    const char* name;
    OperationReply reply;
  };
  OperationReply status500;
  status500.raw = true;
  status500.http_status = 500;
  OperationReply redirect;
  redirect.raw = true;
  redirect.http_status = 302;
  OperationReply not_envelope;
  not_envelope.raw = true;
  not_envelope.raw_body = "{}";
  const Case cases[] = {{"transport", OperationReply::failure()},
                        {"status 500", status500},
                        {"redirect", redirect},
                        {"not an envelope", not_envelope}};
  for (const Case& c : cases) {
    server_.on_poll = [&](const std::string&) { return c.reply; };
    const std::size_t before = server_.requests().size();
    EXPECT_EQ(pass().outcome, PollOutcome::Failure) << c.name;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.name;
  }
}

TEST_F(WorkerPassTest, ARefusedGrantIsDroppedWithoutAReply) {
  struct Case {
    const char* name;
    std::function<void(AgentOperationGrant&)> edit;
    GrantEnvelope envelope;
    const char* refusal;
  };
  GrantEnvelope outlived;
  outlived.expires_at_ms = 0;  // set per grant below
  const std::vector<Case> cases = {
      {"stale poll id",
       [](AgentOperationGrant& g) {
         g.poll_request_id = "ffffffffffffffffffffffffffffffff";
       },
       {}, "poll_request_id"},
      {"uppercase digest",
       [](AgentOperationGrant& g) {
         g.payload_digest = encoding::ascii_uppercase(g.payload_digest);
       },
       {}, "payload_digest"},
      {"foreign device", [](AgentOperationGrant& g) { g.device_id = "dev-other"; }, {}, "device_id"},
      {"session differs from the payload's", nullptr, GrantEnvelope{.session_id = "session-2"}, "session_mismatch"},
      {"no payload session", nullptr, GrantEnvelope{.omit_session_id = true}, "payload_session_id"},
      {"payload session '..'", nullptr, GrantEnvelope{.session_id = ".."}, "payload_session_id"},
      {"wrong payload kind", nullptr, GrantEnvelope{.kind = "command"}, "payload_kind"},
      {"wrong envelope kind", nullptr, GrantEnvelope{.hpke_kind = "command"}, "hpke_envelope_binding"},
      {"no body", nullptr, GrantEnvelope{.omit_body = true}, "payload_body"},
  };
  for (const Case& c : cases) {
    serve("registry.lookup", parse(R"({"hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64"})"), c.edit, c.envelope);
    const std::size_t before = server_.requests().size();
    const PassReport report = pass();
    EXPECT_EQ(report.outcome, PollOutcome::Failure) << c.name;
    EXPECT_EQ(report.refusal, c.refusal) << c.name;
    EXPECT_EQ(server_.requests().size(), before + 1) << c.name << ": only the poll";
  }
}

TEST_F(WorkerPassTest, AGrantOutlivingItsEnvelopeIsRefused) {
  serve_once([this](const std::string& request_id) {
    AgentOperationGrant g = server_.grant("processes.lookup", parse(R"({"max_entries":1})"), request_id);
    g.access_mode = "device";
    g.payload_digest = expected_payload_digest(g).value_or("");
    OperationReply r;
    r.raw = true;
    r.raw_body = server_.poll_reply(OperationServer::grant_value(g), g,
                                    GrantEnvelope{.expires_at_ms = g.expires_at_ms - 1});
    return r;
  });
  EXPECT_EQ(pass().refusal, "grant_outlives_envelope");
}

TEST_F(WorkerPassTest, AReplayedMessageIdIsRefused) {
  const auto arguments = parse(R"({"hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64","max_entries":1})");
  serve("registry.lookup", arguments, nullptr, GrantEnvelope{.message_id = "replayed-1"});
  EXPECT_EQ(pass().outcome, PollOutcome::Work);
  serve("registry.lookup", arguments, nullptr, GrantEnvelope{.message_id = "replayed-1"});
  const PassReport again = pass();
  EXPECT_EQ(again.outcome, PollOutcome::Failure);
  EXPECT_EQ(again.refusal, "verify");
}

TEST_F(WorkerPassTest, AValidGrantIsAuthorizedTwiceAndItsResultPosted) {
  // The registry stand-in has no such key: the lookup fails, which is still work.
  serve("registry.lookup", parse(R"({"hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64"})"));
  const PassReport report = pass();
  ASSERT_EQ(report.outcome, PollOutcome::Work) << report.refusal;
  ASSERT_TRUE(report.handled.has_value());
  EXPECT_TRUE(report.handled->delivered);
  std::vector<std::string> leaves;
  for (const auto& r : server_.requests()) leaves.push_back(r.leaf);
  EXPECT_EQ(leaves, (std::vector<std::string>{"next", "authorize", "authorize", "result"}));
  const auto result = server_.requests("result").front();
  EXPECT_EQ(result.url, std::string(kOperationBase) + "/op-1/result");
  EXPECT_EQ(result.timeout, 5000ms);
  EXPECT_EQ(compact(result.payload),
            R"({"payload_digest":")" + last_grant_.payload_digest +
                R"(","result":{"error":"not_found"},"session_id":"session-1","status":"failed"})");
}

TEST_F(WorkerPassTest, TheArrayFormOfAGrantIsAccepted) {
  serve_once([this](const std::string& request_id) {
    AgentOperationGrant g = server_.grant("processes.lookup", parse(R"({"max_entries":1})"), request_id);
    g.access_mode = "device";
    g.payload_digest = expected_payload_digest(g).value_or("");
    json::Array values;
    json::Value object = OperationServer::grant_value(g);
    for (json::Member& m : object.as_object()) values.push_back(std::move(m.value));
    OperationReply r;
    r.raw = true;
    r.raw_body = server_.poll_reply(values, g);
    return r;
  });
  const PassReport report = pass();
  EXPECT_EQ(report.outcome, PollOutcome::Work) << report.refusal;
}

// --- Handling ---------------------------------------------------------------------------

class HandleGrantTest : public WorkerPassTest {
 protected:
  HandledOperation handle(const AgentOperationGrant& g) {
    return handle_grant(g, control_, stop_, nullptr, tools_);
  }
  std::string posted_status() {
    auto results = server_.requests("result");
    if (results.empty()) return "(none)";
    const json::Value* s = results.back().payload.find("status");
    return s != nullptr && s->is_string() ? s->as_string() : "(bad)";
  }
  std::string posted_result() {
    auto results = server_.requests("result");
    return results.empty() ? "(none)" : compact(*results.back().payload.find("result"));
  }
};

TEST_F(HandleGrantTest, FirstRefusalSkipsTheToolAndReportsFailed) {
  int runs = 0;
  tools_.mutation = [&](const AgentOperationGrant&, const std::atomic<bool>&, const Reauthorize&) {
    ++runs;
    return BatchOutcome{"completed", json::Object{}};
  };
  server_.script_authorize({false, true});
  handle(server_.grant("files.write", json::Object{}));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(posted_status(), "failed");
  EXPECT_EQ(posted_result(), R"({"error":"authorization_expired_or_revoked"})");
}

TEST_F(HandleGrantTest, BothRefusedForACommandIsCancelledWithEffect) {
  server_.script_authorize({false, false});
  handle(server_.grant("commands.run", json::Object{}));
  EXPECT_EQ(posted_status(), "cancelled");
  EXPECT_EQ(posted_result(), R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})");
}

TEST_F(HandleGrantTest, RevokedAfterAWriteOrALookup) {
  tools_.mutation = [](const AgentOperationGrant&, const std::atomic<bool>&, const Reauthorize&) {
    return BatchOutcome{"completed", json::Object{{"status", "completed"}}};
  };
  server_.script_authorize({true, false});
  handle(server_.grant("files.write", json::Object{}));
  EXPECT_EQ(posted_status(), "cancelled");
  EXPECT_EQ(posted_result(), R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})");

  server_.script_authorize({true, false});
  handle(server_.grant("registry.lookup", parse(R"({"hive":"HKLM","key":"SOFTWARE","view":"64"})")));
  EXPECT_EQ(posted_status(), "cancelled");
  EXPECT_EQ(posted_result(), R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})");
}

TEST_F(HandleGrantTest, AToolThatCancelsGetsTheEffectFlagOfItsTool) {
  tools_.mutation = [](const AgentOperationGrant&, const std::atomic<bool>&, const Reauthorize&) {
    return BatchOutcome{"cancelled", json::Object{{"error", "authorization_expired_or_revoked"}}};
  };
  handle(server_.grant("commands.run", json::Object{}));
  EXPECT_EQ(posted_status(), "cancelled");
  EXPECT_EQ(posted_result(), R"({"effect_may_have_committed":true,"error":"authorization_expired_or_revoked"})");
}

TEST_F(HandleGrantTest, ResultPostRetriesTwiceWithPauses) {
  server_.script_result({500, 503});
  const auto slept_before = server_.clock().slept();
  const HandledOperation handled = handle(server_.grant("files.list", json::Object{}));
  EXPECT_TRUE(handled.delivered);
  EXPECT_EQ(server_.requests("result").size(), 3u);
  EXPECT_EQ(server_.clock().slept() - slept_before, 1000ms);

  server_.script_result({500, 500, 500, 200});
  EXPECT_FALSE(handle(server_.grant("files.list", json::Object{})).delivered);
  EXPECT_EQ(server_.requests("result").size(), 6u);
}

TEST_F(HandleGrantTest, AStopAfterAFailedPostEndsTheRetries) {
  server_.on_result = [this](const json::Value&) {
    core::request_stop(stop_);
    return OperationReply::failure();
  };
  EXPECT_FALSE(handle(server_.grant("files.list", json::Object{})).delivered);
  EXPECT_EQ(server_.requests("result").size(), 1u);
}

// --- The thread body ----------------------------------------------------------------------

TEST_F(WorkerPassTest, TheWorkerPollsAgainAtOnceAfterWorkAndStopsOnTheFlag) {
  server_.clock().set_real_pause(std::chrono::microseconds(200));
  serve("registry.lookup", parse(R"({"hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64"})"));
  std::atomic<int> polls{0};
  auto inner = server_.on_poll;
  server_.on_poll = [&](const std::string& id) {
    const int n = ++polls;
    if (n == 1) return inner(id);
    if (n >= 3) core::request_stop(stop_);
    OperationReply idle;
    idle.raw = true;
    idle.http_status = 204;
    return idle;
  };
  NamedThread thread("ostrel-agent-lookup", [&] {
    run_agent_lookup_worker_with_desktop_cua(server_.control(), stop_, nullptr);
  });
  EXPECT_EQ(thread.join(), ThreadEnd::kNormal);
  std::vector<std::string> leaves;
  for (const auto& r : server_.requests()) leaves.push_back(r.leaf);
  ASSERT_GE(leaves.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(leaves.begin(), leaves.begin() + 5),
            (std::vector<std::string>{"next", "authorize", "authorize", "result", "next"}));
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
