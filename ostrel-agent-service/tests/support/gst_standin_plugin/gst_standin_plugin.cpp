// The stand-in elements as a loadable GStreamer plug-in, built twice: as
// "qsv" (OSTREL_STANDIN_PLUGIN_QSV) and as "d3d11". A test puts their folder
// on the plug-in path of the processes it starts; nothing else searches it.
// The host layer's graphics stand-ins come from the executable that loads
// the module, so the elements see the same devices, textures and memories
// as the agent (GStreamer must scan the folder in that process:
// GST_REGISTRY_FORK=no).
//
// The encoders' behaviour comes from the environment, read when the plug-in
// loads:
//   OSTREL_TEST_QSV_HANG_FILE    "qsvh264enc" blocks in every frame and
//                                when it closes while this file exists;
//   OSTREL_TEST_QSV_COUNTS_FILE  "qsvh264enc" writes its frame counts there.
#include <cstdlib>

#include "gst_standin_elements.hpp"

#ifndef PACKAGE
#define PACKAGE "ostrel-tests"
#endif

namespace {

using namespace ostrel::service::testing;

#ifdef OSTREL_STANDIN_PLUGIN_QSV
std::optional<std::filesystem::path> path_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

gboolean plugin_init(GstPlugin* plugin) {
  QsvStandinBehaviour behaviour;
  behaviour.hang_while_exists = path_variable("OSTREL_TEST_QSV_HANG_FILE");
  behaviour.counts_file = path_variable("OSTREL_TEST_QSV_COUNTS_FILE");
  set_qsv_behaviour("qsvh264enc", behaviour);
  return qsv_standin_plugin_init(plugin);
}
#else
gboolean plugin_init(GstPlugin* plugin) { return d3d11_standin_plugin_init(plugin); }
#endif

}  // namespace

#ifdef OSTREL_STANDIN_PLUGIN_QSV
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, qsv, "Quick Sync stand-ins for tests", plugin_init, "1.0",
                  "LGPL", "ostrel-tests", "https://ostrel.invalid/")
#else
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, d3d11, "Direct3D 11 stand-ins for tests", plugin_init, "1.0",
                  "LGPL", "ostrel-tests", "https://ostrel.invalid/")
#endif
