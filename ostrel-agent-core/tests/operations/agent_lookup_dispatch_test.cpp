#include "operations/agent_lookup/dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "operations/agent_lookup/artifact_upload.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "temp_dir.hpp"
#include "support/operation_server.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using testing::OperationServer;
using desktop_cua::AuthorizeCallback;
using desktop_cua::DesktopCuaRequest;
using desktop_cua::DesktopCuaResult;

constexpr const char* kObservation = R"({"bridge_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";

// What this build's service answers: computer use is not available.
class UnavailableExecutor final : public DesktopCuaExecutor {
 public:
  DesktopCuaResult execute(const DesktopCuaRequest&, const std::atomic<bool>&, const AuthorizeCallback&) override {
    return DesktopCuaResult::unavailable();
  }
};

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

std::string compact(const json::Value& v) { return json::write_compact(v).value_or("(unwritable)"); }

class DispatchTest : public ::testing::Test {
 protected:
  OperationOutcome run(const std::string& tool, json::Value arguments,
                       std::shared_ptr<DesktopCuaExecutor> executor = nullptr) {
    const AgentOperationGrant g = server_.grant(tool, std::move(arguments));
    return execute(g, control_, stop_, executor, tools_);
  }

  OperationServer server_;
  AgentLookupControl control_ = server_.control();
  std::atomic<bool> stop_{false};
  Tools tools_ = agent_tools();
};

TEST_F(DispatchTest, NamesOutsideTheCatalogueAreUnsupported) {
  for (const char* tool : {"Registry.lookup", "registry.lookup ", "shell", ""}) {
    const OperationOutcome o = run(tool, json::Object{});
    EXPECT_EQ(o.status, "failed") << tool;
    EXPECT_EQ(compact(o.result), R"({"error":"unsupported_tool"})") << tool;
  }
}

// The tools whose modules are not in this agent yet never claim success.
TEST_F(DispatchTest, ToolsWithoutTheirModuleFailInTheirOwnForm) {
  auto executor = std::make_shared<UnavailableExecutor>();
  const char* unavailable_cua =
      R"({"applied_steps":0,"backend":"cua","context_id":null,"effect_may_have_committed":false,)"
      R"("error":"desktop_cua_unavailable","fallback_required":true,)"
      R"("observation":{"elements":[],"truncated":false,"windows":[]},"status":"unavailable","steps":[]})";
  const char* invalid_cua =
      R"({"applied_steps":0,"backend":"cua","context_id":null,"effect_may_have_committed":false,)"
      R"("error":"invalid_arguments","fallback_required":false,)"
      R"("observation":{"elements":[],"truncated":false,"windows":[]},"status":"failed","steps":[]})";
  struct Case {
    const char* tool;
    const char* arguments;
    bool executor;
    const char* status;
    const char* result;
  };
  const Case cases[] = {
      {"cua.run", kObservation, false, "failed", unavailable_cua},
      {"cua.run", kObservation, true, "failed", unavailable_cua},
      {"cua.run", R"({"bridge_id":"0f8fad5b-d9cb-469f-a165-70867728950e","steps":{}})", true, "failed", invalid_cua},
      {"cua.run", R"({"bridge_id":"0f8fad5b-d9cb-469f-a165-70867728950e","unknown":1})", true, "failed",
       invalid_cua},
      {"cua.run", R"({"bridge_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})", true, "failed", invalid_cua},
  };
  for (const Case& c : cases) {
    const OperationOutcome o = run(c.tool, parse(c.arguments), c.executor ? executor : nullptr);
    EXPECT_EQ(o.status, c.status) << c.tool << " " << c.arguments;
    EXPECT_EQ(compact(o.result), c.result) << c.tool << " " << c.arguments;
  }
  // Nothing was uploaded or authorized by any of them.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(DispatchTest, AWriteBatchWithoutTheMutationModuleNeverCompletes) {
  const OperationOutcome o = run(
      "registry.write_batch",
      parse(R"({"items":[{"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Ostrel","value_name":"x"}]})"));
  EXPECT_EQ(o.status, "failed") << compact(o.result);
}

