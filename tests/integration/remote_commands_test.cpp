// Remote commands end to end: the real service under the service manager of
// a temp host root polls the test control plane, which signs each grant with
// the Admin key, binds it to the poll and seals it to the agent's key; the
// commands run through the PowerShell stand-in below the system directory
// and inspections read this host root's service table, the live process
// table and its registry. The control plane opens and checks every result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/service_control.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
namespace reg = platform::registry;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kInspection = "OSTREL_INSPECTION_V1:";

class RemoteCommands : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision();
    // The installation tool leaves the device key beside the identity record.
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  }

  std::string queue(Json plan) {
    auto answer = plane_->control("POST", "/__test/remote-commands/queue", plan.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer)["id"].get<std::string>() : "";
  }
  std::string inspect(const Json& query, Json plan = Json::object()) {
    plan["command"] = std::string(kInspection) + query.dump();
    return queue(std::move(plan));
  }

  Json command(const std::string& id) {
    auto answer = plane_->control("GET", "/__test/remote-commands/" + id);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer) : Json();
  }

  // The last result document once `attempts` posts arrived.
  Json result(const std::string& id, std::size_t attempts = 1, std::chrono::milliseconds limit = 90s) {
    Json c;
    if (!eventually([&] {
          c = command(id);
          return c["results"].size() >= attempts;
        }, limit)) {
      ADD_FAILURE() << "no result for " << id << ": " << c.dump() << service_output() << polls();
      return Json();
    }
    for (const Json& r : c["results"]) EXPECT_EQ(r["problems"], Json::array()) << r.dump();
    return c["results"].back()["document"];
  }

  // The inspection document of a completed result.
  Json page(const std::string& id) {
    const Json r = result(id);
    EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_EQ(r["exit_code"], 0);
    return Json::parse(r["stdout"].get<std::string>(), nullptr, false);
  }

  // The polls the control plane saw, for failure messages.
  std::string polls() {
    auto requests = plane_->requests();
    if (!requests) return "\n" + requests.error();
    std::string out;
    for (const RecordedRequest& r : *requests) {
      out += "\n" + r.method + " " + r.path + " -> " + std::to_string(r.status) + " " + r.error;
    }
    return out;
  }
};

TEST_F(RemoteCommands, CommandsRunBoundedAndTimedAndRefusedGrantsRunNothing) {
  const auto marker = host_.root() / "refused-ran";
  const std::string touch = "touch '" + marker.string() + "'";
  // Refused grants, each polled and dropped without a word; a valid command
  // after each keeps the failure back-off at its first step.
  std::vector<std::string> refused;
  std::vector<std::string> between;
  auto refuse = [&](Json faults) {
    refused.push_back(queue({{"command", touch}, {"faults", std::move(faults)}}));
    between.push_back(queue({{"command", "printf ok"}}));
  };
  refuse({{"stale_poll_id", true}});
  refuse({{"payload_session_id", "s-1"}});
  refuse({{"grant_outlives_payload", true}});
  refuse({{"hpke_kind", "agent_operation"}});
  refuse({{"duplicate_member", {{"name", "id"}, {"value", "x"}}}});
  refuse({{"reuse_message_id", true}});  // the message id of the valid command before it
  // Then the commands that run.
  const std::string plain = queue({{"command", "printf 'hello \"world\"'; echo oops >&2; exit 3"}, {"result", {500, 500, 200}}});
  const std::string big = queue({{"command", "head -c 70000 /dev/zero | tr '\\000' a"}});
  const std::string slow = queue({{"command", "echo begun; sleep 20"}, {"timeout_seconds", 1}});
  start_service();

  const Json ran = result(plain, 3);
  EXPECT_EQ(ran["status"], "failed");
  EXPECT_EQ(ran["exit_code"], 3);
  EXPECT_EQ(ran["stdout"], "hello \"world\"");
  EXPECT_EQ(ran["stderr"], "oops\n");
  EXPECT_EQ(ran["output_truncated"], false);
  const Json attempts = command(plain)["results"];
  EXPECT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[2]["accepted"], true);

  const Json cut = result(big);
  EXPECT_EQ(cut["status"], "completed");
  EXPECT_EQ(cut["stdout"], std::string(65536, 'a'));
  EXPECT_EQ(cut["output_truncated"], true);

  const Json timed = result(slow);
  EXPECT_EQ(timed["status"], "timed_out");
  EXPECT_TRUE(timed["exit_code"].is_null());
  EXPECT_EQ(timed["stdout"], "begun\n");

  for (const std::string& id : between) EXPECT_EQ(result(id)["stdout"], "ok");
  for (const std::string& id : refused) {
    const Json c = command(id);
    EXPECT_EQ(c["polled"], true) << id;
    EXPECT_TRUE(c["results"].empty()) << id << ": " << c.dump();
  }
  EXPECT_FALSE(fs::exists(marker)) << "a refused grant ran";
}

