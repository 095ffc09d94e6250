// Handing one desktop image from the capture worker to the capture helper:
// as a GPU surface lease (publish into the ring, duplicate the handle, write
// the packet, import, acquire, release) and as a CPU frame packet written
// through a pipe of the frame pipe's size and read back by the helper's own
// reader (pixels and their digest). The helper is a second process (the
// media test peer) that answers each packet with one line, so both roads
// are timed end to end across the process boundary. Beside them, the
// references the CPU road is judged against: one copy of a 1080p image, and
// the digest of one taken after the bytes are in (stage "raw_hash").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "capture/capture_ipc.hpp"
#include "capture/capture_worker_launch.hpp"
#include "capture/frame.hpp"
#include "capture/gpu_capture.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
namespace handles = platform::handles;

constexpr dxgi::Luid kLuid{0x1234, 0};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// One host root, one device and one helper process for the whole run.
class HandOver {
 public:
  static HandOver& get() {
    static HandOver instance;
    return instance;
  }

  d3d11::Device device;

  d3d11::Texture2D image(std::uint32_t width, std::uint32_t height) {
    d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    std::vector<std::uint8_t> pixels(4 * std::size_t{width} * height, 0x42);
    auto t = device.create_texture2d(desc, pixels.data(), 4 * width);
    check(t.ok(), "source texture");
    return *t;
  }

  GpuCapturePool pool(std::uint32_t width, std::uint32_t height) {
    auto p = GpuCapturePool::create(device, device.immediate_context(), width, height, helper_->process.id(),
                                    helper_process_);
    check(p.ok(), "pool");
    return std::move(p).value();
  }

  // Writes `command` and the frame, and waits for the helper's answer.
  void exchange(char command, const CaptureFrame& frame) {
    check(to_helper_.write_all(std::string(1, command)).ok(), "command");
    check(write_capture_frame(to_helper_, frame).ok(), "packet");
    std::string line;
    char c = 0;
    for (;;) {
      auto n = helper_->stdout_pipe.read(&c, 1);
      check(n.ok() && *n == 1, "answer");
      if (c == '\n') break;
      line += c;
    }
    check(line == "ok", line.c_str());
  }

  static CaptureFrame frame_of(std::uint32_t width, std::uint32_t height, CapturePayload payload,
                               std::uint64_t sequence) {
    CaptureFrame f;
    f.payload = std::move(payload);
    f.desktop_name = "Default";
    f.source_rect = {0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    f.desktop_bounds = f.source_rect;
    f.generation = 1;
    f.epoch = 1;
    f.sequence = sequence;
    f.width = width;
    f.height = height;
    return f;
  }

 private:
  HandOver() {
    root_ = std::filesystem::temp_directory_path() /
            ("ostrel-capture-bench-" + std::to_string(platform::current_process_id()));
    std::filesystem::create_directories(root_);
    platform::set_host_root(root_);
    check(dxgi::set_adapters({{"Bench GPU", 0x8086, 1, kLuid, 0}}).ok(), "adapters");
    auto d = d3d11::create_device(nullptr, d3d11::kDriverTypeHardware, d3d11::kCreateDeviceBgraSupport);
    check(d.ok(), "device");
    device = *d;

    platform::ProcessOptions options;
    options.executable = OSTREL_MEDIA_TEST_PEER;
    options.arguments = {"lease-helper", "1234", "0"};
    std::vector<std::string> environment = {"OSTREL_HOST_ROOT=" + root_.string()};
    if (auto path = platform::get_env("PATH")) environment.push_back("PATH=" + *path);
    options.environment = environment;
    auto pipe = platform::create_pipe(kCaptureFramePipeBytes);
    check(pipe.ok(), "frame pipe");
    to_helper_ = std::move(pipe->write);
    options.standard_input = platform::StdioSpec::from(pipe->read.native());
    options.standard_output = platform::StdioSpec::pipe();
    options.standard_error = platform::StdioSpec::parent();
    auto started = platform::start_process(options);
    check(started.ok(), "helper process");
    helper_.emplace(std::move(started).value());
    pipe->read.close();
    auto process = handles::open_process(handles::kProcessDupHandle, helper_->process.id());
    check(process.ok(), "helper process handle");
    helper_process_ = *process;
  }
  ~HandOver() {
    to_helper_.close();
    helper_->process.wait();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::filesystem::path root_;
  platform::PipeHandle to_helper_;
  std::optional<platform::StartedProcess> helper_;
  handles::HandleValue helper_process_ = 0;
};

void BM_GpuLeaseHandOver(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  HandOver& h = HandOver::get();
  const d3d11::Texture2D source = h.image(width, height);
  GpuCapturePool pool = h.pool(width, height);
  std::uint64_t sequence = 0;
  for (auto _ : state) {
    auto lease = pool.publish_from(source);
    check(lease.ok() && lease->has_value(), "lease");
    h.exchange('I', HandOver::frame_of(width, height, std::move(**lease), ++sequence));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GpuLeaseHandOver)->Args({1920, 1080})->Args({1, 1})->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CpuPacketThroughPipe(benchmark::State& state) {
  HandOver& h = HandOver::get();
  auto raw = RawBgraFrame::from_bgra(1, 1920, 1080, PixelBuffer(kMaxFrameBytes, 0x42));
  check(raw.ok(), "frame");
  // The first packets fault in the pipe's and the reader's pages.
  for (int i = 0; i < 3; ++i) h.exchange('C', HandOver::frame_of(1920, 1080, *raw, 1));
  for (auto _ : state) h.exchange('C', HandOver::frame_of(1920, 1080, *raw, 1));
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameBytes});
}
BENCHMARK(BM_CpuPacketThroughPipe)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The stand-in's CopyResource of one 1080p image: CPU work here, GPU work on
// Windows; part of every lease above.
void BM_StandInCopyResource(benchmark::State& state) {
  HandOver& h = HandOver::get();
  const d3d11::Texture2D source = h.image(1920, 1080);
  const d3d11::Texture2D target = h.image(1920, 1080);
  for (auto _ : state) h.device.immediate_context().copy_resource(target, source);
}
BENCHMARK(BM_StandInCopyResource)->Unit(benchmark::kMicrosecond);

// One copy of a 1080p image into a buffer that is already in use.
void BM_OneCopy1080p(benchmark::State& state) {
  const PixelBuffer pixels(kMaxFrameBytes, 0x42);
  PixelBuffer target(kMaxFrameBytes, 0);
  for (auto _ : state) {
    std::memcpy(target.data(), pixels.data(), pixels.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameBytes});
}
BENCHMARK(BM_OneCopy1080p)->Unit(benchmark::kMicrosecond);

void BM_RawHash1080p(benchmark::State& state) {
  const PixelBuffer pixels(kMaxFrameBytes, 0x42);
  for (auto _ : state) {
    state.PauseTiming();
    PixelBuffer copy = pixels;
    state.ResumeTiming();
    auto frame = Frame::from_bgra(1, 1920, 1080, std::move(copy));
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{kMaxFrameBytes});
}
BENCHMARK(BM_RawHash1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
