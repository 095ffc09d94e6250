// One tray process (`ostrel-agent-admin --tray`) over 60 s as one runs per
// signed-in user: its icon shown in the notification area of
// ostrel-tray-host, the status rewritten every 2 s as the service does.
// Goal: under 8 MiB resident and under 0.1 % of a core.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/process.hpp"
#include "policy/tray.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// utime + stime of a process, in seconds.
double cpu_seconds(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  unsigned long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double resident_mib(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void write_status(const fs::path& program_data) {
  ostrel::core::tray::TrayPublicStatus status;
  status.policy = ostrel::core::tray::TrayPolicyMode::kEnabled;
  status.updated_at_ms = ostrel::core::unix_now_ms(*ostrel::core::system_clocks().wall);
  check(ostrel::core::tray::write_public_status(program_data, status).ok(), "status not written");
}

void BM_TrayProcess60s(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  auto started = ostrel::testing::XvfbServer::start();
  check(started.ok(), "Xvfb did not start");
  auto xvfb = std::move(started).value();
  const auto session = ostrel::testing::signed_in_session(1, xvfb->display());
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(ostrel::platform::tokens::service_identity());
  fs::create_directories(host.program_data() / "OstrelControl");
  write_status(host.program_data());

  const std::string root = host.root().string();
  const std::string display = xvfb->display();
  const char* argv[] = {OSTREL_TRAY_HOST, "--host-root", root.c_str(), "--display", display.c_str(), nullptr};
  pid_t host_pid = 0;
  check(posix_spawn(&host_pid, OSTREL_TRAY_HOST, nullptr, nullptr, const_cast<char**>(argv), environ) == 0,
        "no tray host");
  std::this_thread::sleep_for(1s);

  ostrel::platform::ProcessOptions options;
  options.executable = OSTREL_ADMIN_PROGRAM;
  options.arguments = {"--tray"};
  options.identity = ostrel::testing::console_user_identity(session);
  options.environment = ostrel::platform::child_environment(ostrel::platform::environment_entries());
  auto tray = ostrel::platform::start_process(options);
  check(tray.ok(), "no tray");
  const std::uint32_t pid = tray->process.id();
  // Settled: icons tinted, the icon added.
  for (int i = 0; i < 3; ++i) {
    write_status(host.program_data());
    std::this_thread::sleep_for(2s);
  }
  for (auto _ : state) {
    const double before = cpu_seconds(pid);
    const auto start = std::chrono::steady_clock::now();
    double peak = 0;
    while (std::chrono::steady_clock::now() - start < 60s) {
      write_status(host.program_data());
      peak = std::max(peak, resident_mib(pid));
      std::this_thread::sleep_for(2s);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (cpu_seconds(pid) - before) / wall;
    state.counters["resident_mib"] = peak;
  }
  (void)tray->process.terminate(0);
  ::kill(host_pid, SIGTERM);
  int status = 0;
  ::waitpid(host_pid, &status, 0);
}
BENCHMARK(BM_TrayProcess60s)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
