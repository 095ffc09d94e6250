// Glass-to-glass latency through the capture helper on loopback: a test X
// client paints a counter into the top row of the Xvfb console desktop at a
// known wall-clock time; the capture helper (the service executable, started
// by the supervisor's launcher) captures, encodes and sends it; the operator
// page in headless Chromium reads the counter back from the decoded video in
// requestVideoFrameCallback, on the same wall clock. Goal: a median under
// 100 ms at 1280x800 and 1920x1080. With a static desktop and one viewer it
// also reports the CPU time the helper and its capture worker take. A
// second benchmark reads the capture, encode and send time of each frame
// of a changing 1920x1080 desktop from the frame diagnostics.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "scoped_environment.hpp"
#include "session_host/capture_supervisor.hpp"
#include "support/browser_world.hpp"
#include "temp_dir.hpp"
#include "ostrel/platform/process.hpp"
#include "xvfb.hpp"

namespace {

using namespace ostrel::service;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// CPU seconds (user and system) of this build's service host processes
// started as `role`, by pid. Other runs on the machine (another build's
// helpers, the spawn shim in front of a worker) do not count.
// Whole contents of a /proc file; empty once the process has gone.
std::string proc_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  try {
    out << in.rdbuf();
  } catch (const std::exception&) {
    return {};
  }
  return out.str();
}

// CPU seconds of the processes of `program` started with `role` first.
std::map<int, double> cpu_seconds_of(const std::string& program, const std::string& role) {
  const std::string wanted = program + '\0' + role + '\0';
  std::map<int, double> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!proc_file(entry.path() / "cmdline").starts_with(wanted)) continue;
    const std::string text = proc_file(entry.path() / "stat");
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

std::map<int, double> cpu_seconds(const std::string& role) { return cpu_seconds_of(OSTREL_SERVICE_HOST, role); }

double total(const std::map<int, double>& m) {
  double t = 0;
  for (const auto& [pid, s] : m) t += s;
  return t;
}

// Pids of this build's service host processes started as `role`.
std::vector<int> pids_of(const std::string& role) {
  std::vector<int> out;
  for (const auto& [pid, seconds] : cpu_seconds(role)) out.push_back(pid);
  return out;
}

// Pins every thread of `pid` to `cpus`; threads started later inherit it.
void pin(int pid, const cpu_set_t& cpus) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    (void)sched_setaffinity(std::stoi(t.path().filename().string()), sizeof cpus, &cpus);
  }
}

// The first two cores this process may run on.
cpu_set_t two_cores() {
  cpu_set_t own;
  CPU_ZERO(&own);
  (void)sched_getaffinity(0, sizeof own, &own);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &own)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  return two;
}

// Pins the capture helper, its worker (a relaunched one too) and the X
// server to `cpus`.
void pin_agent_to(const cpu_set_t& cpus, int xvfb_pid) {
  for (const char* role : {"--capture-helper", "--capture-worker"}) {
    for (int pid : pids_of(role)) pin(pid, cpus);
  }
  pin(xvfb_pid, cpus);
}

