#include "capture/display_topology.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "base/agent_logging.hpp"
#include "ostrel/platform/display_config.hpp"
#include "ostrel/platform/result.hpp"
#include "ostrel/platform/utf16.hpp"

namespace ostrel::service::display_topology {
namespace {

namespace dc = platform::display_config;

constexpr int kMaxQueryCalls = 3;
constexpr std::string_view kNoActivePaths =
    "capture display topology diagnostic: QueryDisplayConfig returned no active paths";

template <std::size_t N>
std::string field_text(const std::array<char16_t, N>& field) {
  return platform::utf16::to_utf8_lossy(platform::utf16::until_nul(field));
}

struct Sizes {
  std::uint32_t paths = 0;
  std::uint32_t modes = 0;
};

// The path and mode counts of the active topology, or the reason.
Result<Sizes, std::string> buffer_sizes() {
  Sizes s;
  const std::int32_t code = dc::get_display_config_buffer_sizes(dc::kQdcOnlyActivePaths, &s.paths, &s.modes);
  if (code != dc::kErrorSuccess) return fail("GetDisplayConfigBufferSizes returned Win32 " + std::to_string(code));
  if (s.paths > kMaxPaths || s.modes > kMaxModes) {
    return fail("active topology exceeds diagnostic bounds (paths=" + std::to_string(s.paths) +
                ", modes=" + std::to_string(s.modes) + ")");
  }
  return s;
}

std::string source_text(const dc::PathInfo& path) {
  dc::SourceDeviceName request;
  request.header = {dc::kDeviceInfoGetSourceName, dc::kSourceDeviceNameBytes, path.source_info.adapter_id,
                    path.source_info.id};
  const std::int32_t code = dc::display_config_get_device_info(request);
  if (code != dc::kErrorSuccess) return sanitize_name("unavailable(" + std::to_string(code) + ")");
  return sanitize_name(field_text(request.view_gdi_device_name));
}

std::string target_text(const dc::PathInfo& path) {
  dc::TargetDeviceName request;
  request.header = {dc::kDeviceInfoGetTargetName, dc::kTargetDeviceNameBytes, path.target_info.adapter_id,
                    path.target_info.id};
  const std::int32_t code = dc::display_config_get_device_info(request);
  if (code != dc::kErrorSuccess) return sanitize_name("unavailable(" + std::to_string(code) + ")");
  return sanitize_name(field_text(request.monitor_friendly_device_name));
}

std::string mode_text(const dc::PathInfo& path, const std::vector<dc::ModeInfo>& modes, std::uint32_t count) {
  const std::uint32_t index = path.source_info.mode_info_idx;
  if (index == dc::kModeIndexInvalid || index >= count) return "source-mode=unavailable";
  const dc::ModeInfo& m = modes[index];
  if (m.info_type != dc::kModeInfoTypeSource || m.id != path.source_info.id ||
      m.adapter_id != path.source_info.adapter_id) {
    return "source-mode=unavailable";
  }
  const auto& s = m.source_mode;
  const bool origin = s.position_x == 0 && s.position_y == 0;
  return "source=" + std::to_string(s.width) + "x" + std::to_string(s.height) + "@(" +
         std::to_string(s.position_x) + "," + std::to_string(s.position_y) +
         "), origin_primary=" + (origin ? "true" : "false");
}

// The lines, or the reason for the one unavailable line.
Result<std::vector<std::string>, std::string> query_lines() {
  auto sizes = buffer_sizes();
  if (!sizes) return fail(std::move(sizes).error());
  if (sizes->paths == 0) return std::vector<std::string>{std::string(kNoActivePaths)};
  std::vector<dc::PathInfo> paths;
  std::vector<dc::ModeInfo> modes;
  std::uint32_t path_count = 0;
  std::uint32_t mode_count = 0;
  for (int call = 1;; ++call) {
    paths.assign(sizes->paths, dc::PathInfo{});
    modes.assign(sizes->modes, dc::ModeInfo{});
    path_count = sizes->paths;
    mode_count = sizes->modes;
    const std::int32_t code = dc::query_display_config(dc::kQdcOnlyActivePaths, &path_count, paths, &mode_count, modes);
    if (code == dc::kErrorSuccess) break;
    if (code != dc::kErrorInsufficientBuffer || call == kMaxQueryCalls) {
      return fail("QueryDisplayConfig returned Win32 " + std::to_string(code));
    }
    sizes = buffer_sizes();
    if (!sizes) return fail(std::move(sizes).error());
  }
  if (path_count > paths.size() || mode_count > modes.size()) {
    return fail(std::string("QueryDisplayConfig returned counts beyond allocated bounds"));
  }
  if (path_count == 0) return std::vector<std::string>{std::string(kNoActivePaths)};
  std::vector<std::string> lines;
  lines.push_back("capture display topology diagnostic: active paths=" + std::to_string(path_count));
  for (std::uint32_t i = 0; i < path_count; ++i) {
    const dc::PathInfo& p = paths[i];
    const std::string source = source_text(p);
    const std::string target = target_text(p);
    lines.push_back("capture display path: source=" + source + ", target=" + target +
                    ", active=" + ((p.flags & dc::kPathActive) != 0 ? "true" : "false") + ", " +
                    mode_text(p, modes, mode_count));
  }
  return lines;
}

bool kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '.' ||
         c == '_' || c == '(' || c == ')' || c == '-' || c == '\\';
}

}  // namespace

std::string sanitize_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == kMaxSanitizedChars) break;
    if (kept(c)) out.push_back(c);
  }
  return out.empty() ? std::string("unknown") : out;
}

std::vector<std::string> active_display_topology_lines() {
  auto lines = query_lines();
  if (!lines) return {"capture display topology diagnostic unavailable: " + lines.error()};
  return std::move(lines).value();
}

void log_active_display_topology_once() {
  for (const std::string& line : active_display_topology_lines()) core::log_agent_event(line);
}

}  // namespace ostrel::service::display_topology
