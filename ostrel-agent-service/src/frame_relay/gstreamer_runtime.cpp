#include "frame_relay/gstreamer_runtime.hpp"

#include <mutex>
#include <system_error>
#include <vector>

#include "base/agent_logging.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service {

GstreamerRuntimePaths gstreamer_runtime_paths(const std::filesystem::path& executable_folder) {
  GstreamerRuntimePaths p;
  p.root = executable_folder / "gstreamer";
  p.bin = p.root / "bin";
  p.plugins = p.root / "lib" / "gstreamer-1.0";
  p.scanner = p.root / "libexec" / "gstreamer-1.0" /
              (std::string("gst-plugin-scanner") + std::string(platform::executable_suffix()));
  return p;
}

std::optional<std::string> prepend_path_entries(std::optional<std::string_view> old_path,
                                                const std::filesystem::path& first,
                                                const std::filesystem::path& second) {
  const char separator = platform::path_list_separator();
  const std::string a = platform::path_utf8(first);
  const std::string b = platform::path_utf8(second);
  if (a.find(separator) != std::string::npos || b.find(separator) != std::string::npos) return std::nullopt;

  std::vector<std::string_view> entries;
  if (old_path && !old_path->empty()) {
    std::string_view rest = *old_path;
    for (;;) {
      const std::size_t at = rest.find(separator);
      entries.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
  }
  std::string joined = a;
  joined += separator;
  joined += b;
  for (std::string_view entry : entries) {
    if (entry == a || entry == b) continue;
    joined += separator;
    joined += entry;
  }
  return joined;
}

void configure_gstreamer_runtime_for(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (folder.empty()) return;
  const GstreamerRuntimePaths paths = gstreamer_runtime_paths(folder);
  std::error_code ec;
  if (!std::filesystem::is_directory(paths.plugins, ec)) {
    core::log_agent_event("GStreamer runtime tree is missing: " + platform::path_utf8(paths.plugins) +
                          "; using the system's GStreamer plug-ins");
    return;
  }
  const std::optional<std::string> old_path = platform::get_env("PATH");
  if (auto path = prepend_path_entries(old_path, folder, paths.bin)) platform::set_env("PATH", *path);
  platform::set_env("GST_PLUGIN_PATH", platform::path_utf8(paths.plugins));
  platform::set_env("GST_PLUGIN_PATH_1_0", platform::path_utf8(paths.plugins));
  platform::set_env("GST_PLUGIN_SCANNER", platform::path_utf8(paths.scanner));
  platform::set_env("GST_PLUGIN_SCANNER_1_0", platform::path_utf8(paths.scanner));
}

void configure_gstreamer_runtime() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto executable = platform::current_executable_path();
    if (!executable) return;
    configure_gstreamer_runtime_for(*executable);
  });
}

}  // namespace ostrel::service
