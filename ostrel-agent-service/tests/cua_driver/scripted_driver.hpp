// A scripted automation driver on pipes of this process, for the tests of
// the worker's MCP client and of the steps that drive it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_reader.hpp"
#include "cua_driver/mcp.hpp"
#include "ostrel/platform/process.hpp"

namespace ostrel::service::cua_driver::scripted {

// The driver's side: reads the client's lines and answers each request
// with the lines its script gives for the request's id.
class ScriptedDriver {
 public:
  using Script = std::function<std::vector<std::string>(std::uint64_t id, const core::json::Value& request)>;
  using IdScript = std::function<std::vector<std::string>(std::uint64_t id)>;

  explicit ScriptedDriver(IdScript script)
      : ScriptedDriver(Script([script](std::uint64_t id, const core::json::Value&) { return script(id); })) {}
  explicit ScriptedDriver(Script script) : script_(std::move(script)) {
    auto in = platform::create_pipe();
    auto out = platform::create_pipe();
    EXPECT_TRUE(in && out);
    client_input_ = std::move(in->write);
    client_output_ = std::move(out->read);
    from_client_ = std::move(in->read);
    to_client_ = std::move(out->write);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedDriver() {
    if (thread_.joinable()) thread_.join();
  }

  // The client, with this driver's ends of its pipes.
  std::unique_ptr<Mcp> client() {
    struct Run final : DriverRun {
      explicit Run(ScriptedDriver& d) : driver(d) {}
      void terminate() override { driver.terminate(); }
      ScriptedDriver& driver;
    };
    auto made = Mcp::start(std::make_unique<Run>(*this), std::move(client_input_), std::move(client_output_));
    EXPECT_TRUE(made);
    return std::move(made).value();
  }

  void terminate() {
    terminated_ = true;
    std::lock_guard lock(mu_);
    to_client_.close();
  }
  bool terminated() const { return terminated_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve() {
    std::string pending;
    char buffer[8192];
    for (;;) {
      auto n = from_client_.read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      pending.append(buffer, *n);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        std::vector<std::string> replies;
        if (auto request = core::json::parse(line); request && request->find("id") != nullptr) {
          replies = script_(request->find("id")->as_number().unsigned_value(), *request);
        }
        std::lock_guard lock(mu_);
        lines_.push_back(line);
        for (const std::string& reply : replies) {
          if (!to_client_.valid() || !to_client_.write_all(reply).ok()) break;
        }
      }
    }
    std::lock_guard lock(mu_);
    to_client_.close();
  }

  Script script_;
  platform::PipeHandle client_input_;
  platform::PipeHandle client_output_;
  platform::PipeHandle from_client_;
  platform::PipeHandle to_client_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> terminated_{false};
};

inline std::string reply(std::uint64_t id, const std::string& result) {
  return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)" + result + "}\n";
}

}  // namespace ostrel::service::cua_driver::scripted
