// A scope in which the calling thread measures in physical pixels of the
// virtual desktop: per-monitor DPI awareness (version 2) while the guard
// lives, the previous awareness restored exactly once when it goes. Guards
// nest. A guard belongs to the thread that entered it and must not move to
// another thread.
#pragma once

#include <string_view>

#include "ostrel/platform/dpi.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core {

inline constexpr std::string_view kPhysicalContextUnavailable = "physical desktop coordinate context is unavailable";

class PhysicalDpiContext {
 public:
  // Switches the calling thread; kPhysicalContextUnavailable when the switch
  // is refused (nothing changed, nothing to restore).
  [[nodiscard]] static Result<PhysicalDpiContext, std::string_view> enter();

  PhysicalDpiContext(PhysicalDpiContext&& other) noexcept : previous_(other.previous_) { other.previous_ = 0; }
  PhysicalDpiContext& operator=(PhysicalDpiContext&&) = delete;
  PhysicalDpiContext(const PhysicalDpiContext&) = delete;
  PhysicalDpiContext& operator=(const PhysicalDpiContext&) = delete;
  ~PhysicalDpiContext();

 private:
  explicit PhysicalDpiContext(platform::dpi::DpiAwarenessContext previous) : previous_(previous) {}
  platform::dpi::DpiAwarenessContext previous_ = 0;  // 0: moved from
};

}  // namespace ostrel::core