TEST_F(RemoteCommands, InspectionPagesChainToTheEnd) {
  for (int i = 0; i < 4; ++i) {
    sc::ServiceConfig config;
    config.service_name = "Svc" + std::to_string(i);
    config.display_name = "Service " + std::to_string(i);
    config.binary_path = "/bin/true";
    ASSERT_TRUE(sc::create_service(config));
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(reg::seed::dword_value(reg::RootKey::kLocalMachine, "SOFTWARE\\OstrelTest", "v" + std::to_string(i), i));
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\OstrelTest\\k" + std::to_string(i)));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "SOFTWARE\\OstrelWide",
                                        "value-" + std::to_string(i) + std::string(2000, 'w'), "x"));
  }
  const std::string wide = inspect({{"kind", "registry"}, {"root", "HKLM"}, {"view", "view64"},
                                    {"path", "SOFTWARE\\OstrelWide"}, {"page_size", 30}});
  const std::string version = queue({{"command", "OSTREL_INSPECTION_V2:{}"}});
  const std::string invalid = inspect({{"kind", "services"}, {"page_size", 101}});
  const std::string missing = inspect({{"kind", "registry"}, {"root", "HKLM"}, {"view", "view64"}, {"path", "SOFTWARE\\Nope"}});
  start_service();

  // Each next page is asked for once the previous one came back.
  auto chain = [&](Json query) {
    std::vector<Json> pages;
    for (int n = 0; n < 50; ++n) {
      pages.push_back(page(inspect(query)));
      const Json& next = pages.back()["next_cursor"];
      if (next.is_null()) break;
      query["cursor"] = next;
    }
    return pages;
  };

  // Five services (ours and the four), two a page.
  const auto services = chain({{"kind", "services"}, {"page_size", 2}});
  ASSERT_EQ(services.size(), 3u);
  std::vector<std::string> names;
  for (const Json& p : services) {
    EXPECT_EQ(p["kind"], "services");
    EXPECT_EQ(p["truncated"], false);
    for (const Json& item : p["items"]) names.push_back(item["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"OstrelAgent", "Svc0", "Svc1", "Svc2", "Svc3"}));
  EXPECT_EQ(services[0]["next_cursor"], 2);
  EXPECT_EQ(services[0]["items"][0]["state"], sc::kServiceRunning);

  // Processes: the service's own among them.
  const auto processes = chain({{"kind", "processes"}, {"page_size", 100}});
  bool found_service = false;
  std::size_t count = 0;
  for (const Json& p : processes) {
    for (const Json& item : p["items"]) {
      ++count;
      found_service = found_service || item["name"] == "ostrel-agent-service-host";
    }
  }
  EXPECT_TRUE(found_service);
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(processes.back()["next_cursor"].is_null());

  // Registry values, then subkeys, two a page; a full last page points on.
  auto values = chain({{"kind", "registry"}, {"root", "HKLM"}, {"view", "view64"}, {"path", "SOFTWARE\\OstrelTest"},
                       {"page_size", 2}});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["next_cursor"], "values:2");
  EXPECT_EQ(values[1]["next_cursor"], "values:4");
  EXPECT_EQ(values[2]["items"].size(), 1u);
  EXPECT_EQ(values[2]["items"][0]["value"], (Json{{"type", "dword"}, {"value", 4}}));
  auto keys = chain({{"kind", "registry"}, {"root", "HKLM"}, {"view", "view64"}, {"path", "SOFTWARE\\OstrelTest"},
                     {"cursor", "keys:0"}, {"page_size", 2}});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["section"], "keys");
  EXPECT_EQ(keys[1]["items"][0]["name"], "k2");

  // A page cut for size.
  const Json cut = page(wide);
  EXPECT_EQ(cut["truncated"], true);
  ASSERT_GT(cut["items"].size(), 0u);
  EXPECT_LT(cut["items"].size(), 30u);
  EXPECT_EQ(cut["next_cursor"], "values:" + std::to_string(cut["items"].size()));
  EXPECT_LE(result(wide)["stdout"].get<std::string>().size(), 49152u);

  const Json unsupported = result(version);
  EXPECT_EQ(unsupported["status"], "failed");
  EXPECT_EQ(unsupported["exit_code"], 1);
  EXPECT_EQ(unsupported["stderr"], "Unsupported read-only inspection protocol version");
  EXPECT_EQ(result(invalid)["stderr"], "Invalid read-only inspection request");
  EXPECT_EQ(result(missing)["stderr"], "registry key unavailable");
}

