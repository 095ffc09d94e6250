// Display monitors (EnumDisplayMonitors over the whole virtual screen,
// GetMonitorInfoW, and the screen figures of GetSystemMetrics). Rectangles are physical pixels of the virtual desktop,
// right and bottom exclusive. Any thread.
//
// Stand-in: the monitors of the process's session come from RandR on the
// session's X display (sessions.hpp): its monitors (RandR 1.5), or the whole
// screen when it reports none; a monitor's work area is its part of the
// window manager's _NET_WORKAREA (the whole monitor without one). A session
// without an X display has no monitors, and the enumeration fails. Tests
// may put a fixed list in place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform::monitors {

inline constexpr std::uint32_t kMonitorInfoPrimary = 0x1;

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct MonitorInfo {
  Rect monitor;
  Rect work;
  std::uint32_t flags = 0;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// One monitor as the enumeration hands it to its callback (an HMONITOR).
class MonitorHandle {
 public:
  explicit MonitorHandle(std::optional<MonitorInfo> info) : info_(std::move(info)) {}

 private:
  friend std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor);
  std::optional<MonitorInfo> info_;
};

// The monitors a source reports; an entry without information is a monitor
// whose GetMonitorInfoW fails. Nothing: the enumeration itself fails.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual std::optional<std::vector<std::optional<MonitorInfo>>> monitors() = 0;
};

class FixedMonitorSource final : public MonitorSource {
 public:
  explicit FixedMonitorSource(std::optional<std::vector<std::optional<MonitorInfo>>> list)
      : list_(std::move(list)) {}
  std::optional<std::vector<std::optional<MonitorInfo>>> monitors() override { return list_; }

 private:
  std::optional<std::vector<std::optional<MonitorInfo>>> list_;
};

// RandR on `display` (":N").
std::shared_ptr<MonitorSource> randr_monitor_source(std::string display);

// Replaces the monitor source of this process (nullptr: the default again).
void set_process_monitor_source(std::shared_ptr<MonitorSource> source);

// EnumDisplayMonitors(NULL, NULL, callback): calls `callback` for each
// monitor until it returns false. False when the enumeration fails.
bool enum_display_monitors(const std::function<bool(const MonitorHandle&)>& callback);

// GetMonitorInfoW: nothing when the monitor's information cannot be read.
std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor);

// GetSystemMetrics indices answered here.
inline constexpr int kSmCxScreen = 0;         // primary monitor width
inline constexpr int kSmCyScreen = 1;         // primary monitor height
inline constexpr int kSmXVirtualScreen = 76;  // the union of all monitors
inline constexpr int kSmYVirtualScreen = 77;
inline constexpr int kSmCxVirtualScreen = 78;
inline constexpr int kSmCyVirtualScreen = 79;
inline constexpr int kSmCMonitors = 80;

// GetSystemMetrics: the value, or 0 for an index not answered and when the
// monitors cannot be enumerated. The virtual screen is the smallest
// rectangle holding every monitor.
int get_system_metrics(int index);

}  // namespace ostrel::platform::monitors
