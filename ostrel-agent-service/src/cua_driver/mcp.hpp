// The computer-use worker's MCP client for one run of the automation
// driver: JSON-RPC 2.0 messages, one a line, over the driver's standard
// input and output. A reader thread parses the driver's lines into a
// queue of 8; the worker's thread alone writes requests and waits for
// their replies. Every tool call is preceded by a permission of the
// service. Nothing is logged; problems become short error codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "cua_driver/worker.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"
#include "webrtc/bounded_channel.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kDriverProtocolError = "driver_protocol_error";
inline constexpr std::string_view kRequestTimeout = "request_timeout";
inline constexpr std::string_view kActionFailed = "action_failed";

// Longest reply line, its line feed counted.
inline constexpr std::size_t kMcpLineLimit = 4'194'304;
// Parsed lines waiting for the worker's thread.
inline constexpr std::size_t kMcpQueueCapacity = 8;
// Messages with a "method" the client skips in one run before it gives up.
inline constexpr std::uint64_t kMcpMostIgnored = 16;
inline constexpr std::chrono::milliseconds kMcpHandshakeLimit{5000};
inline constexpr std::chrono::milliseconds kMcpToolLimit{8000};
inline constexpr std::chrono::milliseconds kMcpObserveLimit{7000};
inline constexpr std::chrono::milliseconds kMcpObserveGrace{1000};

// The running driver as the client sees it: ending the object ends the
// run; terminate() ends the driver at once (errors ignored).
class DriverRun {
 public:
  virtual ~DriverRun() = default;
  virtual void terminate() = 0;
};

// One line of the driver: its JSON value, or nothing when it did not parse.
using McpEntry = std::optional<core::json::Value>;

// The reader of the driver's output: lines of at most kMcpLineLimit bytes,
// each parsed once and put on `queue` (waiting while it is full). Stops at
// the end of the output, a read error, a longer line, after a line that
// does not parse and once nobody receives; the output pipe closes with it.
void read_driver_lines(platform::PipeHandle output, Sender<McpEntry> queue);

// The time limit of one tool call before the permission: its
// "timeout_ms" when that is a non-negative integer, else 8 s, then at most
// 7 s plus 1 s for "get_window_state" and at most 8 s for the others.
std::chrono::milliseconds mcp_tool_limit(std::string_view name, const core::json::Value& arguments);

// What the "result" of a tools/call says: kActionFailed for isError, the
// structuredContent, {"acknowledged":true} for a mutating call answered in
// plain text, the JSON of the first text item that is JSON; else
// kDriverProtocolError.
Result<core::json::Value, std::string> mcp_tool_value(const core::json::Value& result, bool mutating);

class Mcp {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the reader thread (unnamed, never joined) over the driver's
  // standard output; fails when the thread cannot be made.
  static Result<std::unique_ptr<Mcp>, std::string> start(std::unique_ptr<DriverRun> run, platform::PipeHandle input,
                                                         platform::PipeHandle output);
  ~Mcp();
  Mcp(const Mcp&) = delete;
  Mcp& operator=(const Mcp&) = delete;

  // One request and its reply's "result"; a failure carries no detail.
  // The driver is terminated whenever the exchange is out of step.
  Result<core::json::Value, std::monostate> rpc(std::string_view method, core::json::Value params,
                                                std::chrono::milliseconds limit);

  // "initialize" within 5 s, then the initialized notification; nothing,
  // or kDriverProtocolError.
  [[nodiscard]] Status<std::string> handshake();

  // One tool call under a permission of `authorization`: the result's
  // structuredContent, {"acknowledged":true} for a mutating call answered
  // in plain text, or the JSON of its first text item; else an error code
  // (kDriverProtocolError, kRequestTimeout, kActionFailed, or the
  // permission's refusal).
  Result<core::json::Value, std::string> tool(std::string_view name, const core::json::Value& arguments,
                                              ParentAuthorization& authorization, bool mutating);

  // The request deadline (unset during the handshake).
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  std::uint64_t last_id() const { return last_id_; }

 private:
  Mcp(std::unique_ptr<DriverRun> run, platform::PipeHandle input, Receiver<McpEntry> replies);
  void terminate() { run_->terminate(); }

  std::unique_ptr<DriverRun> run_;
  platform::PipeHandle input_;
  Receiver<McpEntry> replies_;
  std::optional<Clock::time_point> deadline_;
  std::uint64_t last_id_ = 0;
  std::uint64_t ignored_ = 0;
};

}  // namespace ostrel::service::cua_driver
