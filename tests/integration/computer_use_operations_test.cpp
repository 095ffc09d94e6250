// "cua.run" end to end: the real service under the service manager of a
// temp host root polls the test control plane for signed grants. Nobody is
// signed in at this machine's console, so a valid request is refused before
// any room or worker is looked at; a request that does not read or validate
// by the records' own rules fails the grant check, which drops the grant
// without a result, as it drops every grant whose arguments fail.
// (computer_use_room_test.cpp runs the worker under a room.)
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "provisioned_service.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kBridge = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ComputerUseOperations : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision();
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  }

  std::string queue(const Json& arguments) {
    const Json plan = {{"tool", "cua.run"}, {"arguments", arguments}, {"access_mode", "device"}};
    auto answer = plane_->control("POST", "/__test/operations/queue", plan.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer)["operation_id"].get<std::string>() : "";
  }

  Json operation(const std::string& id) {
    auto answer = plane_->control("GET", "/__test/operations/" + id);
    return answer ? Json::parse(*answer) : Json();
  }
};

TEST_F(ComputerUseOperations, AValidRequestWithoutAConsoleUserFailsAndAnInvalidOneIsDropped) {
  // Polled in queue order: once the last has its result, the others have
  // been polled and handled.
  const std::vector<std::string> dropped = {
      queue({{"bridge_id", kBridge}, {"Target", {{"pid", 42}, {"window_id", 7}}}}),
      queue({{"bridge_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}),
      queue({{"bridge_id", kBridge}, {"max_elements", 70000}}),
  };
  const std::string valid = queue({{"bridge_id", kBridge}, {"max_elements", 16}, {"timeout_ms", 2000}});
  start_service();

  Json op;
  ASSERT_TRUE(eventually([&] {
    op = operation(valid);
    return op.is_object() && !op["results"].empty();
  }, 90s)) << op.dump() << service_output();
  const Json document = op["results"].back()["document"];
  EXPECT_EQ(document["status"], "failed");
  EXPECT_EQ(document["result"].dump(),
            R"({"applied_steps":0,"backend":"cua","context_id":null,"effect_may_have_committed":false,)"
            R"("error":"no_interactive_user","fallback_required":false,)"
            R"("observation":{"elements":[],"truncated":false,"windows":[]},"status":"failed","steps":[]})");
  EXPECT_EQ(document["payload_digest"], op["grant"]["payload_digest"]);
  EXPECT_EQ(op["authorize_calls"], 2) << "before and after the tool";

  for (const std::string& id : dropped) {
    const Json refused = operation(id);
    EXPECT_EQ(refused["polled"], true) << id;
    EXPECT_EQ(refused["authorize_calls"], 0) << id;
    EXPECT_TRUE(refused["results"].empty()) << refused.dump();
  }
}

}  // namespace
}  // namespace ostrel::testing
