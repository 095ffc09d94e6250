// The frame relay's per-frame cost at 1920x1080 of changing content:
// preparation (scaling to the profile, or none), OpenH264 encoding and the
// hand-over to the transport, through publish_shared. The goal is at most
// 20 ms a frame (30 frames a second) on two cores: run under
// `taskset -c 0,1`.
//
// And OpenH264's own speed in this agent (BGRA to I420 plus encoding) against
// GStreamer's openh264enc on the same (desktop-like) frames at the same
// bitrate, none of them skipped, both in
// process (appsrc ! videoconvert ! openh264enc ! fakesink) and as the plain
// gst-launch-1.0 pipeline reading the frames from a file; the goal is at
// least 0.9 of the plain pipeline's frames per second.
#include <benchmark/benchmark.h>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "frame_relay/frame_relay.hpp"
#include "frame_relay/h264.hpp"
#include "frame_relay/h264/qsv.hpp"
#include "ostrel/platform/host_root.hpp"
#include "support/fake_frame_transport.hpp"
#include "support/h264_test_media.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
using namespace std::chrono_literals;

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr std::uint32_t kBitrate = 4'000'000;
constexpr std::size_t kDistinctFrames = 60;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Frames whose every pixel changes from one to the next, made once.
const std::vector<std::vector<std::uint8_t>>& pictures() {
  static const auto* all = [] {
    auto* p = new std::vector<std::vector<std::uint8_t>>();
    for (std::uint32_t i = 0; i < kDistinctFrames; ++i) p->push_back(testing::test_picture(kW, kH, i * 5));
    return p;
  }();
  return *all;
}

// Desktop-like frames: a still background and a 640x360 window that moves
// and redraws its content each frame.
const std::vector<std::vector<std::uint8_t>>& desktop_pictures() {
  static const auto* all = [] {
    auto* p = new std::vector<std::vector<std::uint8_t>>();
    const auto background = testing::test_picture(kW, kH, 0);
    for (std::uint32_t i = 0; i < kDistinctFrames; ++i) {
      auto frame = background;
      const auto window = testing::test_picture(640, 360, i * 7);
      const std::uint32_t left = 100 + i * 13, top = 80 + i * 5;
      for (std::uint32_t y = 0; y < 360; ++y) {
        std::copy_n(window.data() + std::size_t{y} * 640 * 4, 640 * 4,
                    frame.data() + (std::size_t{top + y} * kW + left) * 4);
      }
      p->push_back(std::move(frame));
    }
    return p;
  }();
  return *all;
}

struct Environment {
  Environment() {
    const auto root = std::filesystem::temp_directory_path() / ("ostrel-bench-relay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    platform::set_host_root(root);
    check(initialize_gstreamer().ok(), "GStreamer");
  }
};
void environment() { static Environment once; }

// publish_shared of 1080p frames; the profile's bounds decide the scaling.
void publish(benchmark::State& state, StreamProfile profile,
             const std::vector<std::vector<std::uint8_t>>& frames) {
  environment();
  auto clock = std::make_unique<core::FakeClock>();
  auto transport_state = std::make_shared<testing::FakeTransportState>();
  auto relay = FrameRelay::create("https://bench.example/api/v2", "bench-device",
                                  std::make_unique<testing::FakeFrameTransport>(transport_state),
                                  FrameRelayOptions{clock->clocks().monotonic, clock->clocks().wall, {}});
  check(relay.ok(), "relay");
  transport_state->profiles.push_back(AgentStreamProfile{profile, 0});
  check((*relay)->refresh_stream_profile().ok(), "profile");
  std::uint64_t sequence = 1;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frame = SharedFrame::from_bgra(sequence, kW, kH, frames[sequence % kDistinctFrames]);
    check(frame.ok(), "frame");
    clock->advance(100ms);
    state.ResumeTiming();
    auto published = (*relay)->publish_shared(*frame);
    if (!published) state.SkipWithError(published.error().message().c_str());
    ++sequence;
  }
  {
    std::lock_guard lock(transport_state->mu);
    for (const auto& u : transport_state->sent) bytes += u.annex_b.size();
    state.counters["units"] = static_cast<double>(transport_state->sent.size());
  }
  state.counters["kbit_per_frame"] = static_cast<double>(bytes) * 8 / 1000 / static_cast<double>(sequence - 1);
}

