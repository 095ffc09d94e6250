// The worker's MCP client. BM_CuaGetWindowState: "get_window_state" of a
// window of about 100 controls (the target program with 47 more labelled
// edits: 101 elements) through the client and the real driver, started
// from its verified folder in a run folder as a run starts it, each call
// under a permission of a service thread. Goal: median under 15 ms.
// Counters: "elements" per reply, "driver_ms" the mean of the same call
// without the permission (what the driver and the reader take).
// BM_CuaMcpReadLargeReply: one request answered by a reply line of about
// 4 MiB from a thread on pipes, read, parsed and handed over by the client's
// reader. Goal: under 20 ms a line. Counter: "parse_ms" the JSON reader's
// share, one such line parsed alone.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "console_session.hpp"
#include "cua_driver/driver_pin.hpp"
#include "cua_driver/mcp.hpp"
#include "cua_driver/worker.hpp"
#include "cua_driver/worker_lines.hpp"
#include "eventually.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/window.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace json = ostrel::core::json;
namespace platform = ostrel::platform;
namespace win = platform::window;
namespace cua = ostrel::service::cua_driver;

constexpr int kExtraFields = 47;

// The service's side of the worker's streams: every authorize line is
// allowed for a second.
class PermittingService {
 public:
  PermittingService() {
    int to_worker[2];
    int from_worker[2];
    if (::pipe(to_worker) != 0 || ::pipe(from_worker) != 0) return;
    worker_in_ = ::fdopen(to_worker[0], "r");
    service_out_ = ::fdopen(to_worker[1], "w");
    worker_out_ = ::fdopen(from_worker[1], "w");
    service_in_ = ::fdopen(from_worker[0], "r");
    input_.emplace(worker_in_);
    output_.emplace(worker_out_);
    world_.clocks = ostrel::core::system_clocks();
    world_.desktop_current = [] { return true; };
    world_.context_id = [](std::uint32_t, std::uint64_t, std::uint64_t) { return std::optional<std::string>("ctx"); };
    thread_ = std::thread([this] {
      char buffer[4096];
      std::uint64_t n = 0;
      while (std::fgets(buffer, sizeof buffer, service_in_) != nullptr) {
        const std::string line = R"({"allowed":true,"expires_at_ms":)" +
                                 std::to_string(cua::unix_ms(*ostrel::core::system_clocks().wall) + 1000) +
                                 R"(,"kind":"continue","sequence":)" + std::to_string(++n) + "}\n";
        std::fputs(line.c_str(), service_out_);
        std::fflush(service_out_);
      }
    });
  }
  ~PermittingService() {
    if (worker_out_ != nullptr) std::fclose(worker_out_);
    if (thread_.joinable()) thread_.join();
    for (std::FILE* f : {service_out_, worker_in_, service_in_}) {
      if (f != nullptr) std::fclose(f);
    }
  }
  bool ready() const { return thread_.joinable(); }
  cua::WorkerIo io() { return cua::WorkerIo{*input_, *output_, world_}; }

 private:
  std::FILE* worker_in_ = nullptr;
  std::FILE* service_out_ = nullptr;
  std::FILE* worker_out_ = nullptr;
  std::FILE* service_in_ = nullptr;
  std::optional<cua::LineInput> input_;
  std::optional<cua::LineOutput> output_;
  cua::WorkerWorld world_;
  std::thread thread_;
};

