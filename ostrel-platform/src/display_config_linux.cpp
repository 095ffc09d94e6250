#include "ostrel/platform/display_config.hpp"

#include <algorithm>

#include "display_standin.hpp"
#include "fault_points.hpp"
#include "ostrel/platform/desktop.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::platform {

namespace display_standin {

std::optional<std::vector<monitors::MonitorInfo>> session_monitors() {
  std::vector<monitors::MonitorInfo> list;
  const bool listed = monitors::enum_display_monitors([&](const monitors::MonitorHandle& m) {
    if (auto info = monitors::get_monitor_info(m)) list.push_back(*info);
    return true;
  });
  if (!listed) return std::nullopt;
  return list;
}

std::u16string device_name(std::size_t index) {
  const std::string text = "\\\\.\\DISPLAY" + std::to_string(index + 1);
  return std::u16string(text.begin(), text.end());
}

std::u16string monitor_device_name(std::size_t index) { return device_name(index) + u"\\Monitor0"; }

std::optional<dxgi::AdapterDesc> display_adapter() {
  for (const dxgi::AdapterDesc& a : dxgi::adapters()) {
    if ((a.flags & dxgi::kAdapterFlagSoftware) == 0) return a;
  }
  return std::nullopt;
}

dxgi::Luid display_adapter_luid() {
  auto a = display_adapter();
  return a ? a->adapter_luid : dxgi::Luid{0x0000D15Bu, 0};
}

std::string display_adapter_description() {
  auto a = display_adapter();
  return a ? a->description : std::string("Microsoft Basic Display Adapter");
}

}  // namespace display_standin

namespace display_config {
namespace {

namespace ds = display_standin;

template <std::size_t N>
void put(std::array<char16_t, N>& field, std::u16string_view text) {
  field.fill(0);
  const std::size_t n = std::min(text.size(), N - 1);
  std::copy_n(text.begin(), n, field.begin());
}

std::optional<std::int32_t> injected(std::string_view call) {
  if (auto code = faults::take(call)) return static_cast<std::int32_t>(*code);
  return std::nullopt;
}

constexpr std::uint32_t kTargetIdBase = 0x100;

}  // namespace

bool enum_display_devices(std::optional<std::u16string_view> device, std::uint32_t index, DisplayDevice& out,
                          std::uint32_t /*flags*/) {
  if (faults::take("EnumDisplayDevicesW")) return false;
  if (out.cb != kDisplayDeviceBytes) return false;
  const auto list = ds::session_monitors();
  if (!list) return false;
  if (!device) {
    if (index >= list->size()) return false;
    const monitors::MonitorInfo& m = (*list)[index];
    put(out.device_name, ds::device_name(index));
    put(out.device_string, utf16::from_utf8_lossy(ds::display_adapter_description()));
    out.state_flags = kDisplayDeviceAttachedToDesktop |
                      ((m.flags & monitors::kMonitorInfoPrimary) != 0 ? kDisplayDevicePrimaryDevice : 0);
    put(out.device_id, u"PCI\\VEN_1234&DEV_1111");
    put(out.device_key, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{0}\\0000");
    return true;
  }
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (!desktop::names_equal_ignoring_ascii_case(*device, ds::device_name(i))) continue;
    if (index != 0) return false;
    put(out.device_name, ds::monitor_device_name(i));
    put(out.device_string, ds::kMonitorString);
    out.state_flags = kDisplayDeviceActive | kDisplayDeviceAttached;
    put(out.device_id, u"MONITOR\\Default_Monitor");
    put(out.device_key, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{monitor}\\0000");
    return true;
  }
  return false;
}

std::int32_t get_display_config_buffer_sizes(std::uint32_t flags, std::uint32_t* num_paths,
                                             std::uint32_t* num_modes) {
  if (auto code = injected("GetDisplayConfigBufferSizes")) return *code;
  if (num_paths == nullptr || num_modes == nullptr || (flags & kQdcOnlyActivePaths) == 0) {
    return kErrorInvalidParameter;
  }
  const auto list = ds::session_monitors();
  const std::size_t n = list ? list->size() : 0;
  *num_paths = static_cast<std::uint32_t>(n);
  *num_modes = static_cast<std::uint32_t>(2 * n);
  return kErrorSuccess;
}

std::int32_t query_display_config(std::uint32_t flags, std::uint32_t* num_paths, std::span<PathInfo> paths,
                                  std::uint32_t* num_modes, std::span<ModeInfo> modes) {
  if (auto code = injected("QueryDisplayConfig")) return *code;
  if (num_paths == nullptr || num_modes == nullptr || (flags & kQdcOnlyActivePaths) == 0 ||
      *num_paths > paths.size() || *num_modes > modes.size()) {
    return kErrorInvalidParameter;
  }
  const auto list = ds::session_monitors();
  const std::size_t n = list ? list->size() : 0;
  if (*num_paths < n || *num_modes < 2 * n) return kErrorInsufficientBuffer;
  const dxgi::Luid luid = ds::display_adapter_luid();
  for (std::size_t i = 0; i < n; ++i) {
    const monitors::Rect& r = (*list)[i].monitor;
    const auto width = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{r.right} - r.left));
    const auto height = static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{r.bottom} - r.top));
    PathInfo p;
    p.source_info = PathSourceInfo{luid, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(2 * i + 1), 1};
    p.target_info.adapter_id = luid;
    p.target_info.id = kTargetIdBase + static_cast<std::uint32_t>(i);
    p.target_info.mode_info_idx = static_cast<std::uint32_t>(2 * i);
    p.target_info.refresh_numerator = 60;
    p.target_info.refresh_denominator = 1;
    p.target_info.target_available = true;
    p.target_info.status_flags = 1;
    p.flags = kPathActive;
    paths[i] = p;
    ModeInfo target;
    target.info_type = kModeInfoTypeTarget;
    target.id = p.target_info.id;
    target.adapter_id = luid;
    target.target_mode = TargetMode{width, height};
    modes[2 * i] = target;
    ModeInfo source;
    source.info_type = kModeInfoTypeSource;
    source.id = static_cast<std::uint32_t>(i);
    source.adapter_id = luid;
    source.source_mode = SourceMode{width, height, 4, r.left, r.top};
    modes[2 * i + 1] = source;
  }
  *num_paths = static_cast<std::uint32_t>(n);
  *num_modes = static_cast<std::uint32_t>(2 * n);
  return kErrorSuccess;
}

