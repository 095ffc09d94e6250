// Consent questions answered by the real support window: every window the
// support runtime asks for is the service executable's "--support-ui" child,
// started by the real launcher as the console user. Only the executable
// differs from the service's own road, since a test binary is not the
// service executable. Test thread only; undone on destruction.
#pragma once

namespace ostrel::testing {

class RealSupportWindow {
 public:
  RealSupportWindow();
  ~RealSupportWindow();
  RealSupportWindow(const RealSupportWindow&) = delete;
  RealSupportWindow& operator=(const RealSupportWindow&) = delete;
};

}  // namespace ostrel::testing
