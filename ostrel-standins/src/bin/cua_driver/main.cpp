// ostrel-cua-driver: the automation driver that the computer-use worker
// starts as "cua-driver.exe mcp --direct" and speaks MCP to: one JSON-RPC
// message a line on standard input, one answer a line on standard output.
// It serves "initialize" and the tools "list_windows", "get_window_state",
// "click", "set_value" and "press_key"; a tool's answer is its
// structuredContent with a text copy in "content", and a tool that cannot
// do what it was asked answers isError with the reason as its text.
// Exit code 0 at the end of its input, 2 for other arguments.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop_tools.hpp"
#include "ostrel/platform/ui_automation.hpp"

namespace {

using json = nlohmann::json;
namespace driver = ostrel::standins::cua_driver;
namespace uia = ostrel::platform::ui_automation;

constexpr const char* kServerName = "cua-driver";
constexpr const char* kServerVersion = "0.51.5-ostrel.1";
constexpr const char* kProtocolVersion = "2024-11-05";
// A request line longer than this is not read as one.
constexpr std::size_t kMostLineBytes = 1u << 22;

void answer(const json& message) {
  const std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void reply(const json& id, json result) { answer({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}}); }

void reply_error(const json& id, int code, const char* message) {
  answer({{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

json tool_result(const driver::ToolAnswer& a) {
  if (a.failed()) return {{"content", json::array({{{"text", a.error}, {"type", "text"}}})}, {"isError", true}};
  return {{"content", json::array({{{"text", a.value.dump(-1, ' ', false, json::error_handler_t::replace)},
                                    {"type", "text"}}})},
          {"isError", false},
          {"structuredContent", a.value}};
}

void handle(const std::string& line) {
  const json message = line.size() > kMostLineBytes ? json(json::value_t::discarded)
                                                    : json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply_error(nullptr, -32700, "parse error");
    return;
  }
  auto id_member = message.find("id");
  const bool request = id_member != message.end() && !id_member->is_null();
  const json id = request ? *id_member : json();
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    if (request) reply_error(id, -32600, "invalid request");
    return;
  }
  if (!request) return;  // notifications (notifications/initialized) ask for nothing
  const json params = message.value("params", json::object());
  if (*method == "initialize") {
    std::string version = kProtocolVersion;
    if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
      version = params["protocolVersion"].get<std::string>();
    }
    reply(id, {{"capabilities", {{"tools", json::object()}}},
               {"protocolVersion", version},
               {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}});
  } else if (*method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      reply_error(id, -32602, "invalid params");
      return;
    }
    const json arguments = params.value("arguments", json::object());
    reply(id, tool_result(driver::call_tool(params["name"].get<std::string>(), arguments)));
  } else {
    reply_error(id, -32601, "method not found");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "mcp" || std::string_view(argv[2]) != "--direct") {
    std::fputs("usage: cua-driver mcp --direct\n", stderr);
    return 2;
  }
  // UI Automation's calls want the thread in an apartment.
  (void)uia::co_initialize_ex(uia::kCoinitMultithreaded);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    handle(line);
  }
  return 0;
}
