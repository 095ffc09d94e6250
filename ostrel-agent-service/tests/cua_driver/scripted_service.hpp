// The computer-use worker's streams on two pipes of this process, with a
// service thread that answers its authorize lines, for the tests of the
// worker's permission client and of what asks it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cua_driver/worker.hpp"

namespace ostrel::service::cua_driver::scripted {

// The worker's streams on two pipes of this process, and a service thread
// that answers every authorize line it reads.
class ScriptedService {
 public:
  using Answer = std::function<std::string(std::uint64_t sequence)>;

  ScriptedService() {
    int to_worker[2];
    int from_worker[2];
    EXPECT_EQ(::pipe(to_worker), 0);
    EXPECT_EQ(::pipe(from_worker), 0);
    worker_in_ = ::fdopen(to_worker[0], "r");
    service_out_ = ::fdopen(to_worker[1], "w");
    worker_out_ = ::fdopen(from_worker[1], "w");
    service_in_ = ::fdopen(from_worker[0], "r");
    input_.emplace(worker_in_);
    output_.emplace(worker_out_);
  }
  ~ScriptedService() {
    std::fclose(worker_out_);  // the service thread sees the end
    if (thread_.joinable()) thread_.join();
    std::fclose(service_out_);
    std::fclose(worker_in_);
    std::fclose(service_in_);
  }

  // `answer` gives the line sent back for the n-th authorize line.
  void serve(Answer answer) {
    thread_ = std::thread([this, answer] {
      char buffer[4096];
      std::uint64_t n = 0;
      while (std::fgets(buffer, sizeof buffer, service_in_) != nullptr) {
        {
          std::lock_guard lock(mu_);
          lines_.emplace_back(buffer);
        }
        const std::string reply = answer(++n);
        std::fputs(reply.c_str(), service_out_);
        std::fflush(service_out_);
      }
    });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  WorkerIo io(const WorkerWorld& world) { return WorkerIo{*input_, *output_, world}; }

 private:
  std::FILE* worker_in_ = nullptr;
  std::FILE* service_out_ = nullptr;
  std::FILE* worker_out_ = nullptr;
  std::FILE* service_in_ = nullptr;
  std::optional<LineInput> input_;
  std::optional<LineOutput> output_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string continue_line(bool allowed, std::uint64_t expires, std::uint64_t sequence, const char* kind = "continue") {
  return std::string("{\"allowed\":") + (allowed ? "true" : "false") + ",\"expires_at_ms\":" +
         std::to_string(expires) + ",\"kind\":\"" + kind + "\",\"sequence\":" + std::to_string(sequence) + "}\n";
}

inline std::uint64_t now_ms() { return unix_ms(*core::system_clocks().wall); }

inline WorkerWorld test_world(std::function<bool()> desktop = [] { return true; }) {
  WorkerWorld world;
  world.clocks = core::system_clocks();
  world.desktop_current = std::move(desktop);
  world.context_id = [](std::uint32_t, std::uint64_t, std::uint64_t) { return std::optional<std::string>("ctx"); };
  return world;
}


}  // namespace ostrel::service::cua_driver::scripted
