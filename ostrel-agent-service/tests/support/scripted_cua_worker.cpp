#include "support/scripted_cua_worker.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "cua_driver/worker.hpp"
#include "cua_driver/worker_lines.hpp"
#include "cua_process/worker_launch.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace worker = service::cua_driver;

class Seen {
 public:
  explicit Seen(const fs::path& path) : out_(path, std::ios::app) {}
  void record(const std::optional<std::string>& line) {
    out_ << (line ? *line : std::string("EOF")) << "\n" << std::flush;
  }

 private:
  std::ofstream out_;
};

}  // namespace

void run_scripted_cua_worker() {
  const fs::path root = platform::host_root();
  const fs::path script_path = root / kCuaWorkerScript;
  if (!fs::exists(script_path)) platform::exit_process(worker::run_worker_stdio() ? 0 : 1);
  {
    const fs::path pid = root / kCuaWorkerPid;
    std::ofstream(fs::path(pid).concat(".new")) << platform::current_process_id() << "\n";
    fs::rename(fs::path(pid).concat(".new"), pid);
  }
  std::ifstream in_script(script_path);
  const Json script = Json::parse(in_script, nullptr, false);
  worker::LineInput input(stdin);
  worker::LineOutput output(stdout);
  Seen seen(root / kCuaWorkerSeen);
  seen.record(input.read_line());

  for (const Json& action : script.value("actions", Json::array())) {
    if (action.contains("authorize")) {
      (void)output.write_line(worker::authorize_line(action["authorize"][0], action["authorize"][1]));
      seen.record(input.read_line());
    } else if (action.contains("authorize_run")) {
      for (std::uint64_t s = action["authorize_run"][0]; s <= action["authorize_run"][1].get<std::uint64_t>(); ++s) {
        (void)output.write_line(worker::authorize_line(s, false));
        if (!input.read_line()) break;
      }
    } else if (action.contains("line")) {
      (void)output.write_line(action["line"].get<std::string>() + "\n");
    } else if (action.contains("long_line")) {
      (void)output.write_line(std::string(action["long_line"].get<std::size_t>() - 1, 'x') + "\n");
    } else if (action.contains("result")) {
      (void)output.write_line(Json{{"kind", "result"}, {"result", action["result"]}}.dump() + "\n");
    } else if (action.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(action["sleep_ms"].get<int>()));
    } else if (action.contains("close_output")) {
      (void)std::fclose(stdout);
    } else if (action.contains("exit")) {
      platform::exit_process(action["exit"].get<std::uint32_t>());
    }
  }
  platform::exit_process(0);
}

std::optional<std::string> cua_worker_job_limits_unavailable() {
  auto job = platform::Job::create();
  if (!job) return job.error().text();
  platform::JobLimits limits;
  limits.active_processes = service::cua_process::kWorkerActiveProcesses;
  limits.job_memory_bytes = service::cua_process::kWorkerJobMemoryBytes;
  auto set = job->set_limits(limits);
  if (!set.ok()) return set.error().text();
  return std::nullopt;
}

void write_cua_worker_script(const fs::path& host_root, const Json& actions) {
  std::ofstream(host_root / kCuaWorkerScript) << Json{{"actions", actions}}.dump();
}

std::vector<std::string> cua_worker_seen(const fs::path& host_root) {
  std::vector<std::string> lines;
  std::ifstream in(host_root / kCuaWorkerSeen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace ostrel::testing
