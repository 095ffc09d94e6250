// One computer-use request end to end. BM_CuaTwoStepRequest: the service's
// executor, under an AI room of the support runtime, runs the request "set
// Ada into Name:, click Greet expecting Hello, Ada" against the target
// program on Xvfb, started as the console user: the worker (this program in
// its worker role, as the service executable plays it) is launched in the
// console session, starts the pinned driver from its folder and takes every
// driver call's permission from the executor. The server's authorization
// answers at once here (the callback allows), so the figure leaves out the
// round trips to the server. Counters: "median_ms" of the requests (goal:
// under 1 s), "direct_median_ms" of the same driver calls (driver start and handshake, the
// window list, the observations, the two actions and the expectation's
// polls) made in the same run directly through the MCP client, without the
// worker and its permissions, and "above_direct_ms" the difference (goal:
// at most 200 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "computer_use/desktop_cua.hpp"
#include "console_session.hpp"
#include "cua_driver/actions.hpp"
#include "cua_driver/driver_pin.hpp"
#include "cua_driver/mcp.hpp"
#include "cua_process/executor.hpp"
#include "eventually.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/window.hpp"
#include "support_room_fixture.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/user_binding.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace {

namespace json = ostrel::core::json;
namespace platform = ostrel::platform;
namespace win = platform::window;
namespace cua = ostrel::service::cua_driver;
namespace dc = ostrel::core::desktop_cua;
namespace sr = ostrel::service::support_runtime;
using Clock = std::chrono::steady_clock;

constexpr const char* kBridge = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The worker's pause between two looks for an expected text.
constexpr std::chrono::milliseconds kExpectationPoll{100};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The driver's answer to one tool call, without any permission.
// The last driver call that failed, for the error message.
std::string g_failed_call;

std::optional<json::Value> call(cua::Mcp& mcp, const char* tool, json::Value arguments) {
  const json::Value params(json::Object{{"arguments", std::move(arguments)}, {"name", tool}});
  auto reply = mcp.rpc("tools/call", params, cua::kMcpToolLimit);
  if (!reply) {
    g_failed_call = std::string(tool) + ": no reply";
    return std::nullopt;
  }
  auto value = cua::mcp_tool_value(*reply, false);
  if (!value) {
    g_failed_call = std::string(tool) + ": " + json::write_compact(*reply).value_or("?");
    return std::nullopt;
  }
  return std::move(value).value();
}

// The token of the element with that role and label in a window state.
std::optional<std::string> token_of(const json::Value& state, std::string_view role, std::string_view label) {
  const json::Array* rows = cua::element_rows(state);
  if (rows == nullptr) return std::nullopt;
  for (const json::Value& row : *rows) {
    const json::Value* r = row.find("role");
    const json::Value* l = row.find("label");
    const json::Value* t = row.find("element_token");
    if (r != nullptr && l != nullptr && t != nullptr && r->is_string() && l->is_string() && t->is_string() &&
        r->as_string() == role && l->as_string() == label) {
      return t->as_string();
    }
  }
  return std::nullopt;
}

// A driver run with its MCP session, as the worker starts one.
std::unique_ptr<cua::Mcp> driver_session(const std::filesystem::path& folder, const std::filesystem::path& temp) {
  auto running = cua::start_driver_in(folder, cua::kDriverPinManifest, temp);
  if (!running) return nullptr;
  auto made = cua::Mcp::start(std::move(running->runtime), std::move(running->input), std::move(running->output));
  if (!made || !(*made)->handshake().ok()) return nullptr;
  return std::move(made).value();
}

// The calls the worker makes for the request, made directly: the name set,
// then Greet clicked until "Hello, <name>" shows; whether they all
// succeeded and the text showed.
bool greet(cua::Mcp& mcp, std::uint32_t pid, win::Hwnd window, const std::string& name) {
  const std::string target = R"("pid":)" + std::to_string(pid) + R"(,"window_id":)" + std::to_string(window);
  const auto state_arguments = [&](int timeout_ms) {
    return json::parse(R"({"include_accessibility_tree":true,"include_screenshot":false,"max_elements":16,)" + target +
                       R"(,"timeout_ms":)" + std::to_string(timeout_ms) + R"(,"tree_format":"elements"})")
        .value();
  };
  if (!call(mcp, "list_windows", json::parse(R"({"pid":)" + std::to_string(pid) + "}").value())) return false;
  auto state = call(mcp, "get_window_state", state_arguments(7000));
  if (!state) return false;
  auto edit = token_of(*state, "Edit", "Name:");
  if (!edit) return false;
  if (!call(mcp, "set_value",
            json::parse("{" + target + R"(,"delivery_mode":"background","element_token":")" + *edit +
                        R"(","value":")" + name + R"("})")
                .value())) {
    return false;
  }
  if (!call(mcp, "get_window_state", state_arguments(3000))) return false;
  state = call(mcp, "get_window_state", state_arguments(7000));
  if (!state) return false;
  auto button = token_of(*state, "Button", "Greet");
  if (!button) return false;
  if (!call(mcp, "click",
            json::parse("{" + target + R"(,"delivery_mode":"background","element_token":")" + *button + R"("})")
                .value())) {
    return false;
  }
  const std::string hello = "Hello, " + name;
  const auto until = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < until) {
    state = call(mcp, "get_window_state", state_arguments(3000));
    if (state && cua::text_contains(*state, hello)) return true;
    std::this_thread::sleep_for(kExpectationPoll);
  }
  return false;
}

