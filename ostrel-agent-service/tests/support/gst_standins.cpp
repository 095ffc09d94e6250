#include "gst_standins.hpp"

#include <mutex>

#include "frame_relay/h264/qsv.hpp"
#include "gst_standin_elements.hpp"

namespace ostrel::service::testing {

void register_gst_standins() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)initialize_gstreamer();
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "qsv", "Quick Sync stand-ins for tests",
                               qsv_standin_plugin_init, "1.0", "LGPL", "ostrel-tests", "ostrel-tests",
                               "https://ostrel.invalid/");
    gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "d3d11", "Direct3D 11 stand-ins for tests",
                               d3d11_standin_plugin_init, "1.0", "LGPL", "ostrel-tests", "ostrel-tests",
                               "https://ostrel.invalid/");
  });
}

HiddenFactories::HiddenFactories(const std::vector<std::string>& names) {
  GstRegistry* registry = gst_registry_get();
  for (const std::string& name : names) {
    GstPluginFeature* feature = gst_registry_lookup_feature(registry, name.c_str());
    if (feature == nullptr) continue;
    gst_registry_remove_feature(registry, feature);
    features_.push_back(feature);
  }
}

HiddenFactories::~HiddenFactories() {
  GstRegistry* registry = gst_registry_get();
  for (void* f : features_) {
    auto* feature = static_cast<GstPluginFeature*>(f);
    gst_registry_add_feature(registry, feature);
    gst_object_unref(feature);
  }
}

}  // namespace ostrel::service::testing