std::int32_t display_config_get_device_info(SourceDeviceName& request) {
  if (auto code = injected("DisplayConfigGetDeviceInfo")) return *code;
  const DeviceInfoHeader& h = request.header;
  if (h.type != kDeviceInfoGetSourceName || h.size != kSourceDeviceNameBytes ||
      h.adapter_id != ds::display_adapter_luid()) {
    return kErrorInvalidParameter;
  }
  const auto list = ds::session_monitors();
  if (!list || h.id >= list->size()) return kErrorInvalidParameter;
  put(request.view_gdi_device_name, ds::device_name(h.id));
  return kErrorSuccess;
}

std::int32_t display_config_get_device_info(TargetDeviceName& request) {
  if (auto code = injected("DisplayConfigGetDeviceInfo")) return *code;
  const DeviceInfoHeader& h = request.header;
  if (h.type != kDeviceInfoGetTargetName || h.size != kTargetDeviceNameBytes ||
      h.adapter_id != ds::display_adapter_luid() || h.id < kTargetIdBase) {
    return kErrorInvalidParameter;
  }
  const auto list = ds::session_monitors();
  if (!list || h.id - kTargetIdBase >= list->size()) return kErrorInvalidParameter;
  request.flags = 1;
  request.output_technology = 0;
  request.connector_instance = 0;
  put(request.monitor_friendly_device_name, ds::kMonitorString);
  put(request.monitor_device_path, u"\\\\?\\DISPLAY#Default_Monitor#" + ds::device_name(h.id - kTargetIdBase));
  return kErrorSuccess;
}

}  // namespace display_config
}  // namespace ostrel::platform
