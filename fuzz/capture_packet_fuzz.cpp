// read_capture_packet on a worker's frame pipe, fed with the input: every
// packet the input holds, in order, until the reader refuses one or the pipe
// ends. The worker runs in the user's session and is less trusted than the
// helper that reads, so names, total length, the GPU-lease branch and the
// pixel length are all its choice. A packet the reader takes is exactly what
// the writer lays out for the same frame: its header, name and pixels are
// the input's next bytes.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <thread>
#include <variant>

#include "capture/capture_ipc.hpp"
#include "capture/capture_worker_launch.hpp"
#include "fuzz_support.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/unicode.hpp"

// Linux's pipe buffer: a write of this much never waits for a reader.
constexpr std::size_t kPipeHolds = 65536;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  const std::string_view input = ostrel::fuzz::as_text(data, size);
  auto pipe = ostrel::platform::create_pipe();
  OSTREL_FUZZ_CHECK(pipe.ok());
  // What an empty pipe holds is written at once; a longer input by a writer
  // of its own, which ends once everything is written or the reader's end
  // closes.
  const auto write = [&] {
    (void)pipe->write.write_all(input);
    pipe->write.close();
  };
  std::thread writer;
  if (size <= kPipeHolds) {
    write();
  } else {
    writer = std::thread(write);
  }

  std::size_t at = 0;
  for (;;) {
    auto frame = read_capture_packet(pipe->read);
    if (!frame) break;
    CaptureFrame& f = *frame;
    std::span<const std::uint8_t> pixels;
    if (auto* lease = std::get_if<GpuSurfaceLeaseDescriptor>(&f.payload)) {
      lease->owner.reset();  // the value names no handle of this process
    } else {
      const auto* shared = std::get_if<SharedFrame>(&f.payload);
      OSTREL_FUZZ_CHECK(shared != nullptr);
      pixels = shared->frame().bgra();
      OSTREL_FUZZ_CHECK(pixels.size() == std::size_t{4} * f.width * f.height);
    }
    OSTREL_FUZZ_CHECK(ostrel::platform::is_valid_utf8(f.desktop_name) && validate_desktop_name(f.desktop_name).ok());
    const std::size_t name_at = at + kCaptureFrameHeaderBytes;
    const std::size_t length = kCaptureFrameHeaderBytes + f.desktop_name.size() + pixels.size();
    OSTREL_FUZZ_CHECK(length <= kMaxCaptureFramePacketBytes && at + length <= size);
    auto header = capture_header(f);
    OSTREL_FUZZ_CHECK(header.ok());
    OSTREL_FUZZ_CHECK(std::memcmp(header->data(), data + at, header->size()) == 0);
    OSTREL_FUZZ_CHECK(input.substr(name_at, f.desktop_name.size()) == f.desktop_name);
    OSTREL_FUZZ_CHECK(pixels.empty() || std::memcmp(pixels.data(), data + name_at + f.desktop_name.size(), pixels.size()) == 0);
    at += length;
  }
  pipe->read.close();  // a writer still writing gets an error, never a signal
  if (writer.joinable()) writer.join();
  return 0;
}
