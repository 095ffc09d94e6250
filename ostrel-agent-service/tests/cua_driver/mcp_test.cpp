// The worker's MCP client against a scripted driver on pipes of this
// process, with the permission of every call answered by a scripted
// service.
#include "cua_driver/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "cua_driver/scripted_driver.hpp"
#include "cua_driver/scripted_service.hpp"
#include "update/agent_version.hpp"

namespace ostrel::service::cua_driver {
namespace {

using namespace std::chrono_literals;
namespace json = core::json;
namespace platform = ostrel::platform;
using scripted::continue_line;
using scripted::reply;
using scripted::ScriptedDriver;
using scripted::now_ms;
using scripted::ScriptedService;
using scripted::test_world;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }
std::string text_of(const json::Value& v) { return json::write_compact(v).value(); }

// A reply line of exactly `size` bytes, its line feed counted.
std::string reply_of_size(std::uint64_t id, std::size_t size) {
  const std::string head =
      R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"structuredContent":{"pad":")";
  const std::string tail = "\"}}}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class McpClient : public ::testing::Test {
 protected:
  McpClient() : world_(test_world()) {
    service_.serve([](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n); });
  }
  ParentAuthorization& permit() {
    if (!permit_) permit_.emplace(std::nullopt, 7, service_.io(world_));
    return *permit_;
  }
  // The authorize lines written so far, as their mutating marks.
  std::vector<bool> marks() {
    std::vector<bool> out;
    for (const std::string& line : service_.lines()) out.push_back(parsed(line).find("mutating")->as_bool());
    return out;
  }

  ScriptedService service_;
  WorkerWorld world_;
  std::optional<ParentAuthorization> permit_;
};

TEST_F(McpClient, TheHandshakeAndEachToolCallAskPermissionFirstWithTheRightMark) {
  ScriptedDriver driver([](std::uint64_t id) {
    return std::vector<std::string>{reply(id, id == 1 ? R"({"protocolVersion":"2024-11-05"})"
                                                      : R"({"structuredContent":{"windows":[]}})")};
  });
  auto mcp = driver.client();
  ASSERT_TRUE(mcp->handshake().ok());
  EXPECT_TRUE(marks().empty()) << "the handshake asks no permission";
  auto windows = mcp->tool("list_windows", parsed("{}"), permit(), false);
  ASSERT_TRUE(windows) << windows.error();
  EXPECT_EQ(text_of(*windows), R"({"windows":[]})");
  auto clicked = mcp->tool("click", parsed(R"({"element_token":"t"})"), permit(), true);
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(permit().mutating_permitted());
  EXPECT_EQ(marks(), (std::vector<bool>{false, true}));
  EXPECT_EQ(mcp->tool("undo", parsed("{}"), permit(), true).error(), kDriverProtocolError);
  EXPECT_FALSE(permit().mutating_permitted());
  EXPECT_EQ(marks().size(), 2u) << "an unknown tool asks nothing";

  mcp.reset();
  const std::vector<std::string> lines = driver.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string version(core::kAgentVersion);
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                      R"("clientInfo":{"name":"ostrel-agent","version":")" + version +
                          R"("},"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(lines[1] + "\n", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                             "\n");
  EXPECT_EQ(lines[1].size() + 1, 55u);
  EXPECT_EQ(lines[2],
            R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"list_windows"}})");
  EXPECT_EQ(parsed(lines[3]).find("id")->as_number().unsigned_value(), 3u);
  EXPECT_FALSE(driver.terminated());
}

TEST_F(McpClient, RepliesAreReadAsTheirShapesSay) {
  struct Case {
    const char* what;
    const char* tool;
    bool mutating;
    std::function<std::vector<std::string>(std::uint64_t)> script;
    std::string want;  // the value's JSON, or the error code
    bool terminated;
  };
  const auto one = [](std::string line) {
    return [line](std::uint64_t id) {
      std::string l = line;
      const auto at = l.find("ID");
      if (at != std::string::npos) l.replace(at, 2, std::to_string(id));
      return std::vector<std::string>{l};
    };
  };
  const Case cases[] = {
      {"structured content", "get_window_state", false,
       one(R"({"id":ID,"jsonrpc":"2.0","result":{"structuredContent":[1]}})" "\n"),
       "[1]", false},
      {"an id written as a string", "list_windows", false, one(R"({"id":"ID","jsonrpc":"2.0","result":{}})" "\n"),
       std::string(kDriverProtocolError), true},
      {"another id", "list_windows", false, one(R"({"id":99,"jsonrpc":"2.0","result":{}})" "\n"),
       std::string(kDriverProtocolError), true},
      {"error beside result", "list_windows", false,
       one(R"({"error":{"code":1},"id":ID,"jsonrpc":"2.0","result":{"structuredContent":{}}})" "\n"),
       std::string(kDriverProtocolError), true},
      {"neither error nor result", "list_windows", false, one(R"({"id":ID,"jsonrpc":"2.0"})" "\n"),
       std::string(kDriverProtocolError), false},
      {"a line that is no JSON", "list_windows", false, one("{\"id\":\n"), std::string(kDriverProtocolError), true},
      {"isError", "click", true, one(R"({"id":ID,"result":{"content":[],"isError":true}})" "\n"),
       std::string(kActionFailed), false},
      {"a text acknowledgement of a click", "click", true,
       one(R"({"id":ID,"result":{"content":[{"text":" done ","type":"text"}]}})" "\n"), R"({"acknowledged":true})",
       false},
      {"the same text for list_windows", "list_windows", false,
       one(R"({"id":ID,"result":{"content":[{"text":" done ","type":"text"}]}})" "\n"),
       std::string(kDriverProtocolError), false},
      {"empty content of a mutating call", "set_value", true, one(R"({"id":ID,"result":{"content":[]}})" "\n"),
       std::string(kDriverProtocolError), false},
      {"blank text of a mutating call", "press_key", true,
       one(R"({"id":ID,"result":{"content":[{"text":"  ","type":"text"}]}})" "\n"),
       std::string(kDriverProtocolError), false},
      {"JSON in the first text that parses", "get_window_state", false,
       one(R"({"id":ID,"result":{"content":[{"text":"no"},{"text":"{\"elements\":[]}"},{"text":"[2]"}]}})" "\n"),
       R"({"elements":[]})", false},
      {"content that is no array", "get_window_state", false, one(R"({"id":ID,"result":{"content":{}}})" "\n"),
       std::string(kDriverProtocolError), false},
      {"a reply of 4,194,304 bytes", "get_window_state", false,
       [](std::uint64_t id) { return std::vector<std::string>{reply_of_size(id, kMcpLineLimit)}; }, "", false},
      {"a reply one byte longer", "get_window_state", false,
       [](std::uint64_t id) { return std::vector<std::string>{reply_of_size(id, kMcpLineLimit + 1)}; },
       std::string(kDriverProtocolError), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDriver driver(c.script);
    auto mcp = driver.client();
    auto got = mcp->tool(c.tool, parsed("{}"), permit(), c.mutating);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_GT(got->find("pad")->as_string().size(), kMcpLineLimit - 100);
    } else if (got) {
      EXPECT_EQ(text_of(*got), c.want);
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_EQ(driver.terminated(), c.terminated);
    EXPECT_EQ(permit().mutating_permitted(), c.mutating) << "the mark stays as the permission left it";
  }
}

