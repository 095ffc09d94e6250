// Points the process at the GStreamer runtime tree shipped in the folder
// "gstreamer" beside the executable: PATH gets the executable's folder and
// the tree's binaries in front, and GStreamer's plug-in path and scanner
// variables point into the tree. Without the tree one line is logged and the
// environment is left alone, so GStreamer finds the system's own plug-ins.
//
// Every component calls configure_gstreamer_runtime right before it
// initialises GStreamer. The work runs once per process, so repeated calls
// (one per worker generation) cannot grow PATH; its writes go through the
// host layer's environment facility, whose readers share the writer's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::service {

struct GstreamerRuntimePaths {
  std::filesystem::path root;     // <exe dir>/gstreamer
  std::filesystem::path bin;      // <root>/bin
  std::filesystem::path plugins;  // <root>/lib/gstreamer-1.0
  std::filesystem::path scanner;  // <root>/libexec/gstreamer-1.0/gst-plugin-scanner[.exe]
};

GstreamerRuntimePaths gstreamer_runtime_paths(const std::filesystem::path& executable_folder);

// `old_path` (absent or empty: no entries) with the two folders in front,
// each once: an entry equal to either is moved, not repeated, so the value
// is the same however often it is applied. Nothing when a folder cannot
// stand in a path list (it holds the separator).
std::optional<std::string> prepend_path_entries(std::optional<std::string_view> old_path,
                                                const std::filesystem::path& first,
                                                const std::filesystem::path& second);

// The work for one executable path, every time it is called (tests).
void configure_gstreamer_runtime_for(const std::filesystem::path& executable);

// The work for the running executable, once per process; later calls return
// at once.
void configure_gstreamer_runtime();

}  // namespace ostrel::service