// The service's capture helper streaming a `width` x `height` Xvfb desktop
// to the operator page in headless Chromium, on its own host root.
class HelperRig {
 public:
  HelperRig(int width, int height, bool diagnostics)
      : width_(width),
        height_(height),
        host_("ostrel-glass-to-glass"),
        previous_root_(ostrel::platform::host_root()),
        env_(root_env()),
        diagnostics_env_({{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", diagnostics ? std::optional<std::string>("1") : std::nullopt}}) {}
  ~HelperRig() {
    helper_.reset();
    painter_.reset();
    xvfb_.reset();
    world_.reset();
    ostrel::platform::set_host_root(previous_root_);
  }

  // Empty, or why the rig could not start.
  std::string start() {
    auto started = testing::BrowserWorld::start(host_.path());
    if (!started) return started.error();
    world_ = std::move(started).value();
    auto& plane = world_->plane();
    ostrel::testing::XvfbServer::Options options;
    options.width = width_;
    options.height = height_;
    auto xvfb = ostrel::testing::XvfbServer::start(options);
    if (!xvfb) return xvfb.error();
    xvfb_ = std::move(xvfb).value();
    ostrel::testing::use_console_session(ostrel::testing::signed_in_session(1, xvfb_->display()));
    ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
    // A Windows machine always has a display adapter, so the worker duplicates
    // the desktop instead of polling it through GDI.
    if (!ostrel::platform::dxgi::set_adapters({{"Microsoft Basic Display Adapter", 0x1414, 0x8c, {0xD15Bu, 0}, 0}}).ok()) {
      return "no display adapter";
    }
    const auto data = host_.path() / "data";
    helper_env_.emplace(std::vector<std::pair<std::string, std::optional<std::string>>>{
        {"SSL_CERT_FILE", plane.ca_file()},
        {"OSTREL_DATA_DIRECTORY", ostrel::testing::drive_path(data)},
        {"OSTREL_DEVICE_ID", std::string(testing::kBrowserDevice)},
        {"OSTREL_ADMIN_SIGNING_KEY_ID", plane.admin_signing_key_id()},
        {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane.admin_signing_public_key()},
        {"OSTREL_ADMIN_HPKE_KEY_ID", plane.admin_hpke_key_id()},
        {"OSTREL_ADMIN_HPKE_PUBLIC_KEY", plane.admin_hpke_public_key()}});
    // Viewing without asking the console user, at the desktop's own size.
    (void)plane.control("POST", "/__test/agent-policy",
                        Json{{"revision", 2}, {"remote_support", {{"require_local_confirmation", false}}}}.dump());
    (void)plane.set_state(Json{{"stream_profile",
                                {{"max_width", width_}, {"max_height", height_}, {"max_fps", 30}, {"codec", "h264"},
                                 {"target_bitrate_bps", 4'000'000}, {"adaptive_bitrate", true}}}}
                              .dump());
    ostrel::core::HttpHeartbeatTransport transport;
    ostrel::core::remote_agent_policy::Runtime policy(
        {plane.origin() + "/api/v2", testing::kBrowserDevice, data, plane.admin_signing_key_id(),
         plane.admin_signing_public_key()},
        world_->credentials(), transport, ostrel::core::system_clocks(), [](std::string_view) {});
    if (!policy.run_pass()) return "no Agent policy";

    auto painter = ostrel::testing::XPainter::open(xvfb_->display());
    if (!painter) return painter.error();
    painter_ = std::move(painter).value();
    painter_->quadrants(0, 0, width_, height_);
    paint_counter(0);

    auto helper = launch_capture_helper(1, plane.origin(), false, OSTREL_SERVICE_HOST);
    if (!helper) return helper.error().text;
    helper_ = std::move(helper).value();
    if (!ostrel::testing::eventually([&] { return world_->logged("WebRTC Control readiness verified"); }, 60s)) {
      return "signaling never became ready";
    }
    world_->open_operator("op", Json::object());
    if (!world_->page_true("op", "window.session.frames.length > 0", 60s)) {
      return "no picture reached the page: " + Json(world_->log()).dump();
    }
    return {};
  }

  // The counter (below 2^20) in the top row, which the page reads back, as
  // the 32-bit code it returns: the counter, then 12 check bits. The row is
  // painted block by block, so a frame captured halfway holds a mix of two
  // codes; the check bits keep such a mix (and a block the encoder blurred)
  // from passing for a later counter, which would count as seen before it
  // was painted.
  std::uint32_t paint_counter(std::uint32_t counter) {
    const std::uint32_t code = counter_code(counter);
    const int block = width_ / 32;
    const int row = std::max(1, height_ * 20 / 800);
    for (int i = 0; i < 32; ++i) {
      const bool one = ((code >> (31 - i)) & 1) != 0;
      painter_->fill(i * block, 0, block, row, one ? 0xffffff : 0x000000);
    }
    return code;
  }

  static std::uint32_t counter_code(std::uint32_t counter) {
    const std::uint32_t low = counter & 0xfffffu;
    return (low << 12) | (((low * 2654435761u) >> 20) & 0xfffu);
  }

  // A 16 x 9 grid of coloured tiles over the whole desktop. Recoloured, every
  // tile takes a new colour at every step (a new picture each time); moving,
  // the grid moves 8 pixels right and 4 down, like a page being scrolled or
  // a window dragged (the whole desktop changes, most of it by motion).
  void paint_tiles(std::uint32_t step, bool moving) {
    const int tw = width_ / 16;
    const int th = height_ / 9;
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    const int dx = moving ? static_cast<int>((step * 8) % u(tw)) : 0;
    const int dy = moving ? static_cast<int>((step * 4) % u(th)) : 0;
    const int shift_x = moving ? static_cast<int>((step * 8) / u(tw)) : 0;
    const int shift_y = moving ? static_cast<int>((step * 4) / u(th)) : 0;
    for (int y = moving ? -1 : 0; y < 9; ++y) {
      for (int x = moving ? -1 : 0; x < 16; ++x) {
        // Moving, the colour belongs to the tile, not to its place.
        std::uint32_t h = u((y - shift_y) * 131 + (x - shift_x)) * 2654435761u;
        if (!moving) h ^= step * 40503u;
        h ^= h >> 15;
        h *= 0x5bd1e995u;
        painter_->fill(x * tw + dx, y * th + dy, tw, th, h & 0xffffff);
      }
    }
  }

  testing::BrowserWorld& world() { return *world_; }
  const std::string& display() const { return xvfb_->display(); }
  int xvfb_pid() const { return xvfb_->pid(); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> root_env() {
    ostrel::platform::set_host_root(host_.path());
    return {{"OSTREL_HOST_ROOT", host_.path().string()},
            {"ProgramData", ostrel::platform::drives::drive_path_of(ostrel::platform::program_data_directory())}};
  }

  int width_;
  int height_;
  ostrel::testing::TempDir host_;
  std::filesystem::path previous_root_;
  ostrel::testing::ScopedEnvironment env_;
  ostrel::testing::ScopedEnvironment diagnostics_env_;
  std::optional<ostrel::testing::ScopedEnvironment> helper_env_;
  std::unique_ptr<testing::BrowserWorld> world_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::unique_ptr<ostrel::testing::XPainter> painter_;
  std::unique_ptr<CaptureHelperProcess> helper_;
};

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_GlassToGlass(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  HelperRig rig(width, height, false);
  if (const std::string why = rig.start(); !why.empty()) return state.SkipWithError(why.c_str());
  auto& world = rig.world();

  std::vector<double> latencies;
  double cpu_percent = 0;
  double helper_percent = 0;
  std::uint32_t counter = 0;
  for (auto _ : state) {
    std::map<std::uint32_t, double> painted;
    const auto from = world.eval("op", "window.session.frames.length").get<std::size_t>();
    for (int i = 0; i < 60; ++i) {
      ++counter;
      const std::uint32_t code = rig.paint_counter(counter);  // returns once the server has drawn it
      painted[code] = testing::wall_ms();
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
  if (latencies.empty()) return state.SkipWithError("no painted counter reached the page");
  std::sort(latencies.begin(), latencies.end());
  state.counters["frames"] = static_cast<double>(latencies.size());
  state.counters["min_ms"] = latencies.front();
  state.counters["median_ms"] = quantile(latencies, 0.5);
  state.counters["p95_ms"] = quantile(latencies, 0.95);
  state.counters["max_ms"] = latencies.back();
  state.counters["static_cpu_pct"] = cpu_percent;
  state.counters["static_helper_cpu_pct"] = helper_percent;
}
BENCHMARK(BM_GlassToGlass)->Args({1280, 800})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The stages of one timed frame, in microseconds since its capture started,
// from the "CAPTURE_TIMING" lines the worker and the helper log.
std::map<std::uint64_t, std::map<std::string, double>> timed_frames(const std::vector<std::string>& log) {
  std::map<std::uint64_t, std::map<std::string, double>> out;
  for (const auto& line : log) {
    const auto at = line.find("CAPTURE_TIMING v=1 seq=");
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at));
    std::string word;
    std::optional<std::uint64_t> seq;
    std::string stage;
    std::optional<double> elapsed;
    while (words >> word) {
      if (word.starts_with("seq=")) seq = std::stoull(word.substr(4));
      if (word.starts_with("stage=")) stage = word.substr(6);
      if (word.starts_with("elapsed_us=")) elapsed = std::stod(word.substr(11));
    }
    if (seq && elapsed && !stage.empty()) out[*seq][stage] = *elapsed;
  }
  return out;
}

struct SummaryFigures {
  std::map<std::string, double> average_ms;  // by stage
  std::map<std::string, double> count;       // by stage, and the flow counters
};

// Average milliseconds and counts of every stage in the helper's and the
// worker's media diagnostics summaries ("<stage> n=N avg_ms=X ..."), and
// their flow counters ("flow name=N ...").
SummaryFigures summary_figures(const std::vector<std::string>& log) {
  std::map<std::string, std::pair<double, double>> sums;  // count, count x average
  SummaryFigures out;
  for (const auto& line : log) {
    const auto at = line.find(" media diagnostics: ");
    if (at == std::string::npos) continue;
    std::istringstream parts(line.substr(at + 20));
    std::string part;
    while (std::getline(parts, part, ';')) {
      std::istringstream words(part);
      std::string stage, n, avg;
      if (!(words >> stage)) continue;
      if (stage == "flow") {
        for (std::string flow; words >> flow;) {
          const auto eq = flow.find('=');
          if (eq != std::string::npos) out.count[flow.substr(0, eq)] += std::stod(flow.substr(eq + 1));
        }
        continue;
      }
      if (!(words >> n >> avg) || !n.starts_with("n=") || !avg.starts_with("avg_ms=")) continue;
      auto& [count, weighted] = sums[stage];
      count += std::stod(n.substr(2));
      weighted += std::stod(n.substr(2)) * std::stod(avg.substr(7));
    }
  }
  for (const auto& [stage, cw] : sums) {
    out.count[stage] = cw.first;
    if (cw.first > 0) out.average_ms[stage] = cw.second / cw.first;
  }
  return out;
}

// Capture, encode and send of each frame at 1920x1080 while the whole
// desktop changes at 60 Hz (argument 0: recoloured tiles, 1: moving tiles),
// so that every frame the worker takes at 30 a second differs and is
// encoded. The capture helper, its worker and the X
// server (which does the drawing and the copies) are pinned to two cores;
// the viewer is not. Goal: capture, encode and send at most 20 ms a frame.
// Stages, from the frame diagnostics of the timed frames (one a second):
// capture = duplicated frame copied out; ipc = to the helper; wait = the
// helper's intake until it publishes; encode = publish to the send queue
// (scale, colour conversion, H.264); send = send queue to the marker packet
// leaving the payloader; total = capture start to that packet.
void BM_PerFrameStages(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const bool moving = state.range(2) != 0;
  HelperRig rig(width, height, true);
  if (const std::string why = rig.start(); !why.empty()) return state.SkipWithError(why.c_str());

  const cpu_set_t two = two_cores();
  const auto pin_agent = [&] { pin_agent_to(two, rig.xvfb_pid()); };

  std::vector<double> capture, ipc, wait, encode, send, total_ms;
  double cpu_percent = 0;
  for (auto _ : state) {
    pin_agent();
    const std::size_t log_from = rig.world().log().size();
    std::atomic<bool> stop{false};
    std::thread painter([&] {
      std::uint32_t step = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop) {
        rig.paint_tiles(++step, moving);
        next += 16ms;
        std::this_thread::sleep_until(next);
      }
    });
    const double before = total(cpu_seconds("--capture-helper")) + total(cpu_seconds("--capture-worker"));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(1s);
      pin_agent();  // a relaunched worker too
    }
    const double after = total(cpu_seconds("--capture-helper")) + total(cpu_seconds("--capture-worker"));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_percent = 100.0 * (after - before) / wall;
    ostrel::core::request_stop(stop);
    painter.join();
    std::this_thread::sleep_for(500ms);
    auto log = rig.world().log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(log_from, log.size())));
    const SummaryFigures summary = summary_figures(log);
    for (const auto& [stage, avg] : summary.average_ms) state.counters["avg_" + stage + "_ms"] = avg;
    for (const auto& [name, n] : summary.count) state.counters["n_" + name] = n;
    for (const auto& [seq, stages] : timed_frames(log)) {
      const auto get = [&](const char* name) -> std::optional<double> {
        const auto it = stages.find(name);
        return it == stages.end() ? std::nullopt : std::optional<double>(it->second / 1000.0);
      };
      const auto ready = get("capture_ready"), arrival = get("ipc_arrival"), start = get("helper_publish_start"),
                 queued = get("send_queue_enqueue"), marker = get("rtp_marker");
      if (!ready || !arrival || !start || !queued || !marker) continue;
      capture.push_back(*ready);
      ipc.push_back(*arrival - *ready);
      wait.push_back(*start - *arrival);
      encode.push_back(*queued - *start);
      send.push_back(*marker - *queued);
      total_ms.push_back(*marker);
    }
  }
  if (total_ms.empty()) return state.SkipWithError("no timed frame reached the payloader");
  state.counters["frames"] = static_cast<double>(total_ms.size());
  const std::vector<std::pair<const char*, const std::vector<double>*>> stages = {
      {"capture", &capture}, {"ipc", &ipc}, {"wait", &wait}, {"encode", &encode}, {"send", &send}, {"total", &total_ms}};
  for (const auto& [name, values] : stages) {
    state.counters[std::string(name) + "_median_ms"] = quantile(*values, 0.5);
    state.counters[std::string(name) + "_p95_ms"] = quantile(*values, 0.95);
  }
  state.counters["changing_cpu_pct"] = cpu_percent;
}
BENCHMARK(BM_PerFrameStages)->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The frame road against the plain GStreamer pipeline, in one run, on one
// Xvfb display at 1920x1080 whose whole desktop moves at 60 Hz (the tiles
// of BM_PerFrameStages, with the counter row painted at each step), to the
// same headless Chromium (which runs, with the control plane, on the cores
// other than the senders' two): first the agent (capture helper and worker) for
// 30 s, then, after its session ended, the plain pipeline of the media test
// peer ("plain-sender": ximagesrc, videoconvert, openh264enc with the
// agent's settings at the profile's 4 Mbit/s, rtph264pay, webrtcbin) for
// 30 s. The senders (helper and worker, or the plain pipeline) and the X
// server are pinned to the same two cores. For each: decoded frames a
// second (the page's inbound statistics), the senders' CPU in percent of
// one core; then, on a still desktop where only the counter row changes
// (60 counters, 150 ms apart), the glass-to-glass median (paint to the
// page's decoded frame). Goals: the agent decodes at least 0.95 of the plain pipeline's
// frames a second, takes at most 1.3 times its CPU, its glass-to-glass
// median at most 1.2 times the plain one, and its capture to RTP (the
// timed frames' total) stays under 35 ms.

