// Display monitors (EnumDisplayMonitors over the whole virtual screen,
// GetMonitorInfoW with MONITORINFO or MONITORINFOEXW, GetDpiForMonitor, and
// the screen figures of GetSystemMetrics). Rectangles are physical pixels of
// the virtual desktop, right and bottom exclusive. Any thread.
//
// Stand-in: the monitors of the process's session come from RandR on the
// session's X display (sessions.hpp): its monitors (RandR 1.5), or the whole
// screen when it reports none; a monitor's work area is its part of the
// window manager's _NET_WORKAREA (the whole monitor without one). A session
// without an X display has no monitors, and the enumeration fails. Monitor
// n (from 1, counting those whose information reads) is the device
// "\\.\DISPLAY<n>", as display_config.hpp names it, and has the effective
// DPI of an unscaled display, 96. Tests may put a fixed list in place, whose
// entries may carry device names and DPI of their own.
#pragma once

#include <array>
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

// szDevice of MONITORINFOEXW: NUL-terminated when shorter than the field.
inline constexpr std::size_t kDeviceNameUnits = 32;
using DeviceName = std::array<char16_t, kDeviceNameUnits>;

// MONITORINFOEXW (cbSize 104).
struct MonitorInfoEx {
  MonitorInfo info;
  DeviceName device{};
  friend bool operator==(const MonitorInfoEx&, const MonitorInfoEx&) = default;
};

// What GetDpiForMonitor answers for a monitor.
struct MonitorDpi {
  std::uint32_t x = 96;
  std::uint32_t y = 96;
  friend bool operator==(const MonitorDpi&, const MonitorDpi&) = default;
};

// One monitor as a source reports it: its information (nothing:
// GetMonitorInfoW fails), its device name (empty: "\\.\DISPLAY<n>" as above;
// a longer name than the field fills it without a NUL) and its DPI
// (nothing: GetDpiForMonitor fails).
struct MonitorEntry {
  std::optional<MonitorInfo> info;
  std::u16string device;
  std::optional<MonitorDpi> dpi = MonitorDpi{};
};

// One monitor as the enumeration hands it to its callback (an HMONITOR).
class MonitorHandle {
 public:
  explicit MonitorHandle(std::optional<MonitorInfo> info) : info_(std::move(info)) {}
  MonitorHandle(std::optional<MonitorInfo> info, const DeviceName& device, std::optional<MonitorDpi> dpi)
      : info_(std::move(info)), device_(device), dpi_(dpi) {}

 private:
  friend std::optional<MonitorInfo> get_monitor_info(const MonitorHandle& monitor);
  friend std::optional<MonitorInfoEx> get_monitor_info_ex(const MonitorHandle& monitor);
  friend std::int32_t get_dpi_for_monitor(const MonitorHandle& monitor, std::uint32_t dpi_type,
                                          std::uint32_t* dpi_x, std::uint32_t* dpi_y);
  std::optional<MonitorInfo> info_;
  DeviceName device_{};
  std::optional<MonitorDpi> dpi_ = MonitorDpi{};
};

// The monitors a source reports; an entry without information is a monitor
// whose GetMonitorInfoW fails. Nothing: the enumeration itself fails.
class MonitorSource {
 public:
  virtual ~MonitorSource() = default;
  virtual std::optional<std::vector<std::optional<MonitorInfo>>> monitors() = 0;
  // The same with names and DPI: by default monitors() with the numbered
  // names and 96 DPI.
  virtual std::optional<std::vector<MonitorEntry>> entries();
};

class FixedMonitorSource final : public MonitorSource {
 public:
  explicit FixedMonitorSource(std::optional<std::vector<std::optional<MonitorInfo>>> list);
  // A list whose entries carry their names and DPI.
  static std::shared_ptr<FixedMonitorSource> of_entries(std::optional<std::vector<MonitorEntry>> entries);

  std::optional<std::vector<std::optional<MonitorInfo>>> monitors() override;
  std::optional<std::vector<MonitorEntry>> entries() override { return entries_; }

 private:
  FixedMonitorSource() = default;
  std::optional<std::vector<MonitorEntry>> entries_;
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
// GetMonitorInfoW with a MONITORINFOEXW: the same, with the device name.
std::optional<MonitorInfoEx> get_monitor_info_ex(const MonitorHandle& monitor);

// MONITOR_DPI_TYPE.
inline constexpr std::uint32_t kMdtEffectiveDpi = 0;
inline constexpr std::uint32_t kMdtAngularDpi = 1;
inline constexpr std::uint32_t kMdtRawDpi = 2;
// GetDpiForMonitor: S_OK (0) with both values set, or E_INVALIDARG for
// another type, a null pointer or a monitor whose DPI cannot be read. The
// stand-in answers the monitor's effective DPI for every type and whatever
// the calling thread's DPI awareness: pixels are physical under every
// context here (dpi.hpp), as they are for a per-monitor aware thread.
std::int32_t get_dpi_for_monitor(const MonitorHandle& monitor, std::uint32_t dpi_type, std::uint32_t* dpi_x,
                                 std::uint32_t* dpi_y);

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
