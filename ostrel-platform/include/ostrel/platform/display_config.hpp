// The display devices and the display configuration of the session
// (EnumDisplayDevicesW, GetDisplayConfigBufferSizes, QueryDisplayConfig,
// DisplayConfigGetDeviceInfo). Any thread.
//
// Stand-in: both answer from the monitors of the session (monitors.hpp), in
// their order. Monitor i is the display device "\\.\DISPLAY<i+1>" (attached
// to the desktop, primary for the primary monitor) on the first hardware
// DXGI adapter of the list (dxgi.hpp; "Microsoft Basic Display Adapter" with
// a fixed LUID when there is none), with one monitor "Generic PnP Monitor";
// the configuration has one active path per monitor, each with a target mode
// (mode index 2i) and a source mode (2i + 1) at the monitor's position and
// size. A test may arm each call's return code (fault_injection.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel/platform/dxgi.hpp"

namespace ostrel::platform::display_config {

// Win32 errors the calls return.
inline constexpr std::int32_t kErrorSuccess = 0;
inline constexpr std::int32_t kErrorInvalidParameter = 87;
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;

// ---------------------------------------------------------------- devices

// DISPLAY_DEVICEW.StateFlags.
inline constexpr std::uint32_t kDisplayDeviceActive = 0x1;  // a monitor
inline constexpr std::uint32_t kDisplayDeviceAttachedToDesktop = 0x1;
inline constexpr std::uint32_t kDisplayDeviceAttached = 0x2;  // a monitor
inline constexpr std::uint32_t kDisplayDevicePrimaryDevice = 0x4;

// DISPLAY_DEVICEW: texts are NUL-terminated within their fields.
struct DisplayDevice {
  std::uint32_t cb = 840;
  std::array<char16_t, 32> device_name{};
  std::array<char16_t, 128> device_string{};
  std::uint32_t state_flags = 0;
  std::array<char16_t, 128> device_id{};
  std::array<char16_t, 128> device_key{};
};
inline constexpr std::uint32_t kDisplayDeviceBytes = 840;

// EnumDisplayDevicesW: with no device name the display device `index`, with
// a device name (compared without ASCII case) that device's monitor `index`.
// False past the last one, or when `out.cb` is not 840.
bool enum_display_devices(std::optional<std::u16string_view> device, std::uint32_t index, DisplayDevice& out,
                          std::uint32_t flags = 0);

// ---------------------------------------------------------- configuration

inline constexpr std::uint32_t kQdcOnlyActivePaths = 0x2;
inline constexpr std::uint32_t kPathActive = 0x1;
inline constexpr std::uint32_t kModeInfoTypeSource = 1;
inline constexpr std::uint32_t kModeInfoTypeTarget = 2;
inline constexpr std::uint32_t kModeIndexInvalid = 0xFFFFFFFF;

struct PathSourceInfo {
  dxgi::Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = kModeIndexInvalid;
  std::uint32_t status_flags = 0;
};

struct PathTargetInfo {
  dxgi::Luid adapter_id;
  std::uint32_t id = 0;
  std::uint32_t mode_info_idx = kModeIndexInvalid;
  std::uint32_t output_technology = 0;
  std::uint32_t rotation = 1;
  std::uint32_t scaling = 1;
  std::uint32_t refresh_numerator = 0;
  std::uint32_t refresh_denominator = 0;
  std::uint32_t scan_line_ordering = 0;
  bool target_available = false;
  std::uint32_t status_flags = 0;
};

// DISPLAYCONFIG_PATH_INFO.
struct PathInfo {
  PathSourceInfo source_info;
  PathTargetInfo target_info;
  std::uint32_t flags = 0;
};

// DISPLAYCONFIG_SOURCE_MODE.
struct SourceMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixel_format = 0;
  std::int32_t position_x = 0;
  std::int32_t position_y = 0;
};

// The active size of DISPLAYCONFIG_TARGET_MODE's signal.
struct TargetMode {
  std::uint32_t active_width = 0;
  std::uint32_t active_height = 0;
};

// DISPLAYCONFIG_MODE_INFO: `source_mode` or `target_mode` by `info_type`.
struct ModeInfo {
  std::uint32_t info_type = 0;
  std::uint32_t id = 0;
  dxgi::Luid adapter_id;
  SourceMode source_mode;
  TargetMode target_mode;
};

// GetDisplayConfigBufferSizes.
std::int32_t get_display_config_buffer_sizes(std::uint32_t flags, std::uint32_t* num_paths,
                                             std::uint32_t* num_modes);
// QueryDisplayConfig without a topology id: `*num_paths` and `*num_modes` give
// the room in the arrays on entry and the entries filled on return;
// kErrorInsufficientBuffer when the configuration does not fit.
std::int32_t query_display_config(std::uint32_t flags, std::uint32_t* num_paths, std::span<PathInfo> paths,
                                  std::uint32_t* num_modes, std::span<ModeInfo> modes);

inline constexpr std::uint32_t kDeviceInfoGetSourceName = 1;
inline constexpr std::uint32_t kDeviceInfoGetTargetName = 2;

// DISPLAYCONFIG_DEVICE_INFO_HEADER.
struct DeviceInfoHeader {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  dxgi::Luid adapter_id;
  std::uint32_t id = 0;
};

// DISPLAYCONFIG_SOURCE_DEVICE_NAME (84 bytes).
struct SourceDeviceName {
  DeviceInfoHeader header;
  std::array<char16_t, 32> view_gdi_device_name{};
};
inline constexpr std::uint32_t kSourceDeviceNameBytes = 84;

// DISPLAYCONFIG_TARGET_DEVICE_NAME (420 bytes).
struct TargetDeviceName {
  DeviceInfoHeader header;
  std::uint32_t flags = 0;
  std::uint32_t output_technology = 0;
  std::uint16_t edid_manufacture_id = 0;
  std::uint16_t edid_product_code_id = 0;
  std::uint32_t connector_instance = 0;
  std::array<char16_t, 64> monitor_friendly_device_name{};
  std::array<char16_t, 128> monitor_device_path{};
};
inline constexpr std::uint32_t kTargetDeviceNameBytes = 420;

// DisplayConfigGetDeviceInfo: kErrorInvalidParameter for a header whose type
// or size does not fit the request or names no path's adapter and id.
std::int32_t display_config_get_device_info(SourceDeviceName& request);
std::int32_t display_config_get_device_info(TargetDeviceName& request);

}  // namespace ostrel::platform::display_config
