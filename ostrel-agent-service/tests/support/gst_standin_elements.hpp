// The stand-in elements of gst_standins.hpp as plug-in init functions: the
// test process registers them as static plug-ins, and the loadable modules
// under gst_standin_plugin/ register them for the processes a test starts.
#pragma once

#include <gst/gst.h>

#include "gst_standins.hpp"

namespace ostrel::service::testing {

// Plug-in "qsv": the Quick Sync encoders and their neighbours.
gboolean qsv_standin_plugin_init(GstPlugin* plugin);
// Plug-in "d3d11": "d3d11convert".
gboolean d3d11_standin_plugin_init(GstPlugin* plugin);

}  // namespace ostrel::service::testing