void BM_CuaTwoStepRequest(benchmark::State& state) {
  auto& world = ostrel::benchmarks::fixture();
  const auto state_path = (*sr::config())->state_path();
  const std::string room_before = ostrel::testing::read_file(state_path);
  const platform::sessions::SessionTable sessions_before = platform::sessions::read_session_table();
  ostrel::testing::TempDir temp;
  auto xvfb = ostrel::testing::XvfbServer::start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  const auto session = ostrel::testing::signed_in_session(1, (*xvfb)->display());
  ostrel::testing::use_console_session(session);
  // LocalSystem on the console's desktop: it starts the worker as the user
  // and sees the windows there.
  ostrel::testing::place_this_process(ostrel::testing::console_system_identity(1));
  (void)win::find_window(nullptr, nullptr);

  // The room of the fixture, taken over by the AI bridge for the console user.
  auto stored = sr::read_state(state_path);
  if (!stored || !stored->has_value()) {
    state.SkipWithError("no stored room");
    return;
  }
  sr::PersistedControl room = **stored;
  room.grant.controller_kind = sr::ControllerKind::kAi;
  room.grant.ai_bridge_id = kBridge;
  room.user_binding = sr::windows_ui::active_user_binding();
  room.view_grant = room.grant;
  room.view_user_binding = room.user_binding;
  if (!sr::write_state(state_path, room).ok()) {
    state.SkipWithError("the AI room was not written");
    return;
  }

  platform::ProcessOptions start;
  start.executable = OSTREL_CONSOLE_SESSION;
  start.arguments = {"--host-root", world.host.root().string(), "start", "1", OSTREL_CUA_TARGET};
  auto shown = platform::start_process(start);
  win::Hwnd window = win::kNoWindow;
  if (!shown || shown->process.wait().code != 0 || !ostrel::testing::eventually([&] {
        window = win::find_window(u"OstrelCuaTarget", u"Ostrel greeter");
        return window != win::kNoWindow && win::get_foreground_window() == window;
      })) {
    state.SkipWithError("no target window in front");
    return;
  }
  std::uint32_t pid = 0;
  win::get_window_thread_process_id(window, &pid);

  ostrel::service::cua_process::CuaProcessExecutor executor;
  const std::atomic<bool> stop{false};
  const dc::AuthorizeCallback allow = [](std::uint64_t, bool) { return true; };
  dc::DesktopCuaRequest request;
  request.bridge_id = kBridge;
  request.target = dc::DesktopCuaTarget{pid, static_cast<std::uint64_t>(window)};
  request.max_elements = 16;
  const dc::DesktopCuaResult observed = executor.execute(request, stop, allow);
  if (observed.status != "completed" || !observed.context_id) {
    state.SkipWithError(("the target was not observed: " + observed.error.value_or("")).c_str());
    return;
  }
  request.context_id = observed.context_id;
  request.steps.push_back(dc::DesktopCuaStep{dc::DesktopCuaStep::SetValue{{"Edit", "Name:"}, "Ada", std::nullopt}});
  request.steps.push_back(
      dc::DesktopCuaStep{dc::DesktopCuaStep::Click{{"Button", "Greet"}, dc::DesktopCuaExpectation{"Hello, Ada"}}});

  const auto folder =
      std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / std::string(cua::kDriverFolderName);
  // Between two requests the window greets someone else, so that each one
  // waits for its own greeting.
  auto resetter = driver_session(folder, temp.path());
  if (!resetter) {
    state.SkipWithError("no MCP session with the driver");
    return;
  }
  const auto reset = [&] { return greet(*resetter, pid, window, "Bo"); };
  std::vector<double> request_ms;
  std::vector<double> direct_ms;
  for (auto _ : state) {
    state.PauseTiming();
    if (!reset()) {
      state.SkipWithError(("the window was not reset: " + g_failed_call).c_str());
      break;
    }
    state.ResumeTiming();
    const auto started = Clock::now();
    const dc::DesktopCuaResult result = executor.execute(request, stop, allow);
    request_ms.push_back(ms_since(started));
    state.PauseTiming();
    if (result.status != "completed" || result.steps.size() != 2 || result.steps[1].status != "verified") {
      state.SkipWithError(("the request did not complete: " + result.error.value_or("") + " " +
                           json::write_compact(result.to_value()).value_or("")).c_str());
      break;
    }
    if (!reset()) {
      state.SkipWithError(("the window was not reset: " + g_failed_call).c_str());
      break;
    }
    const auto t0 = Clock::now();
    auto direct = driver_session(folder, temp.path());
    if (!direct || !greet(*direct, pid, window, "Ada")) {
      state.SkipWithError(("the direct calls failed: " + g_failed_call).c_str());
      break;
    }
    direct.reset();  // the driver's end, as the worker's
    direct_ms.push_back(ms_since(t0));
    state.ResumeTiming();
  }
  if (!request_ms.empty() && request_ms.size() == direct_ms.size()) {
    state.counters["median_ms"] = median(request_ms);
    state.counters["direct_median_ms"] = median(direct_ms);
    state.counters["above_direct_ms"] = median(request_ms) - median(direct_ms);
  }

  resetter.reset();
  win::post_message(window, win::kWmClose, 0, 0);
  (void)ostrel::testing::eventually([&] { return !win::is_window(window); });
  // The other benchmarks' world again.
  ostrel::testing::write_file(state_path, room_before);
  (void)platform::sessions::update_session_table([&](platform::sessions::SessionTable& t) { t = sessions_before; });
  platform::tokens::ProcessIdentity helper;
  helper.token = platform::tokens::local_system_token(1);
  ostrel::testing::place_this_process(helper);
}
BENCHMARK(BM_CuaTwoStepRequest)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);

}  // namespace
