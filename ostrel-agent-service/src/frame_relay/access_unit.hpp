// One encoded H.264 access unit on its way from the frame relay through the
// frame transport to the WebRTC sender, which owns it from then on. Moved,
// never copied on that way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frame_diagnostics.hpp"

namespace ostrel::service {

// The capture timing a traced frame carries to the sender.
struct CaptureTimingMark {
  std::uint64_t sequence = 0;
  CaptureTimingTag tag;
  friend bool operator==(const CaptureTimingMark&, const CaptureTimingMark&) = default;
};

struct EncodedH264Frame {
  std::optional<CaptureTimingMark> capture_timing;
  std::vector<std::uint8_t> annex_b;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
};

}  // namespace ostrel::service