TEST_F(McpClient, SixteenSkippedMessagesAreServedTheSeventeenthEndsTheRun) {
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress"})" "\n";
  ScriptedDriver driver([&](std::uint64_t id) {
    std::vector<std::string> lines(id == 1 ? 16 : 1, note);
    lines.push_back(reply(id, R"({"structuredContent":{}})"));
    return lines;
  });
  auto mcp = driver.client();
  EXPECT_TRUE(mcp->tool("list_windows", parsed("{}"), permit(), false));
  EXPECT_FALSE(driver.terminated());
  EXPECT_EQ(mcp->tool("list_windows", parsed("{}"), permit(), false).error(), kDriverProtocolError);
  EXPECT_TRUE(driver.terminated());
  EXPECT_EQ(mcp->tool("list_windows", parsed("{}"), permit(), false).error(), kDriverProtocolError)
      << "every later call fails";
}

TEST_F(McpClient, TimeLimitsAndTheRequestDeadline) {
  struct Limit {
    const char* tool;
    const char* arguments;
    std::chrono::milliseconds want;
  };
  const Limit limits[] = {
      {"get_window_state", R"({"timeout_ms":7000})", 8000ms}, {"get_window_state", R"({"timeout_ms":100})", 1100ms},
      {"get_window_state", "{}", 8000ms},                     {"get_window_state", R"({"timeout_ms":-1})", 8000ms},
      {"click", R"({"timeout_ms":100000})", 8000ms},          {"click", R"({"timeout_ms":250})", 250ms},
      {"press_key", R"({"timeout_ms":1.5})", 8000ms},
  };
  for (const Limit& l : limits) EXPECT_EQ(mcp_tool_limit(l.tool, parsed(l.arguments)), l.want) << l.tool << l.arguments;

  // A driver that never answers: the call gives up after its limit.
  ScriptedDriver silent([](std::uint64_t) { return std::vector<std::string>{}; });
  auto mcp = silent.client();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(mcp->tool("get_window_state", parsed(R"({"timeout_ms":100})"), permit(), false).error(),
            kDriverProtocolError);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1100ms);
  EXPECT_TRUE(silent.terminated());

  // A deadline already passed: nothing is asked or sent.
  ScriptedDriver idle([](std::uint64_t id) { return std::vector<std::string>{reply(id, "{}")}; });
  auto late = idle.client();
  const std::size_t asked = marks().size();
  late->set_deadline(std::chrono::steady_clock::now() - 1ms);
  EXPECT_EQ(late->tool("click", parsed("{}"), permit(), true).error(), kRequestTimeout);
  EXPECT_EQ(marks().size(), asked);
  EXPECT_FALSE(permit().mutating_permitted());
  late.reset();
  EXPECT_TRUE(idle.lines().empty());
}

TEST_F(McpClient, ARefusedPermissionIsPassedOnAndNothingIsSent) {
  ScriptedService refusing;
  refusing.serve([](std::uint64_t n) { return continue_line(false, now_ms() + 1000, n); });
  ParentAuthorization denied(std::nullopt, 7, refusing.io(world_));
  ScriptedDriver driver([](std::uint64_t id) { return std::vector<std::string>{reply(id, "{}")}; });
  auto mcp = driver.client();
  EXPECT_EQ(mcp->tool("click", parsed("{}"), denied, true).error(), core::kAuthorizationLost);
  EXPECT_FALSE(denied.mutating_permitted());
  mcp.reset();
  EXPECT_TRUE(driver.lines().empty());
}

}  // namespace
}  // namespace ostrel::service::cua_driver