TEST_F(DispatchTest, MutationStatusPassesThroughWithItsValueBounded) {
  int calls = 0;
  tools_.mutation = [&](const AgentOperationGrant& g, const std::atomic<bool>&, const Reauthorize& reauthorize) {
    ++calls;
    EXPECT_EQ(g.tool, "commands.run");
    EXPECT_TRUE(reauthorize());  // the server's default answer
    return BatchOutcome{"cancelled", json::Object{{"exit_code", 1},
                                                  {"output_truncated", false},
                                                  {"status", "cancelled"},
                                                  {"stderr", ""},
                                                  {"stdout", std::string(200000, 'x')}}};
  };
  const OperationOutcome o = run("commands.run", parse(R"({"command":"x","timeout_seconds":1})"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(o.status, "cancelled");
  ASSERT_NE(o.result.find("stdout"), nullptr);
  EXPECT_EQ(o.result.find("stdout")->as_string().size(), 100000u);
  EXPECT_TRUE(o.result.find("output_truncated")->as_bool());
  EXPECT_EQ(server_.requests("authorize").size(), 1u);
}

TEST_F(DispatchTest, WriteBatchItemsRunAsRegistryWritesAuthorizedWithTheBatchGrant) {
  tools_.rules.mutation_arguments = [](std::string_view, const json::Value&, bool) -> Status<ArgumentError> {
    return {};
  };
  std::vector<std::string> item_tools;
  tools_.mutation = [&](const AgentOperationGrant& g, const std::atomic<bool>&, const Reauthorize&) {
    item_tools.push_back(g.tool + " " + compact(g.arguments));
    return BatchOutcome{"completed", json::Object{{"status", "completed"}}};
  };
  const char* items =
      R"({"items":[{"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Ostrel","value_name":"a"}]})";
  AgentOperationGrant g = server_.grant("registry.write_batch", parse(items));
  g.access_mode = "device";
  const OperationOutcome o = execute(g, control_, stop_, nullptr, tools_);
  EXPECT_EQ(o.status, "completed") << compact(o.result);
  ASSERT_EQ(item_tools.size(), 1u);
  EXPECT_EQ(item_tools[0].rfind("registry.write {", 0), 0u) << item_tools[0];
  for (const auto& r : server_.requests("authorize")) {
    EXPECT_EQ(r.url, std::string(testing::kOperationBase) + "/op-1/authorize");
    EXPECT_EQ(r.payload.find("payload_digest")->as_string(), g.payload_digest);
  }
}

// The shipped tools run registry writes through the mutation module, which
// asks at its entry, before it calls the primitive, and the primitive once
// more right before its one registry call.
TEST_F(DispatchTest, RegistryWritesReachTheRegistry) {
  testing::ScopedHostRoot host;
  ASSERT_TRUE(platform::registry::seed::key(platform::registry::RootKey::kLocalMachine, "SOFTWARE\\Ostrel").ok());
  AgentOperationGrant single = server_.grant(
      "registry.write", parse(R"({"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64",)"
                              R"("value_name":"a","type":"dword","value":7})"));
  single.access_mode = "device";
  OperationOutcome o = execute(single, control_, stop_, nullptr, tools_);
  EXPECT_EQ(o.status, "completed") << compact(o.result);
  EXPECT_EQ(server_.requests("authorize").size(), 3u);

  AgentOperationGrant batch = server_.grant(
      "registry.write_batch",
      parse(R"({"items":[{"action":"set_value","hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64",)"
            R"("value_name":"b","type":"string","value":"x"},)"
            R"({"action":"delete_value","hive":"HKLM","key":"SOFTWARE\\Ostrel","view":"64","value_name":"a"}]})"));
  batch.access_mode = "device";
  o = execute(batch, control_, stop_, nullptr, tools_);
  EXPECT_EQ(o.status, "completed") << compact(o.result);
  // Per item the batch asks once more before running it.
  EXPECT_EQ(server_.requests("authorize").size(), 3u + 2u * 4u);
  auto key = platform::registry::open_key(platform::registry::local_machine(), u"SOFTWARE\\Ostrel", 0,
                                          platform::registry::kKeyQueryValue);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(platform::registry::read_value(*key, u"b").ok());
  EXPECT_FALSE(platform::registry::read_value(*key, u"a").ok());
}

TEST_F(DispatchTest, InventoryDocumentsAreUploadedWithTheirPartialFlag) {
  struct Case {
    const char* document;
    bool partial;
  };
  const Case cases[] = {
      {R"({"items":[],"partial":false})", false},
      {R"({"items":[],"partial":true})", true},
      {R"({"items":[]})", true},
      {R"({"items":[],"partial":"no"})", true},
  };
  for (const Case& c : cases) {
    tools_.collect_hardware = [&](const json::Value&, const std::atomic<bool>&,
                                  const Reauthorize&) -> Result<json::Value, std::string> {
      return parse(c.document);
    };
    const OperationOutcome o = run("inventory.hardware", json::Object{});
    ASSERT_EQ(o.status, "completed") << c.document << " " << compact(o.result);
    EXPECT_EQ(o.result.find("partial")->as_bool(), c.partial) << c.document;
    EXPECT_EQ(o.result.find("size")->as_number().unsigned_value(), std::string(c.document).size());
  }
}

TEST_F(DispatchTest, InventoryDocumentsAtAndBeyondTheLimit) {
  // {"p":"xxx..."} padded to an exact size.
  auto document_of = [](std::size_t size) { return json::Value(json::Object{{"p", std::string(size - 8, 'x')}}); };
  std::size_t size = kInventoryArtifactLimit + 1;
  tools_.collect_software = [&](const json::Value&, const std::atomic<bool>&,
                                const Reauthorize&) -> Result<json::Value, std::string> {
    return document_of(size);
  };
  OperationOutcome o = run("inventory.software", json::Object{});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(compact(o.result), R"({"error":"artifact_exceeds_size_limit"})");
  EXPECT_TRUE(server_.requests().empty());

  // At the limit the upload starts; the server refusing the first chunk
  // keeps the test short.
  size = kInventoryArtifactLimit;
  server_.script_artifact({500, 500, 500});
  o = run("inventory.software", json::Object{});
  EXPECT_EQ(compact(o.result), R"({"error":"artifact_upload_failed"})");
  const auto chunks = server_.requests("artifact");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].payload.find("size")->as_number().unsigned_value(), kInventoryArtifactLimit);
}

