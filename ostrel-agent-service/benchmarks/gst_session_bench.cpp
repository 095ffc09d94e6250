// GstSession::push per H.264 unit, from the call to its return: the unit's
// bytes handed to the session's appsrc without a copy, with its flags and
// presentation time. The session answers a captured Chromium offer; a probe
// on the appsrc's pad drops every buffer, so only the hand-over is timed.
// The goal is under 0.2 ms a unit.
#include <benchmark/benchmark.h>

#include <gst/gst.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "input/input_broker/capture_bounds.hpp"
#include "webrtc/data_channels/desktop_dispatch.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/gst_session.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
using namespace ostrel::service::webrtc;
using namespace std::chrono_literals;

std::string chromium_offer() {
  std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" / "tests" / "data" /
                   "chromium_offer.sdp");
  std::ostringstream text;
  text << in.rdbuf();
  if (text.str().empty()) throw std::runtime_error("no captured Chromium offer");
  return text.str();
}

void BM_GstSessionPush(benchmark::State& state) {
  gst_init(nullptr, nullptr);
  auto [outbound, outbound_rx] = make_channel<SignalMessage>(kOutboundSignalCapacity);
  auto [commands, commands_rx] = make_channel<GstCommand>(kCommandChannelCapacity);
  SessionSetup setup;
  setup.peer = std::make_shared<PeerState>(false, DisplayViewState("bench"));
  setup.commands = commands;
  setup.outbound = outbound;
  setup.session_id = "media-session-1";
  setup.expires_at_ms = unix_time_ms() + 600'000;
  setup.operator_connection_id = 1;
  setup.generation = 1;
  setup.capture_bounds = std::make_shared<core::input_broker::SharedCaptureBounds>();
  setup.snapshot = std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
  setup.start_input_worker = [](InputWorkerStart) { return Status<std::string>{}; };
  auto created = GstSession::create(chromium_offer(), {}, std::move(setup));
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  GstSession& session = **created;
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(session.pipeline()), "ostrel_src");
  GstPad* pad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; },
      nullptr, nullptr);

  const auto bytes = static_cast<std::size_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    EncodedH264Frame unit;
    unit.annex_b.assign(bytes, 0x5a);
    unit.keyframe = n++ % 60 == 0;
    const auto start = std::chrono::steady_clock::now();
    auto pushed = session.push(std::move(unit));
    const auto end = std::chrono::steady_clock::now();
    if (!pushed || pushed->outcome != PushOutcome::kAccepted) {
      state.SkipWithError("the session refused a unit");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    while (session.queued_buffers() != 0) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  gst_object_unref(pad);
  gst_object_unref(appsrc);
}
// A small delta unit, a busy desktop's delta and a 1280x800 keyframe.
BENCHMARK(BM_GstSessionPush)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