// The plain page's side: a receive-only video transceiver, its offer once
// the candidates are in, and the counters of the decoded frames.
constexpr const char* kPlainOfferJs = R"((async () => {
  const p = window.plain = { frames: [] };
  const pc = p.pc = new RTCPeerConnection({ iceServers: [] });
  pc.addTransceiver("video", { direction: "recvonly" });
  const video = document.createElement("video");
  video.muted = true;
  video.autoplay = true;
  document.body.appendChild(video);
  pc.ontrack = (e) => { video.srcObject = new MediaStream([e.track]); video.play(); };
  const canvas = document.createElement("canvas");
  canvas.width = 1280; canvas.height = 20;
  const cctx = canvas.getContext("2d", { willReadFrequently: true });
  const onFrame = (now, meta) => {
    cctx.drawImage(video, 0, 0, meta.width, meta.height, 0, 0, 1280, 800);
    p.frames.push({ counter: counterOf(cctx), at: Date.now() });
    if (p.frames.length > 5000) p.frames.splice(0, 1000);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  p.inbound = async () => {
    const report = await pc.getStats();
    let found = null;
    report.forEach((r) => { if (r.type === "inbound-rtp" && r.kind === "video") found = r; });
    return found && { framesDecoded: found.framesDecoded };
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === "complete") return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === "complete") resolve(); };
    setTimeout(resolve, 5000);
  });
  return pc.localDescription.sdp;
})())";

