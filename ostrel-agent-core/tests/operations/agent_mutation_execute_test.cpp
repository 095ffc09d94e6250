#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "operations/agent_mutation/execute.hpp"

namespace ostrel::core::agent_mutation {
namespace {

using agent_lookup::AgentOperationGrant;
using agent_lookup::BatchOutcome;
using namespace std::chrono_literals;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string compact(const json::Value& v) {
  auto text = json::write_compact(v);
  return text.ok() ? std::move(text).value() : std::string("<unwritable>");
}

class FixedWall final : public WallClock {
 public:
  std::chrono::system_clock::time_point now() const override { return at; }
  std::chrono::system_clock::time_point at{std::chrono::milliseconds{1'700'000'000'000}};
};

// Fake primitives that record what reached them and answer as told.
class AgentMutationExecute : public ::testing::Test {
 protected:
  AgentMutationExecute() {
    primitives_.file = [this](const json::Value&, const std::vector<std::string>&, bool device,
                              const Reauthorize&) -> Outcome {
      calls_.push_back(device ? "file/device" : "file/scoped");
      return next_outcome();
    };
    primitives_.list = [this](const json::Value&, const Reauthorize&) -> Outcome {
      calls_.push_back("list");
      return next_outcome();
    };
    primitives_.read = [this](const json::Value&, const Reauthorize&) -> Outcome {
      calls_.push_back("read");
      return next_outcome();
    };
    primitives_.registry = [this](const json::Value&, const Reauthorize&) -> Outcome {
      calls_.push_back("registry");
      return next_outcome();
    };
    primitives_.command = [this](std::string_view command, std::uint64_t timeout, const std::atomic<bool>&,
                                 const Reauthorize&) {
      calls_.push_back("command " + std::string(command) + " " + std::to_string(timeout));
      return command_result_;
    };
    primitives_.wall = &wall_;
  }

  Outcome next_outcome() {
    if (failure_) return fail(*failure_);
    return json::Value(json::Object{{"status", "completed"}});
  }

  AgentOperationGrant grant(std::string_view tool, std::string_view arguments, std::string_view mode) {
    AgentOperationGrant g;
    g.tool = std::string(tool);
    g.arguments = parse(arguments);
    g.access_mode = std::string(mode);
    g.file_roots = {"D:\\Data"};
    g.registry_roots = {"HKLM\\SOFTWARE\\Vendor"};
    g.expires_at_ms = now_ms() + 60'000;
    return g;
  }

  std::uint64_t now_ms() const { return unix_now_ms(wall_); }

  // Runs with a callback that answers true `allowed` times, then false.
  BatchOutcome run(const AgentOperationGrant& g, int allowed = 100) {
    reauthorizations_ = 0;
    const Reauthorize reauthorize = [this, allowed] { return ++reauthorizations_ <= allowed; };
    return execute(g, stop_, reauthorize, primitives_);
  }