TEST_F(RemoteCommands, AStopDuringACommandIsDeliveredAsCancelled) {
  const auto marker = host_.root() / "begun";
  const std::string id =
      queue({{"command", "touch '" + marker.string() + "'; sleep 60"}, {"timeout_seconds", 120}});
  start_service();
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 90s)) << service_output() << polls();
  auto stopped = sc::stop_service(kServiceName, 60s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->status.win32_exit_code, 0u);
  const Json cancelled = result(id, 1, 5s);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_TRUE(cancelled["exit_code"].is_null());
}

// "commands.run" as a signed agent operation runs through the same
// PowerShell stand-in; a re-authorization that turns false before the child
// starts (the tool's own check, or the runner's last one) runs nothing.
TEST_F(RemoteCommands, AgentOperationCommandsRunOnlyWhileAuthorized) {
  struct Case {
    const char* name;
    const char* tail;  // the command after it touched its marker
    Json authorize;
    const char* status;
    Json result;  // without the marker, and null for the refused ones
    int authorize_calls;
  };
  const Json lost = {{"effect_may_have_committed", true}, {"error", "authorization_expired_or_revoked"}};
  // The worker's check, the tool's, the runner's before the child runs, then
  // every 250 ms while it runs, once after it exited and the worker's last.
  const Case cases[] = {
      {"completed", "printf 'hello \"op\"'; echo warn >&2", Json(), "completed",
       {{"exit_code", 0}, {"output_truncated", false}, {"status", "completed"}, {"stderr", "warn\n"},
        {"stdout", "hello \"op\""}}, -1},
      {"failed", "printf out; exit 7", Json(), "failed",
       {{"exit_code", 7}, {"output_truncated", false}, {"status", "failed"}, {"stderr", ""}, {"stdout", "out"}}, -1},
      {"refused by the tool", "printf never", {true, false}, "cancelled", lost, 3},
      {"refused before the child", "printf never", {true, true, false}, "cancelled", lost, 4},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string marker = (host_.root() / (std::string("ran-") + std::to_string(ids.size()))).string();
    Json plan = {{"tool", "commands.run"},
                 {"arguments", {{"command", "touch '" + marker + "'; " + c.tail}, {"timeout_seconds", 30}}},
                 {"access_mode", "device"}};
    if (!c.authorize.is_null()) plan["authorize"] = c.authorize;
    auto answer = plane_->control("POST", "/__test/operations/queue", plan.dump());
    ASSERT_TRUE(answer) << answer.error();
    ids.push_back(Json::parse(*answer)["operation_id"].get<std::string>());
  }
  start_service();

  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Case& c = cases[i];
    Json op;
    const bool answered = eventually([&] {
      auto answer = plane_->control("GET", "/__test/operations/" + ids[i]);
      op = answer ? Json::parse(*answer) : Json();
      return op.is_object() && !op["results"].empty();
    }, 90s);
    ASSERT_TRUE(answered) << c.name << ": " << op.dump() << service_output() << polls();
    const Json document = op["results"].back()["document"];
    EXPECT_EQ(document["status"], c.status) << c.name;
    EXPECT_EQ(document["result"], c.result) << c.name;
    EXPECT_EQ(document["payload_digest"], op["grant"]["payload_digest"]) << c.name;
    if (c.authorize_calls >= 0) {
      EXPECT_EQ(op["authorize_calls"], c.authorize_calls) << c.name;
    }
    EXPECT_EQ(fs::exists(host_.root() / ("ran-" + std::to_string(i))), c.authorize.is_null()) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::testing