double frames_decoded(const Json& inbound) {
  return inbound.is_object() && inbound["framesDecoded"].is_number() ? inbound["framesDecoded"].get<double>() : 0.0;
}

struct RoadFigures {
  double fps = 0;
  double cpu_percent = 0;
  double g2g_median_ms = 0;
  std::size_t g2g_frames = 0;
};

// Paints the moving tiles and the counter at 60 Hz for `seconds` while the
// senders of `roles` stay pinned, and reads the page's figures.
template <typename Pin, typename Cpu, typename Decoded, typename Frames>
RoadFigures measure_road(HelperRig& rig, int seconds, Pin pin, Cpu cpu, Decoded decoded, Frames frames) {
  pin();
  std::map<std::uint32_t, double> painted;
  std::mutex painted_mu;
  std::atomic<bool> stop{false};
  static std::uint32_t counter = 500'000;  // apart from the other road's, within the code's 20 bits
  std::thread painter([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      const std::uint32_t c = ++counter;
      rig.paint_tiles(c, true);
      const std::uint32_t code = rig.paint_counter(c);
      {
        std::lock_guard lock(painted_mu);
        painted[code] = testing::wall_ms();
      }
      next += 16ms;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(2s);  // past a keyframe and the first ramp
  pin();
  const double decoded_before = decoded();
  const double cpu_before = cpu();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    pin();
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  RoadFigures out;
  out.fps = (decoded() - decoded_before) / wall;
  out.cpu_percent = 100.0 * (cpu() - cpu_before) / wall;
  ostrel::core::request_stop(stop);
  painter.join();
  // Glass to glass on a still desktop where only the counter changes (as in
  // BM_GlassToGlass): on the moving one the counter row rarely survives the
  // bitrate whole.
  rig.paint_tiles(0, false);
  std::this_thread::sleep_for(1s);
  painted.clear();
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t code = rig.paint_counter(++counter);
    painted[code] = testing::wall_ms();
    std::this_thread::sleep_for(150ms);
    pin();
  }
  std::this_thread::sleep_for(500ms);
  std::map<std::uint32_t, double> first_seen;
  for (const auto& f : frames()) {
    const auto c = f["counter"].template get<std::uint32_t>();
    if (!first_seen.contains(c)) first_seen[c] = f["at"].template get<double>();
  }
  std::vector<double> latencies;
  for (const auto& [c, at] : painted) {
    if (const auto it = first_seen.find(c); it != first_seen.end()) latencies.push_back(it->second - at);
  }
  out.g2g_frames = latencies.size();
  out.g2g_median_ms = quantile(latencies, 0.5);
  return out;
}

// The cores this process may use other than `two`.
cpu_set_t other_cores(const cpu_set_t& two) {
  cpu_set_t own;
  CPU_ZERO(&own);
  (void)sched_getaffinity(0, sizeof own, &own);
  cpu_set_t rest;
  CPU_ZERO(&rest);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own) && !CPU_ISSET(cpu, &two)) CPU_SET(cpu, &rest);
  }
  return CPU_COUNT(&rest) > 0 ? rest : own;
}

