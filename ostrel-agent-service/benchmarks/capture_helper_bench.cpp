// Glass-to-glass latency through the capture helper on loopback: a test X
// client paints a counter into the top row of the Xvfb console desktop at a
// known wall-clock time; the capture helper (the service executable, started
// by the supervisor's launcher) captures, encodes and sends it; the operator
// page in headless Chromium reads the counter back from the decoded video in
// requestVideoFrameCallback, on the same wall clock. Goal: a median under
// 100 ms at 1280x800 and 1920x1080. With a static desktop and one viewer it
// also reports the CPU time the helper and its capture worker take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "heartbeat_transport.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "remote_agent_policy_runtime.hpp"
#include "scoped_environment.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/browser_world.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

using namespace ostrel::service;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// CPU seconds (user and system) of this build's service host processes
// started as `role`, by pid. Other runs on the machine (another build's
// helpers, the spawn shim in front of a worker) do not count.
std::map<int, double> cpu_seconds(const std::string& role) {
  const std::string wanted = std::string(OSTREL_SERVICE_HOST) + '\0' + role + '\0';
  std::map<int, double> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (!line.starts_with(wanted)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() < 13) continue;
    out[std::stoi(name)] = (std::stod(v[11]) + std::stod(v[12])) / 100.0;  // utime, stime in ticks
  }
  return out;
}

double total(const std::map<int, double>& m) {
  double t = 0;
  for (const auto& [pid, s] : m) t += s;
  return t;
}

void BM_GlassToGlass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  ostrel::testing::TempDir host("ostrel-glass-to-glass");
  const auto previous_root = ostrel::platform::host_root();
  ostrel::platform::set_host_root(host.path());
  ostrel::testing::ScopedEnvironment env(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"OSTREL_HOST_ROOT", host.path().string()},
      {"ProgramData", ostrel::platform::program_data_directory().string()}});
  struct Restore {
    std::filesystem::path root;
    ~Restore() { ostrel::platform::set_host_root(root); }
  } restore{previous_root};

  auto started = testing::BrowserWorld::start(host.path());
  if (!started) return state.SkipWithError(started.error().c_str());
  auto& world = **started;
  auto& plane = world.plane();
  ostrel::testing::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  auto xvfb = ostrel::testing::XvfbServer::start(options);
  if (!xvfb) return state.SkipWithError(xvfb.error().c_str());
  ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, (*xvfb)->display()));
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  // A Windows machine always has a display adapter, so the worker duplicates
  // the desktop instead of polling it through GDI.
  if (!ostrel::platform::dxgi::set_adapters({{"Microsoft Basic Display Adapter", 0x1414, 0x8c, {0xD15Bu, 0}, 0}}).ok()) {
    return state.SkipWithError("no display adapter");
  }
  const auto data = host.path() / "data";
  ostrel::testing::ScopedEnvironment helper_env(std::vector<std::pair<std::string, std::optional<std::string>>>{
      {"SSL_CERT_FILE", plane.ca_file()},
      {"OSTREL_DATA_DIRECTORY", data.string()},
      {"OSTREL_DEVICE_ID", std::string(testing::kBrowserDevice)},
      {"OSTREL_ADMIN_SIGNING_KEY_ID", plane.admin_signing_key_id()},
      {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane.admin_signing_public_key()},
      {"OSTREL_ADMIN_HPKE_KEY_ID", plane.admin_hpke_key_id()},
      {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", plane.admin_hpke_public_key()}});
  // Viewing without asking the console user, at the desktop's own size.
  (void)plane.control("POST", "/__test/agent-policy",
                      Json{{"revision", 2}, {"remote_support", {{"require_local_confirmation", false}}}}.dump());
  (void)plane.set_state(Json{{"stream_profile",
                              {{"max_width", width}, {"max_height", height}, {"max_fps", 30}, {"codec", "h264"},
                               {"target_bitrate_bps", 4'000'000}, {"adaptive_bitrate", true}}}}
                            .dump());
  ostrel::core::HttpHeartbeatTransport transport;
  ostrel::core::remote_agent_policy::Runtime policy(
      {plane.origin() + "/api/v2", testing::kBrowserDevice, data, plane.admin_signing_key_id(),
       plane.admin_signing_public_key()},
      world.credentials(), transport, ostrel::core::system_clocks(), [](std::string_view) {});
  if (!policy.run_pass()) return state.SkipWithError("no Agent policy");

  auto painter = ostrel::testing::XPainter::open((*xvfb)->display());
  if (!painter) return state.SkipWithError(painter.error().c_str());
  (*painter)->quadrants(0, 0, width, height);
  const auto paint_counter = [&](std::uint32_t counter) {
    const int block = width / 32;
    const int row = std::max(1, height * 20 / 800);
    for (int i = 0; i < 32; ++i) {
      const bool one = ((counter >> (31 - i)) & 1) != 0;
      (*painter)->fill(i * block, 0, block, row, one ? 0xffffff : 0x000000);
    }
  };
  paint_counter(0);

  auto helper = launch_capture_helper(1, plane.origin(), false, OSTREL_SERVICE_HOST);
  if (!helper) return state.SkipWithError(helper.error().text.c_str());
  if (!ostrel::testing::eventually([&] { return world.logged("WebRTC Control readiness verified"); }, 60s)) {
    return state.SkipWithError("signaling never became ready");
  }
  world.open_operator("op", Json::object());
  if (!world.page_true("op", "window.session.frames.length > 0", 60s)) {
    const std::string why = "no picture reached the page: " + Json(world.log()).dump();
    return state.SkipWithError(why.c_str());
  }

  std::vector<double> latencies;
  double cpu_percent = 0;
  double helper_percent = 0;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    std::map<std::uint32_t, double> painted;
    const auto from = world.eval("op", "window.session.frames.length").get<std::size_t>();
    for (int i = 0; i < 60; ++i) {
      ++counter;
      paint_counter(counter);  // returns once the server has drawn it
      painted[counter] = testing::wall_ms();
      std::this_thread::sleep_for(150ms);
    }
    std::this_thread::sleep_for(500ms);
    const Json frames = world.eval("op", "window.session.frames.slice(" + std::to_string(from) + ")");
    std::map<std::uint32_t, double> first_seen;
    for (const auto& f : frames) {
      const auto c = f["counter"].get<std::uint32_t>();
      if (!first_seen.contains(c)) first_seen[c] = f["at"].get<double>();
    }
    for (const auto& [c, at] : painted) {
      if (const auto it = first_seen.find(c); it != first_seen.end()) latencies.push_back(it->second - at);
    }
    // A static desktop with one viewer for 10 s.
    const double helper_before = total(cpu_seconds("--capture-helper"));
    const double before = helper_before + total(cpu_seconds("--capture-worker"));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double helper_after = total(cpu_seconds("--capture-helper"));
    const double after = helper_after + total(cpu_seconds("--capture-worker"));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_percent = 100.0 * (after - before) / wall;
    helper_percent = 100.0 * (helper_after - helper_before) / wall;
  }
  helper->reset();
  if (latencies.empty()) return state.SkipWithError("no painted counter reached the page");
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))]; };
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["min_ms"] = latencies.front();
  state.counters["median_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
  state.counters["max_ms"] = latencies.back();
  state.counters["static_cpu_pct"] = cpu_percent;
  state.counters["static_helper_cpu_pct"] = helper_percent;
}
BENCHMARK(BM_GlassToGlass)->Args({1280, 800})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