  Primitives primitives_;
  FixedWall wall_;
  std::atomic<bool> stop_{false};
  std::optional<Failure> failure_;
  remote_command::CommandResult command_result_{"completed", 0, "out", "", false};
  std::vector<std::string> calls_;
  int reauthorizations_ = 0;
};

TEST_F(AgentMutationExecute, AuthorizationCountsAndRefusalPoints) {
  struct Case {
    const char* label;
    const char* tool;
    const char* arguments;
    const char* mode;
    int allowed;
    const char* status;
    const char* error;      // "" for a completed run
    int reauthorizations;   // calls made by execute itself (the fakes call none)
    const char* primitive;  // "" when none may run
  };
  const std::vector<Case> cases = {
      {"list asks twice", "files.list", R"({"path":"C:\\"})", "device", 100, "completed", "", 2, "list"},
      {"list refused second", "files.list", R"({"path":"C:\\"})", "device", 1, "cancelled",
       "authorization_expired_or_revoked", 2, ""},
      {"list refused at entry", "files.list", R"({"path":"C:\\"})", "device", 0, "cancelled",
       "authorization_expired_or_revoked", 1, ""},
      {"list scoped", "files.list", R"({"path":"C:\\"})", "legacy_scoped", 100, "failed", "unsupported_tool", 1, ""},
      {"read asks twice", "files.read", R"({"path":"C:\\a"})", "device", 100, "completed", "", 2, "read"},
      {"read refused second", "files.read", R"({"path":"C:\\a"})", "device", 1, "cancelled",
       "authorization_expired_or_revoked", 2, ""},
      {"read scoped", "files.read", R"({"path":"C:\\a"})", "legacy_scoped", 100, "failed", "unsupported_tool", 1, ""},
      {"write in scope", "files.write", R"({"action":"mkdir","path":"d:\\data\\x"})", "legacy_scoped", 100,
       "completed", "", 2, "file/scoped"},
      {"write on the root", "files.write", R"({"action":"mkdir","path":"D:\\Data"})", "legacy_scoped", 100,
       "failed", "out_of_scope", 1, ""},
      {"write outside", "files.write", R"({"action":"mkdir","path":"E:\\x"})", "legacy_scoped", 100, "failed",
       "out_of_scope", 1, ""},
      {"write device skips roots", "files.write", R"({"action":"mkdir","path":"D:\\Data"})", "device", 100,
       "completed", "", 2, "file/device"},
      {"write without path", "files.write", R"({"action":"mkdir"})", "device", 100, "failed",
       "invalid_arguments", 1, ""},
      {"write refused second", "files.write", R"({"action":"mkdir","path":"D:\\Data\\x"})", "device", 1,
       "cancelled", "authorization_expired_or_revoked", 2, ""},
      {"registry other hive", "registry.write", R"({"hive":"HKU","key":"SOFTWARE\\Vendor"})", "legacy_scoped",
       100, "failed", "out_of_scope", 1, ""},
      {"registry root key itself", "registry.write", R"({"hive":"HKLM","key":"SOFTWARE\\Vendor"})",
       "legacy_scoped", 100, "completed", "", 2, "registry"},
      {"registry without strings", "registry.write", R"({"hive":1})", "legacy_scoped", 100, "failed",
       "out_of_scope", 1, ""},
      {"registry device", "registry.write", R"({"hive":"HKU","key":"x"})", "device", 100, "completed", "", 2,
       "registry"},
      {"registry refused second", "registry.write", R"({"hive":"HKU","key":"x"})", "device", 1, "cancelled",
       "authorization_expired_or_revoked", 2, ""},
      {"other tool", "registry.write_batch", R"({"items":[]})", "device", 100, "failed", "unsupported_tool", 1,
       ""},
  };
  for (const Case& c : cases) {
    calls_.clear();
    const BatchOutcome out = run(grant(c.tool, c.arguments, c.mode), c.allowed);
    EXPECT_EQ(out.status, c.status) << c.label;
    if (*c.error != '\0') {
      EXPECT_EQ(compact(out.result), std::string(R"({"error":")") + c.error + "\"}") << c.label;
    }
    EXPECT_EQ(reauthorizations_, c.reauthorizations) << c.label;
    if (*c.primitive != '\0') {
      EXPECT_EQ(calls_, std::vector<std::string>{c.primitive}) << c.label;
    } else {
      EXPECT_TRUE(calls_.empty()) << c.label;
    }
  }
}

TEST_F(AgentMutationExecute, StopFlagEndsBeforeAnyRequest) {
  core::request_stop(stop_);
  const BatchOutcome out = run(grant("registry.write", R"({"hive":"HKU","key":"x"})", "device"));
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(compact(out.result), R"({"error":"authorization_expired_or_revoked"})");
  EXPECT_EQ(reauthorizations_, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AgentMutationExecute, StopSetDuringTheWriteAuthorizationCancels) {
  const AgentOperationGrant g = grant("files.write", R"({"action":"mkdir","path":"D:\\Data\\x"})", "device");
  int asked = 0;
  const Reauthorize reauthorize = [&] {
    if (++asked == 2) core::request_stop(stop_);
    return true;
  };
  const BatchOutcome out = execute(g, stop_, reauthorize, primitives_);
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AgentMutationExecute, PrimitiveFailuresPassTheirCodes) {
  const AgentOperationGrant g = grant("registry.write", R"({"hive":"HKU","key":"x"})", "device");
  failure_ = Failure{"cancelled", "authorization_expired_or_revoked"};
  BatchOutcome out = run(g);
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(compact(out.result), R"({"error":"authorization_expired_or_revoked"})");
  failure_ = Failure{"failed", "out_of_scope"};
  out = run(g);
  EXPECT_EQ(out.status, "failed");
  EXPECT_EQ(compact(out.result), R"({"error":"out_of_scope"})");
}

TEST(AgentMutationCommandTimeout, CutToTheGrant) {
  EXPECT_EQ(command_timeout_seconds(3600, 1000, 1000 + 90'500), 91u);
  EXPECT_EQ(command_timeout_seconds(30, 1000, 1000 + 90'500), 30u);
  EXPECT_EQ(command_timeout_seconds(std::nullopt, 1000, 1001), 1u);
  EXPECT_EQ(command_timeout_seconds(std::nullopt, 0, 2000), 2u);
  EXPECT_EQ(command_timeout_seconds(std::nullopt, 1000, 1000), std::nullopt);
  EXPECT_EQ(command_timeout_seconds(5, 1001, 1000), std::nullopt);
  EXPECT_EQ(command_timeout_seconds(std::nullopt, 0, UINT64_MAX), UINT64_MAX / 1000 + 1);
}

TEST_F(AgentMutationExecute, CommandRunsWithTheCutTimeOutAndShapesItsResult) {
  AgentOperationGrant g = grant("commands.run", R"({"command":"Get-Date","timeout_seconds":3600})", "device");
  g.expires_at_ms = now_ms() + 90'500;
  BatchOutcome out = run(g);
  EXPECT_EQ(calls_, std::vector<std::string>{"command Get-Date 91"});
  EXPECT_EQ(reauthorizations_, 1);  // the runner re-authorizes while it runs
  EXPECT_EQ(out.status, "completed");
  EXPECT_EQ(compact(out.result),
            R"({"exit_code":0,"output_truncated":false,"status":"completed","stderr":"","stdout":"out"})");

  struct Case {
    remote_command::CommandResult result;
    const char* status;
    const char* json;
  };
  const std::vector<Case> cases = {
      {{"timed_out", std::nullopt, "", "", true}, "failed",
       R"({"exit_code":null,"output_truncated":true,"status":"timed_out","stderr":"","stdout":""})"},
      {{"failed", -1073741510, "", "e", false}, "failed",
       R"({"exit_code":-1073741510,"output_truncated":false,"status":"failed","stderr":"e","stdout":""})"},
      {{"cancelled", std::nullopt, "", "", false}, "cancelled",
       R"({"exit_code":null,"output_truncated":false,"status":"cancelled","stderr":"","stdout":""})"},
  };
  for (const Case& c : cases) {
    command_result_ = c.result;
    out = run(g);
    EXPECT_EQ(out.status, c.status) << c.json;
    EXPECT_EQ(compact(out.result), c.json);
  }
}

TEST_F(AgentMutationExecute, CommandWithoutTimeOutRunsToTheExpiryAndNeverPastIt) {
  AgentOperationGrant g = grant("commands.run", R"({"command":"x"})", "device");
  g.expires_at_ms = now_ms() + 1;
  (void)run(g);
  EXPECT_EQ(calls_, std::vector<std::string>{"command x 1"});
  calls_.clear();
  g.expires_at_ms = now_ms();
  const BatchOutcome out = run(g);
  EXPECT_EQ(out.status, "cancelled");
  EXPECT_EQ(compact(out.result), R"({"error":"authorization_expired_or_revoked"})");
  EXPECT_TRUE(calls_.empty());
  // A clock before the epoch refuses as well.
  wall_.at = std::chrono::system_clock::time_point{} - 1s;
  g.expires_at_ms = 5000;
  EXPECT_EQ(run(g).status, "cancelled");
  EXPECT_TRUE(calls_.empty());
}

TEST(AgentMutationBatchEntries, FailedValidation) {
  const json::Array entries = batch_validation_entries({std::nullopt, "invalid_arguments", std::nullopt});
  EXPECT_EQ(compact(entries),
            R"([{"index":0,"result":{"error":"batch_validation_failed"},"status":"skipped"},)"
            R"({"index":1,"result":{"error":"invalid_arguments"},"status":"failed"},)"
            R"({"index":2,"result":{"error":"batch_validation_failed"},"status":"skipped"}])");
  EXPECT_TRUE(batch_validation_entries({}).empty());
}

}  // namespace
}  // namespace ostrel::core::agent_mutation