void BM_CuaGetWindowState(benchmark::State& state) {
  ostrel::testing::ScopedHostRoot host;
  ostrel::testing::TempDir temp;
  ostrel::testing::XvfbServer::Options screen;
  screen.height = 1900;  // the whole window on the screen
  auto xvfb = ostrel::testing::XvfbServer::start(screen);
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  const auto session = ostrel::testing::signed_in_session(1, (*xvfb)->display());
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));
  (void)win::find_window(nullptr, nullptr);

  platform::ProcessOptions target;
  target.executable = OSTREL_CONSOLE_SESSION;
  target.arguments = {"--host-root", host.root().string(), "start", "1", OSTREL_CUA_TARGET, "--extra-fields",
                      std::to_string(kExtraFields)};
  auto shown = platform::start_process(target);
  if (!shown || shown->process.wait().code != 0) {
    state.SkipWithError("the target program was not started");
    return;
  }
  win::Hwnd window = win::kNoWindow;
  if (!ostrel::testing::eventually([&] {
        window = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
        return window != win::kNoWindow;
      })) {
    state.SkipWithError("no target window");
    return;
  }
  std::uint32_t pid = 0;
  win::get_window_thread_process_id(window, &pid);

  {
    const auto folder =
        std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / std::string(cua::kDriverFolderName);
    auto running = cua::start_driver_in(folder, cua::kDriverPinManifest, temp.path());
    if (!running) {
      state.SkipWithError(running.error().c_str());
      return;
    }
    auto made = cua::Mcp::start(std::move(running->runtime), std::move(running->input), std::move(running->output));
    PermittingService service;
    if (!made || !service.ready() || !(*made)->handshake().ok()) {
      state.SkipWithError("no MCP session with the driver");
      return;
    }
    cua::Mcp& mcp = **made;
    cua::ParentAuthorization permit(std::nullopt, 7, service.io());
    const json::Value arguments =
        json::parse(R"({"include_accessibility_tree":true,"include_screenshot":false,"max_elements":128,"pid":)" +
                    std::to_string(pid) + R"(,"timeout_ms":7000,"tree_format":"elements","window_id":)" +
                    std::to_string(window) + "}")
            .value();
    const json::Value call(json::Object{{"arguments", arguments}, {"name", "get_window_state"}});
    // Timed once the window shows all its controls.
    const auto all_shown = [&] {
      auto observed = mcp.rpc("tools/call", call, cua::kMcpToolLimit);
      if (!observed) return false;
      auto value = cua::mcp_tool_value(*observed, false);
      const json::Value* found = value ? value->find("elements") : nullptr;
      return found != nullptr && found->is_array() && found->as_array().size() == 7 + 2 * kExtraFields;
    };
    if (!ostrel::testing::eventually(all_shown)) {
      state.SkipWithError("the window never showed all its controls");
      return;
    }
    using Clock = std::chrono::steady_clock;
    double elements = 0;
    double driver_ms = 0;
    for (auto _ : state) {
      auto observed = mcp.tool("get_window_state", arguments, permit, false);
      state.PauseTiming();
      if (!observed || observed->find("elements") == nullptr || !observed->find("elements")->is_array()) {
        state.SkipWithError(observed ? "no elements" : observed.error().c_str());
        break;
      }
      elements += static_cast<double>(observed->find("elements")->as_array().size());
      const auto t0 = Clock::now();
      if (!mcp.rpc("tools/call", call, cua::kMcpToolLimit)) {
        state.SkipWithError("the call without a permission failed");
        break;
      }
      driver_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["elements"] = elements / n;
    state.counters["driver_ms"] = driver_ms / n;
  }
  win::post_message(window, win::kWmClose, 0, 0);
  (void)ostrel::testing::eventually([&] { return !win::is_window(window); });
}
BENCHMARK(BM_CuaGetWindowState)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The "result" of a reply line of `size` bytes (its line feed counted) to
// an id of up to 20 digits: a window state of elements of about 200 bytes
// each, the last label padded to the size.
std::string large_result(std::size_t size) {
  std::string out = R"({"structuredContent":{"elements":[)";
  const std::string element =
      R"({"bounds":{"height":26,"width":248,"x":96,"y":16},"element_token":"e-0123456789abcdef",)"
      R"("enabled":true,"focused":false,"label":"Field 1:","role":"Edit","value":"some text of the field"},)";
  const std::string open = R"({"label":")";
  const std::string close = R"("}]}})";
  const std::size_t room = size - std::string_view(R"({"id":,"jsonrpc":"2.0","result":})").size() - 20 - 1;
  while (out.size() + element.size() + open.size() + close.size() < room) out += element;
  out += open;
  out.append(room - out.size() - close.size(), 'x');
  out += close;
  return out;
}

// The driver's side on pipes: every request line is answered with a reply
// of `size` bytes for its id.
class LargeReplier {
 public:
  explicit LargeReplier(std::size_t size) : result_(large_result(size)) {}
  ~LargeReplier() {
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<cua::Mcp> client() {
    auto in = platform::create_pipe();
    auto out = platform::create_pipe();
    if (!in || !out) return nullptr;
    from_client_ = std::move(in->read);
    to_client_ = std::move(out->write);
    thread_ = std::thread([this] { serve(); });
    struct Run final : cua::DriverRun {
      void terminate() override {}
    };
    auto made = cua::Mcp::start(std::make_unique<Run>(), std::move(in->write), std::move(out->read));
    return made ? std::move(made).value() : nullptr;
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
        auto request = json::parse(std::string_view(pending).substr(0, end));
        if (!request || request->find("id") == nullptr) continue;
        const std::uint64_t id = request->find("id")->as_number().unsigned_value();
        const std::string head = R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":)";
        if (!to_client_.write_all(head).ok() || !to_client_.write_all(result_).ok() ||
            !to_client_.write_all("}\n").ok()) {
          break;
        }
      }
    }
    to_client_.close();
  }

  const std::string result_;
  platform::PipeHandle from_client_;
  platform::PipeHandle to_client_;
  std::thread thread_;
};

void BM_CuaMcpReadLargeReply(benchmark::State& state) {
  const std::size_t size = cua::kMcpLineLimit - 64;
  // The parse alone of such a line, for the split.
  const std::string line = R"({"id":1,"jsonrpc":"2.0","result":)" + large_result(size) + "}\n";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(json::parse(line));
  const double parse_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 3;
  LargeReplier replier(size);
  auto mcp = replier.client();
  if (!mcp) {
    state.SkipWithError("no client");
    return;
  }
  for (auto _ : state) {
    auto result = mcp->rpc("tools/call", json::Value(json::Object{}), cua::kMcpToolLimit);
    if (!result) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["parse_ms"] = parse_ms;
  mcp.reset();
}
BENCHMARK(BM_CuaMcpReadLargeReply)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
