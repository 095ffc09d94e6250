// Owning references to GStreamer objects: each releases its one reference
// when it goes. For objects handed over by GStreamer with a full reference
// or made by us.
#pragma once

#include <gst/gst.h>

#include <memory>

namespace ostrel::service {

struct GstObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
struct GstMiniObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(object));
  }
};
struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};

using GstElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using GstPadPtr = std::unique_ptr<GstPad, GstObjectUnref>;
using GstPluginPtr = std::unique_ptr<GstPlugin, GstObjectUnref>;
using GstBusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using GstBufferPtr = std::unique_ptr<GstBuffer, GstMiniObjectUnref>;
using GstSamplePtr = std::unique_ptr<GstSample, GstMiniObjectUnref>;
using GstContextPtr = std::unique_ptr<GstContext, GstMiniObjectUnref>;
using GstCapsPtr = std::unique_ptr<GstCaps, GstMiniObjectUnref>;
using GstMemoryPtr = std::unique_ptr<GstMemory, GstMiniObjectUnref>;
using GstMessagePtr = std::unique_ptr<GstMessage, GstMiniObjectUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace ostrel::service
