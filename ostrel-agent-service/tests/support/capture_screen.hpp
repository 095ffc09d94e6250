// The console session of the capture tests: an Xvfb display (optionally
// with RandR monitors) as session 1's desktop, this process placed there as
// the capture worker is (LocalSystem on WinSta0\Default), a painter for
// patterns, and a fresh host root. Test thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/frame.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace ostrel::service::testing {

inline constexpr std::uint32_t kRed = 0xFF0000;
inline constexpr std::uint32_t kGreen = 0x00FF00;
inline constexpr std::uint32_t kBlue = 0x0000FF;
inline constexpr std::uint32_t kWhite = 0xFFFFFF;
inline constexpr platform::dxgi::Luid kTestGpu{0x7100, 0};

class CaptureScreen {
 public:
  // Nothing (and a test failure) when Xvfb cannot start.
  static std::unique_ptr<CaptureScreen> start(int width, int height,
                                              std::vector<ostrel::testing::XvfbServer::Monitor> monitors = {});
  ostrel::testing::XPainter& painter() { return *painter_; }
  const std::string& display() const { return xvfb_->display(); }
  // A hardware adapter whose outputs are the monitors.
  static void add_gpu();

 private:
  CaptureScreen() = default;
  ostrel::testing::ScopedHostRoot host_;
  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::unique_ptr<ostrel::testing::XPainter> painter_;
};

// The pixel of a frame as 0xRRGGBB.
std::uint32_t rgb_at(const RawBgraFrame& frame, std::uint32_t x, std::uint32_t y);

}  // namespace ostrel::service::testing
