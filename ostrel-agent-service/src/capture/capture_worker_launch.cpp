#include "capture/capture_worker_launch.hpp"

#include <chrono>
#include <system_error>
#include <vector>

#include "base/encoding.hpp"
#include "capture/frame_diagnostics.hpp"
#include "capture/media_watchdog.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service {
namespace {

namespace fd = frame_diagnostics;
using Clock = std::chrono::steady_clock;

std::string os_code_text(const platform::IoError& e) { return std::to_string(e.os_code); }

}  // namespace

Result<CaptureFrame, CaptureIpcError> read_capture_packet(platform::PipeHandle& pipe,
                                                          const std::shared_ptr<PixelBufferPool>& buffers) {
  CaptureFrameHeaderBytes bytes{};
  if (auto s = read_exact(pipe, bytes.data(), bytes.size()); !s) return fail(s.error());
  auto parsed = parse_header(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  CaptureFrameHeader& h = *parsed;
  if (kCaptureFrameHeaderBytes + std::uint64_t{h.desktop_name_len} + h.payload_len > kMaxCaptureFramePacketBytes) {
    return fail(CaptureIpcError(CaptureIpcErrorKind::kInvalidLength));
  }
  std::string name(h.desktop_name_len, '\0');
  if (auto s = read_exact(pipe, reinterpret_cast<std::uint8_t*>(name.data()), name.size()); !s) {
    return fail(s.error());
  }
  if (!platform::is_valid_utf8(name)) return fail(CaptureIpcError(CaptureIpcErrorKind::kInvalidDesktopName));
  if (auto s = validate_desktop_name(name); !s) return fail(s.error());

  CaptureFrame f;
  if (h.payload_kind == kPayloadKindGpuLease) {
    if (!h.lease) return fail(CaptureIpcError(CaptureIpcErrorKind::kInvalidGpuLease));
    f.payload = std::move(*h.lease);
  } else {
    // Straight into the frame's buffer, each piece hashed as it lands while
    // the worker writes the next.
    IncomingPixels pixels(h.payload_len, buffers);
    for (auto room = pixels.unfilled(); !room.empty(); room = pixels.unfilled()) {
      auto got = pipe.read(reinterpret_cast<char*>(room.data()), room.size());
      if (!got) return fail(CaptureIpcError::io(got.error().text()));
      if (*got == 0) return fail(CaptureIpcError(CaptureIpcErrorKind::kTruncated));
      pixels.filled(*got);
    }
    auto frame = std::move(pixels).finish(h.sequence, h.width, h.height);
    if (!frame) return fail(CaptureIpcError(CaptureIpcErrorKind::kPayloadLengthMismatch));
    f.payload = std::move(frame).value();
  }
  f.timing = h.timing;
  f.desktop_name = std::move(name);
  f.source_rect = h.source_rect;
  f.session_id = h.session_id;
  f.generation = h.generation;
  f.view_revision = h.view_revision;
  f.desktop_bounds = h.desktop_bounds;
  f.epoch = h.epoch;
  f.sequence = h.sequence;
  f.capture_revision = h.capture_revision;
  f.captured_at_us = h.captured_at_us;
  f.width = h.width;
  f.height = h.height;
  f.backend = h.backend;
  return f;
}

EnvironmentEntries capture_worker_environment(const EnvironmentLookup& lookup) {
  EnvironmentEntries entries;
  for (std::string_view name : kCaptureWorkerEnvironmentNames) {
    if (auto value = lookup(name)) entries.emplace_back(std::string(name), std::move(*value));
  }
  return entries;
}

std::u16string capture_worker_environment_block(const EnvironmentEntries& entries) {
  std::u16string block;
  for (const auto& [name, value] : entries) {
    block += platform::utf16::from_utf8_lossy(name + "=" + value);
    block.push_back(u'\0');
  }
  if (block.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  return block;
}

std::string capture_worker_command_line(const std::filesystem::path& executable, const CaptureWorkerArguments& values) {
  std::string line = "\"" + platform::path_utf8(executable) + "\"";
  for (const std::string& a : build_capture_worker_arguments(values)) line += " " + a;
  return line;
}

std::u16string capture_worker_desktop(std::string_view desktop_name) {
  return u"winsta0\\" + platform::utf16::from_utf8_lossy(desktop_name);
}

bool LatestCaptureFrame::put(CaptureFrame frame) {
  std::lock_guard lock(mu_);
  const bool replaced = frame_.has_value();
  frame_ = std::move(frame);
  return replaced;
}

std::optional<CaptureFrame> LatestCaptureFrame::take() {
  std::lock_guard lock(mu_);
  std::optional<CaptureFrame> out = std::move(frame_);
  frame_.reset();
  return out;
}

bool LatestCaptureFrame::holds(std::uint64_t generation, std::uint64_t epoch, std::uint64_t demand_serial) {
  std::lock_guard lock(mu_);
  return frame_ && frame_->generation == generation && frame_->epoch == epoch &&
         frame_->capture_revision == demand_serial;
}

void run_capture_frame_reader(platform::PipeHandle frame_pipe, const CaptureReaderContext& context,
                              const std::shared_ptr<LatestCaptureFrame>& latest, WakeSignal wake) {
  std::uint64_t last_sequence = context.sequence_floor;
  const std::shared_ptr<PixelBufferPool>& buffers = latest->buffers();
  auto count = [&](fd::Flow flow) {
    if (context.diagnostics) fd::count(flow);
  };
  for (;;) {
    const auto start = Clock::now();
    auto packet = read_capture_packet(frame_pipe, buffers);
    fd::record(fd::Stage::kCaptureIpcRead, Clock::now() - start);
    if (!packet) break;
    CaptureFrame& f = *packet;
    if (f.generation != context.generation || f.session_id != context.session_id ||
        f.desktop_name.size() != context.desktop_name.size() ||
        !core::encoding::equals_ignoring_ascii_case(f.desktop_name, context.desktop_name)) {
      break;
    }
    if (f.sequence <= last_sequence) continue;
    count(fd::Flow::kCaptureIpcArrival);
    if (context.diagnostics && f.timing) {
      if (auto now = media_performance_counter()) {
        log_capture_timing(f.sequence, "ipc_arrival", *f.timing, now->counter, std::nullopt);
      }
    }
    const std::uint64_t sequence = f.sequence;
    if (latest->put(std::move(f))) count(fd::Flow::kCaptureLatestOverwrite);
    switch (wake ? wake() : WakeOffer::kClosed) {
      case WakeOffer::kTaken: count(fd::Flow::kCaptureWakeEnqueued); break;
      case WakeOffer::kCoalesced: count(fd::Flow::kCaptureWakeCoalesced); break;
      case WakeOffer::kClosed: break;
    }
    last_sequence = sequence;
  }
  frame_pipe.close();
  wake = nullptr;
}

Result<LaunchedCaptureWorker, std::string> launch_desktop_capture_process(const CaptureWorkerLaunchRequest& request,
                                                                        WakeSignal wake,
                                                                        const CaptureWorkerLaunchOptions& options) {
  if (request.generation == 0 || !core::input_broker::valid_input_desktop_name(request.desktop_name)) {
    return fail(std::string(kInvalidCaptureSource));
  }
  // Both ends of each pipe start uninheritable; the worker inherits exactly
  // the two ends named in its handle list, frame end first.
  auto frame = platform::create_pipe(kCaptureFramePipeBytes);
  if (!frame) return fail("capture CreatePipe failed: " + os_code_text(frame.error()));
  auto control = platform::create_pipe();
  if (!control) return fail("capture control CreatePipe failed: " + os_code_text(control.error()));

  std::filesystem::path executable = options.executable;
  if (executable.empty()) {
    auto running = platform::current_executable_path();
    if (!running) return fail(running.error().text());
    executable = std::move(running).value();
  }
  const std::uint32_t helper_pid = platform::current_process_id();
  const platform::NativeHandle frame_end = frame->write.native();
  const platform::NativeHandle control_end = control->read.native();
  auto unusable = [](platform::NativeHandle h) { return h == 0 || h == platform::kInvalidNativeHandle; };
  if (frame_end == control_end || unusable(frame_end) || unusable(control_end) || helper_pid == 0 ||
      !core::input_broker::valid_input_desktop_name(request.desktop_name)) {
    return fail(std::string(kInvalidWorkerLaunchRequest));
  }

  CaptureWorkerArguments values;
  values.desktop = request.desktop_name;
  values.helper_pid = helper_pid;
  values.generation = request.generation;
  values.sequence_floor = request.sequence_floor;
  values.cpu_safe = request.cpu_safe;
  values.control_read_handle = static_cast<std::uint64_t>(control_end);
  values.frame_write_handle = static_cast<std::uint64_t>(frame_end);

  std::vector<std::string> environment;
  for (const auto& [name, value] : capture_worker_environment(platform::get_env)) {
    environment.push_back(name + "=" + value);
  }

  platform::ProcessOptions o;
  o.executable = executable;
  const std::vector<std::string> arguments = build_capture_worker_arguments(values);
  o.arguments = arguments;
  o.environment = platform::child_environment(std::move(environment));
  o.inherited_handles = {frame_end, control_end};
  // The desktop and session are the worker's identity, not its environment.
  if (auto own = platform::tokens::current_process_identity()) {
    const auto path = platform::desktop::canonical_desktop_path(capture_worker_desktop(request.desktop_name));
    platform::tokens::ProcessIdentity identity;
    identity.token = own->token;
    identity.window_station = path.window_station;
    identity.desktop = path.desktop;
    o.identity = identity;
  }
  auto started = platform::start_process(o);
  if (!started) return fail("capture CreateProcessW failed: " + os_code_text(started.error()));
  frame->write.close();
  control->read.close();

  LaunchedCaptureWorker worker;
  worker.process = std::move(started->process);
  worker.control = std::move(control->write);
  worker.latest = std::make_shared<LatestCaptureFrame>();
  CaptureReaderContext context;
  context.desktop_name = request.desktop_name;
  context.generation = request.generation;
  context.session_id = platform::sessions::active_console_session_id();
  context.sequence_floor = request.sequence_floor;
  context.diagnostics = fd::capture_breakdown_enabled();
  try {
    worker.reader = core::NamedThread(
        std::string(kCaptureIpcThread),
        [pipe = std::make_shared<platform::PipeHandle>(std::move(frame->read)), context, latest = worker.latest,
         wake = std::move(wake)]() mutable { run_capture_frame_reader(std::move(*pipe), context, latest, std::move(wake)); });
  } catch (const std::system_error& e) {
    (void)worker.process.terminate(1);
    return fail(std::string(e.what()));
  }
  return worker;
}

}  // namespace ostrel::service