TEST_F(DispatchTest, ArtifactFailureCodes) {
  struct Case {
    const char* code;
    const char* status;
    const char* result;
  };
  const Case cases[] = {
      {"cancelled", "cancelled", R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})"},
      {"authorization_expired_or_revoked", "cancelled",
       R"({"effect_may_have_committed":false,"error":"authorization_expired_or_revoked"})"},
      {"inventory_helper_timeout", "failed", R"({"error":"inventory_helper_timeout"})"},
  };
  for (const Case& c : cases) {
    tools_.collect_hardware = [&](const json::Value&, const std::atomic<bool>&,
                                  const Reauthorize&) -> Result<json::Value, std::string> {
      return fail(std::string(c.code));
    };
    const OperationOutcome o = run("inventory.hardware", json::Object{});
    EXPECT_EQ(o.status, c.status) << c.code;
    EXPECT_EQ(compact(o.result), c.result) << c.code;
  }
}

TEST_F(DispatchTest, ABundleIsUploadedAndItsCallbackAuthorizesTheGrant) {
  tools_.collect_bundle = [](const std::atomic<bool>&, const Reauthorize& reauthorize)
      -> Result<BundleArtifact, std::string> {
    if (!reauthorize()) return fail(std::string("authorization_expired_or_revoked"));
    return BundleArtifact{std::vector<std::uint8_t>(10, 7), true};
  };
  const OperationOutcome o = run("diagnostics.bundle", json::Object{});
  EXPECT_EQ(o.status, "completed");
  EXPECT_EQ(compact(o.result),
            R"({"partial":true,"sha256":")" + sha256_hex(std::vector<std::uint8_t>(10, 7)) + R"(","size":10})");

  server_.script_authorize({false});
  const OperationOutcome revoked = run("diagnostics.bundle", json::Object{});
  EXPECT_EQ(revoked.status, "cancelled");
}

TEST_F(DispatchTest, TheShippedBundleCollectsTheHostsFiles) {
  ostrel::testing::ScopedHostRoot host;
  const auto log = platform::program_data_directory() / "Ostrel" / "agent.log";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log) << "1734270000123 service started\n";
  const OperationOutcome o = run("diagnostics.bundle", json::Object{});
  EXPECT_EQ(o.status, "completed") << compact(o.result);
  EXPECT_NE(compact(o.result).find(R"("partial":false)"), std::string::npos) << compact(o.result);

  // Without a ProgramData drive path the collection fails in its own form.
  ASSERT_TRUE(platform::drives::set_drive_table({{'D', platform::drives::DriveType::kFixed, "drive_d"}}).ok());
  const OperationOutcome failed = run("diagnostics.bundle", json::Object{});
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(compact(failed.result), R"({"error":"diagnostic_bundle_collection_failed"})");
}

// A lookup's own "cancelled" is an ordinary failure; only the worker's
// second authorization turns an operation into "cancelled".
TEST_F(DispatchTest, ALookupCancelledByTheStopFlagIsReportedFailed) {
  core::request_stop(stop_);
  const OperationOutcome o =
      run("performance.lookup", parse(R"({"metrics":["memory"],"interval_ms":1000,"samples":2})"));
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(compact(o.result), R"({"error":"cancelled"})");
}

class RecordingExecutor final : public DesktopCuaExecutor {
 public:
  DesktopCuaResult execute(const DesktopCuaRequest&, const std::atomic<bool>&,
                           const AuthorizeCallback& authorize) override {
    answers.push_back(authorize(1, false));
    answers.push_back(authorize(2, true));
    DesktopCuaResult r = DesktopCuaResult::failure("x", false);
    r.status = status;
    if (status == "completed") r.error.reset();
    return r;
  }
  std::string status = "completed";
  std::vector<bool> answers;
};

TEST_F(DispatchTest, ComputerUseStepsAskTheServerAndStopOnTheFlag) {
  auto executor = std::make_shared<RecordingExecutor>();
  server_.script_authorize({true, false});
  EXPECT_EQ(run("cua.run", parse(kObservation), executor).status, "completed");
  EXPECT_EQ(executor->answers, (std::vector<bool>{true, false}));
  EXPECT_EQ(server_.requests("authorize").back().timeout, std::chrono::milliseconds(1000));

  const std::size_t asked = server_.requests("authorize").size();
  core::request_stop(stop_);
  executor->answers.clear();
  executor->status = "timed_out";
  EXPECT_EQ(run("cua.run", parse(kObservation), executor).status, "failed");
  EXPECT_EQ(executor->answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(server_.requests("authorize").size(), asked);
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