void BM_FrameRoadAgainstPlainPipeline(benchmark::State& state) {
  // The viewer's end (the control plane, Chromium) and this process run on
  // the other cores, standing for the other end of a network: everything
  // started from here inherits them until the senders are pinned.
  const cpu_set_t two = two_cores();
  const cpu_set_t rest = other_cores(two);
  cpu_set_t before;
  CPU_ZERO(&before);
  (void)sched_getaffinity(0, sizeof before, &before);
  (void)sched_setaffinity(0, sizeof rest, &rest);
  struct RestoreAffinity {
    cpu_set_t cpus;
    ~RestoreAffinity() { (void)sched_setaffinity(0, sizeof cpus, &cpus); }
  } restore{before};
  HelperRig rig(1920, 1080, true);
  if (const std::string why = rig.start(); !why.empty()) return state.SkipWithError(why.c_str());
  auto& world = rig.world();
  const auto agent_cpu = [] { return total(cpu_seconds("--capture-helper")) + total(cpu_seconds("--capture-worker")); };
  const auto pin_agent = [&] { pin_agent_to(two, rig.xvfb_pid()); };

  RoadFigures agent;
  RoadFigures plain;
  std::vector<double> total_ms;
  for (auto _ : state) {
    const std::size_t log_from = world.log().size();
    agent = measure_road(
        rig, 30, pin_agent, agent_cpu,
        [&] { return frames_decoded(world.eval("op", "window.inboundVideo()")); },
        [&] { return world.eval("op", "window.session.frames"); });
    auto log = world.log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(log_from, log.size())));
    for (const auto& [seq, stages] : timed_frames(log)) {
      if (const auto it = stages.find("rtp_marker"); it != stages.end()) total_ms.push_back(it->second / 1000.0);
    }
    // The rate control's lines that lowered the frame rate, and why (loss,
    // round-trip time, backpressure, silence): shown, at most 20.
    std::size_t limits = 0;
    std::size_t abr_lines = 0;
    for (const auto& line : log) {
      if (line.find("H264_ABR") == std::string::npos) continue;
      ++abr_lines;
      if (line.find("effective_fps=30 ") != std::string::npos) continue;
      if (++limits <= 20) std::fprintf(stderr, "lowered: %s\n", line.c_str());
    }
    // How many frames the worker captured and sent, how many the helper
    // found overwritten before it took them, and how many it encoded.
    const SummaryFigures summary = summary_figures(log);
    for (const char* name : {"capture_ipc_arrival", "capture_latest_overwrite", "h264_encode"}) {
      const auto it = summary.count.find(name);
      state.counters[std::string("agent_n_") + name] = it == summary.count.end() ? 0.0 : it->second;
    }
    state.counters["agent_abr_lines"] = static_cast<double>(abr_lines);
    state.counters["agent_abr_lines_below_30fps"] = static_cast<double>(limits);

    // The agent's session ends before the plain pipeline starts.
    (void)world.browser("/__test/browser/close", Json{{"name", "op"}});
    std::this_thread::sleep_for(5s);

    ostrel::platform::ProcessOptions options;
    options.executable = OSTREL_MEDIA_TEST_PEER;
    options.arguments = {"plain-sender", rig.display(), "4000000"};
    options.standard_input = ostrel::platform::StdioSpec::pipe();
    options.standard_output = ostrel::platform::StdioSpec::pipe();
    options.standard_error = ostrel::platform::StdioSpec::parent();
    auto started = ostrel::platform::start_process(options);
    if (!started) return state.SkipWithError("plain sender did not start");
    auto& sender = *started;
    if (auto opened = world.plane().open_operator_page("plain"); !opened) return state.SkipWithError("no plain page");
    const std::string offer = world.eval("plain", kPlainOfferJs).get<std::string>();
    (void)sender.stdin_pipe.write_all("sdp " + std::to_string(offer.size()) + "\n" + offer);
    const auto line = [&] {
      std::string text;
      for (char c = 0;;) {
        auto n = sender.stdout_pipe.read(&c, 1);
        if (!n || *n == 0 || c == '\n') return text;
        text += c;
      }
    };
    const std::string head = line();
    if (!head.starts_with("sdp ")) return state.SkipWithError(("plain sender: " + head).c_str());
    std::string answer(std::stoul(head.substr(4)), '\0');
    for (std::size_t done = 0; done < answer.size();) {
      auto n = sender.stdout_pipe.read(answer.data() + done, answer.size() - done);
      if (!n || *n == 0) return state.SkipWithError("plain sender ended");
      done += *n;
    }
    (void)world.eval("plain", "window.plain.pc.setRemoteDescription({type: 'answer', sdp: " + Json(answer).dump() + "})");
    for (std::string l = line(); l.starts_with("cand "); l = line()) {
      const auto space = l.find(' ', 5);
      (void)world.eval("plain", "window.plain.pc.addIceCandidate({candidate: " + Json(l.substr(space + 1)).dump() +
                                    ", sdpMLineIndex: " + l.substr(5, space - 5) + "})");
    }
    if (!world.page_true("plain", "window.plain.frames.length > 0", 60s)) {
      return state.SkipWithError("no picture of the plain pipeline reached the page");
    }
    const std::string peer = std::string(OSTREL_MEDIA_TEST_PEER);
    const auto plain_cpu = [&] { return total(cpu_seconds_of(peer, "plain-sender")); };
    const auto pin_plain = [&] {
      for (const auto& [pid, seconds] : cpu_seconds_of(peer, "plain-sender")) pin(pid, two);
      pin(rig.xvfb_pid(), two);
    };
    plain = measure_road(
        rig, 30, pin_plain, plain_cpu,
        [&] { return frames_decoded(world.eval("plain", "window.plain.inbound()")); },
        [&] { return world.eval("plain", "window.plain.frames"); });
    sender.stdin_pipe.close();
    (void)sender.process.wait_for(10s);
  }
  state.counters["agent_fps"] = agent.fps;
  state.counters["plain_fps"] = plain.fps;
  state.counters["fps_ratio"] = plain.fps > 0 ? agent.fps / plain.fps : 0;
  state.counters["agent_cpu_pct"] = agent.cpu_percent;
  state.counters["plain_cpu_pct"] = plain.cpu_percent;
  state.counters["cpu_ratio"] = plain.cpu_percent > 0 ? agent.cpu_percent / plain.cpu_percent : 0;
  // CPU milliseconds for each decoded frame: the senders' cost compared at
  // the frame rates they really reached.
  const auto per_frame = [](const RoadFigures& r) { return r.fps > 0 ? 10.0 * r.cpu_percent / r.fps : 0.0; };
  state.counters["agent_cpu_ms_per_frame"] = per_frame(agent);
  state.counters["plain_cpu_ms_per_frame"] = per_frame(plain);
  state.counters["cpu_per_frame_ratio"] = per_frame(plain) > 0 ? per_frame(agent) / per_frame(plain) : 0;
  state.counters["agent_g2g_median_ms"] = agent.g2g_median_ms;
  state.counters["plain_g2g_median_ms"] = plain.g2g_median_ms;
  state.counters["g2g_ratio"] = plain.g2g_median_ms > 0 ? agent.g2g_median_ms / plain.g2g_median_ms : 0;
  state.counters["agent_g2g_frames"] = static_cast<double>(agent.g2g_frames);
  state.counters["plain_g2g_frames"] = static_cast<double>(plain.g2g_frames);
  state.counters["capture_to_rtp_median_ms"] = quantile(total_ms, 0.5);
  state.counters["capture_to_rtp_p95_ms"] = quantile(total_ms, 0.95);
}
BENCHMARK(BM_FrameRoadAgainstPlainPipeline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
