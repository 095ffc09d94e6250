#include "cua_driver/mcp.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "cua_process/worker_output.hpp"
#include "update/agent_version.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
using std::chrono::milliseconds;

// As much as a pipe holds on Linux: a reply of 4 MiB comes in 64 reads, not 512.
constexpr std::size_t kReadBuffer = 65'536;
constexpr std::string_view kInitializedLine = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                              "\n";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool has_visible_text(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_blank(c); });
}

bool known_tool(std::string_view name) {
  return name == "click" || name == "set_value" || name == "press_key" || name == "list_windows" ||
         name == "get_window_state";
}

}  // namespace

void read_driver_lines(platform::PipeHandle output, Sender<McpEntry> queue) {
  cua_process::WorkerOutputLines lines(kMcpLineLimit);
  // A line that does not parse is queued as nothing and ends the reading.
  const auto deliver = [&queue](std::string_view line) {
    McpEntry entry;
    if (auto parsed = json::parse(line)) entry = std::move(parsed).value();
    const bool parsed = entry.has_value();
    return queue.send(entry) == SendStatus::kSent && parsed;
  };
  std::string buffer(kReadBuffer, '\0');
  for (;;) {
    auto n = output.read(buffer.data(), buffer.size());
    if (!n || *n == 0) {
      if (auto last = lines.finish()) (void)deliver(*last);
      return;
    }
    if (!lines.feed(std::string_view(buffer.data(), *n), deliver)) return;
  }
}

Result<json::Value, std::string> mcp_tool_value(const json::Value& result, bool mutating) {
  const std::string protocol_error(kDriverProtocolError);
  if (const json::Value* error = result.find("isError"); error != nullptr && error->is_bool() && error->as_bool()) {
    return fail(std::string(kActionFailed));
  }
  if (const json::Value* structured = result.find("structuredContent");
      structured != nullptr && !structured->is_null()) {
    return *structured;
  }
  const json::Value* content = result.find("content");
  if (content == nullptr || !content->is_array()) return fail(protocol_error);
  const json::Array& items = content->as_array();
  const auto plain_text = [](const json::Value& item) {
    const json::Value* type = item.find("type");
    const json::Value* text = item.find("text");
    return type != nullptr && type->is_string() && type->as_string() == "text" && text != nullptr &&
           text->is_string() && has_visible_text(text->as_string());
  };
  if (mutating && !items.empty() && std::all_of(items.begin(), items.end(), plain_text)) {
    return json::Value(json::Object{{"acknowledged", true}});
  }
  for (const json::Value& item : items) {
    const json::Value* text = item.find("text");
    if (text == nullptr || !text->is_string()) continue;
    if (auto parsed = json::parse(text->as_string())) return std::move(parsed).value();
  }
  return fail(protocol_error);
}

milliseconds mcp_tool_limit(std::string_view name, const json::Value& arguments) {
  milliseconds limit = kMcpToolLimit;
  if (const json::Value* given = arguments.find("timeout_ms"); given != nullptr && given->is_number()) {
    if (auto ms = given->as_number().as_u64()) {
      limit = *ms > static_cast<std::uint64_t>(kMcpToolLimit.count()) ? kMcpToolLimit
                                                                       : milliseconds(static_cast<std::int64_t>(*ms));
    }
  }
  if (name == "get_window_state") return std::min(limit, kMcpObserveLimit) + kMcpObserveGrace;
  return std::min(limit, kMcpToolLimit);
}

Result<std::unique_ptr<Mcp>, std::string> Mcp::start(std::unique_ptr<DriverRun> run, platform::PipeHandle input,
                                                     platform::PipeHandle output) {
  auto [sender, receiver] = make_channel<McpEntry>(kMcpQueueCapacity);
  try {
    // Not joined: it ends with the driver's output, which the run's end
    // closes, and it holds only its pipe and queue, nothing exit destroys.
    std::thread(read_driver_lines, std::move(output), std::move(sender)).detach();
  } catch (const std::system_error&) {
    return fail(std::string(kDriverProtocolError));
  }
  return std::unique_ptr<Mcp>(new Mcp(std::move(run), std::move(input), std::move(receiver)));
}

Mcp::Mcp(std::unique_ptr<DriverRun> run, platform::PipeHandle input, Receiver<McpEntry> replies)
    : run_(std::move(run)), input_(std::move(input)), replies_(std::move(replies)) {}

Mcp::~Mcp() {
  // The driver's input closes first; the run then ends the driver.
  input_.close();
  run_.reset();
}

Result<json::Value, std::monostate> Mcp::rpc(std::string_view method, json::Value params, milliseconds limit) {
  const auto failed = [] { return fail(std::monostate{}); };
  if (last_id_ == std::numeric_limits<std::uint64_t>::max()) return failed();
  const std::uint64_t id = ++last_id_;
  auto request = json::write_compact(json::Value(json::Object{{"id", id},
                                                              {"jsonrpc", "2.0"},
                                                              {"method", std::string(method)},
                                                              {"params", std::move(params)}}));
  if (!request || !input_.write_all(*request).ok() || !input_.write_all("\n").ok()) return failed();
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= until || ignored_ > kMcpMostIgnored) {
      terminate();
      return failed();
    }
    McpEntry entry;
    if (replies_.receive_until(entry, until) != ReceiveStatus::kReceived || !entry) {
      terminate();
      return failed();
    }
    json::Value& reply = *entry;
    if (reply.find("method") != nullptr) {
      ++ignored_;
      continue;
    }
    const json::Value* reply_id = reply.find("id");
    if (reply_id == nullptr || !reply_id->is_number() || reply_id->as_number().as_u64() != id ||
        reply.find("error") != nullptr) {
      terminate();
      return failed();
    }
    // Moved out: a reply can hold a 4 MiB tree.
    if (json::Value* result = reply.find("result")) return std::move(*result);
    return failed();
  }
}

Status<std::string> Mcp::handshake() {
  json::Value params(json::Object{
      {"capabilities", json::Value(json::Object{})},
      {"clientInfo",
       json::Value(json::Object{{"name", "ostrel-agent"}, {"version", std::string(core::kAgentVersion)}})},
      {"protocolVersion", "2024-11-05"},
  });
  if (!rpc("initialize", std::move(params), kMcpHandshakeLimit) || !input_.write_all(kInitializedLine).ok()) {
    return fail(std::string(kDriverProtocolError));
  }
  return {};
}

Result<json::Value, std::string> Mcp::tool(std::string_view name, const json::Value& arguments,
                                           ParentAuthorization& authorization, bool mutating) {
  authorization.clear_mutating_permitted();
  if (!known_tool(name)) return fail(std::string(kDriverProtocolError));
  milliseconds limit = mcp_tool_limit(name, arguments);
  if (deadline_ && Clock::now() >= *deadline_) return fail(std::string(kRequestTimeout));
  if (auto permitted = authorization.call(mutating); !permitted) return fail(std::move(permitted).error());
  limit = std::min(limit, kMcpToolLimit);
  if (deadline_) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline_ - Clock::now());
    limit = std::min(limit, std::max(left, milliseconds(0)));
  }
  if (limit <= milliseconds(0)) {
    authorization.clear_mutating_permitted();
    return fail(std::string(kRequestTimeout));
  }
  auto result = rpc("tools/call", json::Value(json::Object{{"arguments", arguments}, {"name", std::string(name)}}),
                    limit);
  if (!result) return fail(std::string(kDriverProtocolError));
  return mcp_tool_value(*result, mutating);
}

}  // namespace ostrel::service::cua_driver