// Arguments: the profile's bitrate, and whether every pixel changes (1) or
// a window on a still desktop (0). "units" counts the frames the encoder
// did not skip.
void BM_PublishShared1080pAtFullSize(benchmark::State& state) {
  publish(state,
          StreamProfile{1920, 1080, 30, StreamCodec::kH264, static_cast<std::uint32_t>(state.range(0)), false},
          state.range(1) != 0 ? pictures() : desktop_pictures());
}
BENCHMARK(BM_PublishShared1080pAtFullSize)
    ->Args({kBitrate, 0})
    ->Args({kBitrate, 1})
    ->Args({20'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150);

void BM_PublishShared1080pInto1280x800(benchmark::State& state) {
  publish(state,
          StreamProfile{1280, 800, 30, StreamCodec::kH264, static_cast<std::uint32_t>(state.range(0)), false},
          state.range(1) != 0 ? pictures() : desktop_pictures());
}
BENCHMARK(BM_PublishShared1080pInto1280x800)
    ->Args({kBitrate, 0})
    ->Args({kBitrate, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(150);

// Preparation alone: 1920x1080 BGRA scaled into 1280x720 by the linear filter.
void BM_Prepare1080pInto1280x720(benchmark::State& state) {
  auto frame = Frame::from_bgra(1, kW, kH, pictures()[0]);
  check(frame.ok(), "frame");
  const StreamProfile profile{1280, 800, 30, StreamCodec::kH264, kBitrate, false};
  for (auto _ : state) {
    auto prepared = prepare_bgra_frame_with_spatial_scale(*frame, profile, 1000);
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(BM_Prepare1080pInto1280x720)->Unit(benchmark::kMillisecond);

// This agent's OpenH264 encoder on the frames.
void BM_OpenH264InTheAgent(benchmark::State& state) {
  environment();
  auto encoder = H264Encoder::new_cpu(kW, kH, 30, kBitrate);
  check(encoder.ok(), "encoder");
  std::size_t i = 0;
  std::size_t units = 0;
  for (auto _ : state) {
    auto unit = encoder->encode(desktop_pictures()[i++ % kDistinctFrames], false);
    if (!unit) state.SkipWithError(unit.error().c_str());
    if (unit && unit->has_value()) ++units;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["units"] = static_cast<double>(units);
}
BENCHMARK(BM_OpenH264InTheAgent)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

constexpr const char* kEncoderTail =
    "videoconvert ! video/x-raw,format=I420 ! openh264enc bitrate=4000000 rate-control=bitrate ! fakesink sync=false";
// openh264enc with the agent's own encoder settings, for comparison.
constexpr const char* kScreenEncoderTail =
    "videoconvert ! video/x-raw,format=I420 ! openh264enc bitrate=4000000 rate-control=bitrate usage-type=screen "
    "complexity=low gop-size=60 adaptive-quantization=false background-detection=false enable-frame-skip=true "
    "slice-mode=n-slices num-slices=1 ! fakesink sync=false";

// The same frames pushed into openh264enc in this process.
void BM_OpenH264ThroughGstreamer(benchmark::State& state) {
  environment();
  const std::string text = "appsrc name=src is-live=false format=time block=true max-buffers=4 "
                           "caps=video/x-raw,format=BGRA,width=1920,height=1080,framerate=30/1 ! " +
                           std::string(kEncoderTail);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  check(error == nullptr && pipeline != nullptr, "pipeline");
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::uint64_t pts = 0;
  std::size_t i = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto& p = desktop_pictures()[i++ % kDistinctFrames];
    GstBuffer* buffer = gst_buffer_new_memdup(p.data(), p.size());
    GST_BUFFER_PTS(buffer) = pts;
    pts += GST_SECOND / 30;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* eos = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (eos != nullptr) gst_message_unref(eos);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(pipeline);
  state.counters["fps"] = static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_OpenH264ThroughGstreamer)->Unit(benchmark::kMillisecond)->Iterations(150)->UseRealTime();

// gst-launch-1.0 itself on a file of the same frames: frames per second of
// the whole run (its start-up included). Argument 0: openh264enc as it
// comes; 1: with the agent's screen-content settings.
void BM_OpenH264GstLaunch(benchmark::State& state) {
  environment();
  const auto file = std::filesystem::temp_directory_path() / ("ostrel-bench-frames-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    for (int round = 0; round < 3; ++round) {
      for (const auto& p : desktop_pictures()) out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
  }
  const std::size_t frames = 3 * kDistinctFrames;
  const std::string command = "gst-launch-1.0 -q filesrc location=" + file.string() +
                              " blocksize=" + std::to_string(std::size_t{4} * kW * kH) +
                              " ! rawvideoparse width=1920 height=1080 format=bgra framerate=30/1 ! " +
                              (state.range(0) == 0 ? kEncoderTail : kScreenEncoderTail);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("gst-launch-1.0 failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::filesystem::remove(file);
  state.counters["fps"] = static_cast<double>(frames * state.iterations()) / seconds;
}
BENCHMARK(BM_OpenH264GstLaunch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
