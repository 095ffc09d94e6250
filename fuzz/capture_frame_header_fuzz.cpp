// parse_header on any 208 bytes (shorter input is padded with zeros), and
// the writer's round trip on what it accepts: a frame rebuilt from the
// parsed values lays out exactly the same header.
#include <cstdint>
#include <cstring>

#include "capture/capture_ipc.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::service;
  CaptureFrameHeaderBytes bytes{};
  std::memcpy(bytes.data(), data, size < bytes.size() ? size : bytes.size());
  auto header = parse_header(bytes);
  if (!header.ok()) return 0;
  CaptureFrameHeader& h = *header;
  if (h.lease) h.lease->owner.reset();  // the value names no handle of this process

  CaptureFrame frame;
  frame.timing = h.timing;
  frame.desktop_name.assign(h.desktop_name_len, 'd');
  frame.source_rect = h.source_rect;
  frame.session_id = h.session_id;
  frame.generation = h.generation;
  frame.view_revision = h.view_revision;
  frame.desktop_bounds = h.desktop_bounds;
  frame.epoch = h.epoch;
  frame.sequence = h.sequence;
  frame.capture_revision = h.capture_revision;
  frame.captured_at_us = h.captured_at_us;
  frame.width = h.width;
  frame.height = h.height;
  frame.backend = h.backend;
  if (h.lease) {
    OSTREL_FUZZ_CHECK(h.payload_kind == kPayloadKindGpuLease && h.payload_len == 0);
    frame.payload = *h.lease;
  } else {
    auto pixels = RawBgraFrame::from_bgra(h.sequence, h.width, h.height, PixelBuffer(h.payload_len));
    OSTREL_FUZZ_CHECK(pixels.ok());
    frame.payload = std::move(pixels).value();
  }
  auto rebuilt = capture_header(frame);
  OSTREL_FUZZ_CHECK(rebuilt.ok());
  OSTREL_FUZZ_CHECK(*rebuilt == bytes);
  return 0;
}
