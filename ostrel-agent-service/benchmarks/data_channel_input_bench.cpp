// One browser `input` message from the dispatcher to the XTest call on an
// Xvfb console desktop: decode, the session and identifier checks, the
// support runtime's peer-input gate (allow_peer_input, a grant-governed
// session), the held-input gate, a fresh active-desktop operation thread
// with its attach, revalidation and detach, the stream-generation check and
// the injection with the console policy. Goal: p99 under 2 ms on 2 cores
// (taskset -c 0,1). The operation thread alone is measured beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "input/input_broker/capture_bounds.hpp"
#include "ostrel/platform/sessions.hpp"
#include "support_room_fixture.hpp"
#include "webrtc/data_channels/data_channel_dispatch.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/webrtc_protocol.hpp"
#include "xvfb.hpp"

namespace {

namespace dd = ostrel::service::desktop_dispatch;
namespace webrtc = ostrel::service::webrtc;
namespace protocol = ostrel::service::webrtc_protocol;
using Clock = std::chrono::steady_clock;
using ostrel::benchmarks::check;

constexpr std::uint64_t kGeneration = 21;

// Keeps the last reply, to check that the input was applied.
class LastReplyChannel final : public webrtc::DataChannel {
 public:
  void send_string(std::string_view text) override { last.assign(text); }
  void close() override {}
  std::string last;
};

// The support room of the fixture, an Xvfb display as the console desktop
// and a media session streaming "Default" with live media and capture
// bounds over the whole screen; the viewer has said hello.
struct Session {
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb;
  std::shared_ptr<dd::DesktopStreamSnapshotLock> snapshot = std::make_shared<dd::DesktopStreamSnapshotLock>();
  std::optional<dd::DesktopStreamSnapshotWriter> writer;
  ostrel::core::input_broker::SharedCaptureBounds bounds;
  std::atomic<bool> active{true};
  std::atomic<bool> keyframe{false};
  webrtc::DataChannelContext context;
  webrtc::DataChannelWorkerState worker;
  std::shared_ptr<LastReplyChannel> control = std::make_shared<LastReplyChannel>();

  Session() {
    ostrel::benchmarks::fixture();
    auto server = ostrel::testing::XvfbServer::start();
    check(server.ok(), "Xvfb");
    xvfb = std::move(server).value();
    check(ostrel::platform::sessions::update_session_table([&](ostrel::platform::sessions::SessionTable& t) {
            t.find(1)->x_display = xvfb->display();
          }).ok(),
          "session display");
    writer.emplace(*dd::DesktopStreamSnapshotWriter::claim(snapshot));
    writer->worker_replaced(kGeneration, std::string("Default"));
    writer->frame_published("Default", "dxgi", std::nullopt);
    bounds.set(ostrel::core::DisplayBounds{0, 0, xvfb->width(), xvfb->height()});

    context.session_id = "media-session-5b1c9e";
    context.operator_connection_id = 17;
    context.expires_at_ms = UINT64_MAX;
    context.capture_bounds = &bounds;
    context.snapshot = snapshot.get();
    context.session_active = &active;
    context.keyframe_request = &keyframe;
    context.grant_governed = true;
    dispatch(R"({"v":1,"session_id":"media-session-5b1c9e","type":"hello","id":"h"})");
    check(control->last.find("hello_ack") != std::string::npos, "hello_ack");
  }

  void dispatch(std::string text) {
    webrtc::dispatch_data_channel_message(
        webrtc::InboundDataChannelMessage{std::string(protocol::kControlChannel), std::move(text), control}, context,
        worker);
  }
};

Session& session() {
  static Session* s = new Session;  // kept for the whole run
  return *s;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

// Pointer positions inside `input` messages; moves are never held, so
// every message takes the same road.
std::vector<std::string> input_messages() {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < 64; ++i) {
    const std::uint32_t x = (i * 977) % 65536;
    const std::uint32_t y = 65535 - x;
    out.push_back(R"({"v":1,"session_id":"media-session-5b1c9e","type":"input","id":"in-)" + std::to_string(i) +
                  R"(","event":{"type":"mouse_move","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
                  R"(},"control_epoch":3,"desktop_generation":)" + std::to_string(kGeneration) + "}");
  }
  return out;
}

void BM_DataChannelInputToXTest(benchmark::State& state) {
  Session& s = session();
  const std::vector<std::string> messages = input_messages();
  std::vector<double> micros;
  micros.reserve(100000);
  std::size_t next = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    s.dispatch(messages[next++ % messages.size()]);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  if (s.control->last.find(R"("ok":true)") == std::string::npos) {
    state.SkipWithError(("the input was not applied: " + s.control->last).c_str());
    return;
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_DataChannelInputToXTest)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The active-desktop operation thread alone: start, attach with its checks,
// revalidation, an empty operation, detach and join.
void BM_ActiveDesktopOperationThread(benchmark::State& state) {
  session();
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = dd::run_on_fresh_desktop(std::string("Default"), []() -> ostrel::Status<std::string> { return {}; });
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_ActiveDesktopOperationThread)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
