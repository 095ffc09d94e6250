#include "gst_standin_elements.hpp"

#include <gst/base/gstbasetransform.h>
#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/gst_d3d11.hpp"

namespace ostrel::service::testing {
namespace {

namespace d3d11 = platform::d3d11;
namespace gst_d3d11 = platform::gst_d3d11;

std::mutex g_mu;
std::map<std::string, QsvStandinBehaviour>& behaviours() {
  static auto* map = new std::map<std::string, QsvStandinBehaviour>();
  return *map;
}
std::map<std::string, QsvStandinStats>& stats() {
  static auto* map = new std::map<std::string, QsvStandinStats>();
  return *map;
}
QsvStandinBehaviour behaviour_of(const std::string& name) {
  std::lock_guard lock(g_mu);
  auto it = behaviours().find(name);
  return it == behaviours().end() ? QsvStandinBehaviour{} : it->second;
}
template <typename F>
void update_stats(const std::string& name, F&& f) {
  std::lock_guard lock(g_mu);
  f(stats()[name]);
}

std::int64_t luid_value(const platform::dxgi::Luid& luid) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.high_part)) << 32) |
                                   luid.low_part);
}

// The pixels of a D3D11 texture, read through a staging copy.
std::optional<std::vector<std::uint8_t>> read_texture(const d3d11::Texture2D& texture) {
  auto device = texture.get_device();
  if (!device) return std::nullopt;
  d3d11::Texture2DDesc desc = texture.desc();
  desc.usage = d3d11::kUsageStaging;
  desc.bind_flags = 0;
  desc.cpu_access_flags = d3d11::kCpuAccessRead;
  desc.misc_flags = 0;
  auto staging = device->create_texture2d(desc);
  if (!staging) return std::nullopt;
  auto context = device->immediate_context();
  context.copy_resource(*staging, texture);
  auto mapped = context.map(*staging, 0, d3d11::kMapRead, 0);
  if (!mapped) return std::nullopt;
  std::vector<std::uint8_t> bytes(mapped->data, mapped->data + mapped->depth_pitch);
  context.unmap(*staging, 0);
  return bytes;
}

// "frames=N d3d11_frames=M", replaced whole so that a reader in another
// process never sees half a line.
void write_counts(const std::filesystem::path& file, const QsvStandinStats& s) {
  const std::filesystem::path staged = file.string() + ".new";
  {
    std::ofstream out(staged, std::ios::trunc);
    out << "frames=" << s.frames << " d3d11_frames=" << s.d3d11_frames << "\n";
    if (!out) return;
  }
  std::error_code ec;
  std::filesystem::rename(staged, file, ec);
}

// --- qsvh264enc and its neighbours ---

struct EncoderConfig {
  const char* name;
  const char* klass;
  bool has_luid;
};

constexpr EncoderConfig kEncoders[] = {
    {"qsvh264enc", "Codec/Encoder/Video/Hardware", true},
    {"qsvh264lpenc", "Codec/Encoder/Video/Hardware", true},
    {"qsvh264noluidenc", "Codec/Encoder/Video/Hardware", false},
    {"qsvh264swenc", "Codec/Encoder/Video", true},
    {"qsvh264-dash-enc", "Codec/Encoder/Video/Hardware", true},
    {"qsvh265enc", "Codec/Encoder/Video/Hardware", true},
};

enum EncoderProperty : guint {
  kPropAdapterLuid = 1,
  kPropBitrate,
  kPropGopSize,
  kPropBFrames,
  kPropIdrInterval,
  kPropLowLatency,
  kPropRateControl,
};

struct StandinEncoder {
  GstVideoEncoder parent;
  gint64 context_luid;
  gboolean has_context_luid;
  guint bitrate_kbps;
  guint gop_size;
  guint b_frames;
  guint idr_interval;
  gboolean low_latency;
  gint rate_control;
  ISVCEncoder* h264;
  gint width;
  gint height;
  guint frames;
  GstVideoCodecState* input_state;
};

struct StandinEncoderClass {
  GstVideoEncoderClass parent_class;
  const EncoderConfig* config;
};

GType rate_control_type() {
  static GType type = [] {
    static const GEnumValue values[] = {{1, "Constant Bitrate", "cbr"},
                                        {2, "Variable Bitrate", "vbr"},
                                        {3, "Constant Quantizer", "cqp"},
                                        {0, nullptr, nullptr}};
    return g_enum_register_static("OstrelStandinQsvRateControl", values);
  }();
  return type;
}

const EncoderConfig& config_of(gpointer instance) {
  return *reinterpret_cast<StandinEncoderClass*>(G_OBJECT_GET_CLASS(instance))->config;
}

std::int64_t reported_luid(StandinEncoder* self) {
  const QsvStandinBehaviour b = behaviour_of(config_of(self).name);
  if (b.report_luid) return *b.report_luid;
  if (self->has_context_luid) return self->context_luid;
  for (const auto& adapter : platform::dxgi::adapters()) {
    if (adapter.vendor_id == 0x8086 && (adapter.flags & platform::dxgi::kAdapterFlagSoftware) == 0) {
      return luid_value(adapter.adapter_luid);
    }
  }
  return 0;
}

void apply_bitrate(StandinEncoder* self) {
  if (self->h264 == nullptr) return;
  SBitrateInfo maximum{SPATIAL_LAYER_0, static_cast<int>(self->bitrate_kbps * 1000)};
  self->h264->SetOption(ENCODER_OPTION_MAX_BITRATE, &maximum);
  SBitrateInfo target{SPATIAL_LAYER_ALL, static_cast<int>(self->bitrate_kbps * 1000)};
  self->h264->SetOption(ENCODER_OPTION_BITRATE, &target);
}

void encoder_set_property(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<StandinEncoder*>(object);
  switch (id) {
    case kPropBitrate: {
      guint kbps = g_value_get_uint(value);
      const QsvStandinBehaviour b = behaviour_of(config_of(self).name);
      if (b.clamp_bitrate_kbps) kbps = std::min(kbps, *b.clamp_bitrate_kbps);
      self->bitrate_kbps = kbps;
      update_stats(config_of(self).name, [kbps](QsvStandinStats& s) { s.last_bitrate_kbps = kbps; });
      apply_bitrate(self);
      break;
    }
    case kPropGopSize:
      self->gop_size = g_value_get_uint(value);
      break;
    case kPropBFrames:
      self->b_frames = g_value_get_uint(value);
      break;
    case kPropIdrInterval:
      self->idr_interval = g_value_get_uint(value);
      break;
    case kPropLowLatency:
      self->low_latency = g_value_get_boolean(value);
      break;
    case kPropRateControl:
      self->rate_control = g_value_get_enum(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void encoder_get_property(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  auto* self = reinterpret_cast<StandinEncoder*>(object);
  switch (id) {
    case kPropAdapterLuid:
      g_value_set_int64(value, reported_luid(self));
      break;
    case kPropBitrate:
      g_value_set_uint(value, self->bitrate_kbps);
      break;
    case kPropGopSize:
      g_value_set_uint(value, self->gop_size);
      break;
    case kPropBFrames:
      g_value_set_uint(value, self->b_frames);
      break;
    case kPropIdrInterval:
      g_value_set_uint(value, self->idr_interval);
      break;
    case kPropLowLatency:
      g_value_set_boolean(value, self->low_latency);
      break;
    case kPropRateControl:
      g_value_set_enum(value, self->rate_control);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

void destroy_h264(StandinEncoder* self) {
  if (self->h264 == nullptr) return;
  self->h264->Uninitialize();
  WelsDestroySVCEncoder(self->h264);
  self->h264 = nullptr;
}

GstElementClass* encoder_parent_element_class(gpointer instance) {
  return GST_ELEMENT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(instance)));
}
GstVideoEncoderClass* encoder_parent_class(gpointer instance) {
  return GST_VIDEO_ENCODER_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(instance)));
}

void encoder_finalize(GObject* object) {
  auto* self = reinterpret_cast<StandinEncoder*>(object);
  destroy_h264(self);
  if (self->input_state != nullptr) gst_video_codec_state_unref(self->input_state);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void encoder_set_context(GstElement* element, GstContext* context) {
  auto* self = reinterpret_cast<StandinEncoder*>(element);
  if (GstObject* device = gst_d3d11::context_device(context)) {
    gint64 luid = 0;
    if (gst_structure_get_int64(gst_context_get_structure(context), "adapter-luid", &luid)) {
      self->context_luid = luid;
      self->has_context_luid = TRUE;
    }
    gst_object_unref(device);
  }
  encoder_parent_element_class(element)->set_context(element, context);
}

// A hung driver holds every call into it, so closing the encoder blocks
// too: a frame the caller stopped waiting for before it reached the encoder
// cannot let the pipeline go down cleanly.
void block_while_hung(const QsvStandinBehaviour& b) {
  if (!b.hang_while_exists) return;
  std::error_code ec;
  while (std::filesystem::exists(*b.hang_while_exists, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

gboolean encoder_stop(GstVideoEncoder* encoder) {
  block_while_hung(behaviour_of(config_of(encoder).name));
  destroy_h264(reinterpret_cast<StandinEncoder*>(encoder));
  return TRUE;
}

gboolean encoder_set_format(GstVideoEncoder* encoder, GstVideoCodecState* state) {
  auto* self = reinterpret_cast<StandinEncoder*>(encoder);
  if (self->input_state != nullptr) gst_video_codec_state_unref(self->input_state);
  self->input_state = gst_video_codec_state_ref(state);
  self->width = GST_VIDEO_INFO_WIDTH(&state->info);
  self->height = GST_VIDEO_INFO_HEIGHT(&state->info);
  destroy_h264(self);
  if (WelsCreateSVCEncoder(&self->h264) != 0 || self->h264 == nullptr) return FALSE;
  SEncParamExt p;
  self->h264->GetDefaultParams(&p);
  const int bps = static_cast<int>(std::max<guint>(self->bitrate_kbps, 32) * 1000);
  const int fps_n = GST_VIDEO_INFO_FPS_N(&state->info);
  const int fps_d = std::max(GST_VIDEO_INFO_FPS_D(&state->info), 1);
  const float fps = fps_n > 0 ? static_cast<float>(fps_n) / static_cast<float>(fps_d) : 30.0f;
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = self->width;
  p.iPicHeight = self->height;
  p.iTargetBitrate = bps;
  p.iMaxBitrate = bps;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = fps;
  p.iSpatialLayerNum = 1;
  p.iTemporalLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = self->width;
  p.sSpatialLayers[0].iVideoHeight = self->height;
  p.sSpatialLayers[0].fFrameRate = fps;
  p.sSpatialLayers[0].iSpatialBitrate = bps;
  p.sSpatialLayers[0].iMaxSpatialBitrate = bps;
  p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
  p.uiIntraPeriod = self->gop_size;
  p.bEnableFrameSkip = false;
  int quiet = WELS_LOG_QUIET;
  self->h264->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  if (self->h264->InitializeExt(&p) != 0) return FALSE;
  GstCaps* caps = gst_caps_from_string("video/x-h264, stream-format=byte-stream, alignment=au, profile=baseline");
  GstVideoCodecState* out = gst_video_encoder_set_output_state(encoder, caps, state);
  gst_video_codec_state_unref(out);
  return gst_video_encoder_negotiate(encoder);
}

gboolean encoder_src_event(GstVideoEncoder* encoder, GstEvent* event) {
  if (gst_video_event_is_force_key_unit(event) && GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM) {
    guint count = 0;
    GstClockTime running_time = GST_CLOCK_TIME_NONE;
    gboolean all_headers = FALSE;
    if (gst_video_event_parse_upstream_force_key_unit(event, &running_time, &all_headers, &count)) {
      update_stats(config_of(encoder).name, [count](QsvStandinStats& s) {
        ++s.force_key_unit_events;
        s.last_force_count = count;
      });
    }
  }
  return encoder_parent_class(encoder)->src_event(encoder, event);
}

GstFlowReturn encoder_handle_frame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame) {
  auto* self = reinterpret_cast<StandinEncoder*>(encoder);
  const std::string name = config_of(self).name;
  const QsvStandinBehaviour b = behaviour_of(name);
  ++self->frames;
  GstBuffer* input = frame->input_buffer;
  GstMemory* first = gst_buffer_n_memory(input) > 0 ? gst_buffer_peek_memory(input, 0) : nullptr;
  const bool d3d11_input = first != nullptr && gst_d3d11::is_d3d11_memory(first);
  update_stats(name, [d3d11_input](QsvStandinStats& s) {
    ++s.frames;
    if (d3d11_input) ++s.d3d11_frames;
  });
  if (b.fail_after_frames && self->frames > *b.fail_after_frames) {
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  if (b.counts_file) write_counts(*b.counts_file, qsv_stats(name));
  if (b.hang.count() > 0) std::this_thread::sleep_for(b.hang);
  // The streaming thread stays in the call, as in a hung driver.
  block_while_hung(b);
  if (b.drop_after_frames && self->frames > *b.drop_after_frames) return gst_video_encoder_finish_frame(encoder, frame);

  const int w = self->width;
  const int h = self->height;
  std::vector<std::uint8_t> i420(static_cast<std::size_t>(w) * h * 3 / 2);
  std::uint8_t* y = i420.data();
  std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
  auto split = [&](const std::uint8_t* luma, int luma_stride, const std::uint8_t* chroma, int chroma_stride) {
    for (int row = 0; row < h; ++row) std::memcpy(y + row * w, luma + row * luma_stride, w);
    for (int row = 0; row < h / 2; ++row) {
      for (int col = 0; col < w / 2; ++col) {
        u[row * (w / 2) + col] = chroma[row * chroma_stride + 2 * col];
        v[row * (w / 2) + col] = chroma[row * chroma_stride + 2 * col + 1];
      }
    }
  };
  if (d3d11_input) {
    auto texture = gst_d3d11::memory_texture(first);
    auto bytes = texture ? read_texture(*texture) : std::nullopt;
    if (!bytes) {
      gst_video_codec_frame_unref(frame);
      return GST_FLOW_ERROR;
    }
    split(bytes->data(), w, bytes->data() + static_cast<std::size_t>(w) * h, w);
  } else {
    GstVideoFrame video{};
    if (!gst_video_frame_map(&video, &self->input_state->info, input, GST_MAP_READ)) {
      gst_video_codec_frame_unref(frame);
      return GST_FLOW_ERROR;
    }
    split(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 0)),
          GST_VIDEO_FRAME_PLANE_STRIDE(&video, 0),
          static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&video, 1)),
          GST_VIDEO_FRAME_PLANE_STRIDE(&video, 1));
    gst_video_frame_unmap(&video);
  }
  if (GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame) && !b.ignore_force_keyframe) self->h264->ForceIntraFrame(true);
  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iPicWidth = w;
  picture.iPicHeight = h;
  picture.iStride[0] = w;
  picture.iStride[1] = w / 2;
  picture.iStride[2] = w / 2;
  picture.pData[0] = y;
  picture.pData[1] = u;
  picture.pData[2] = v;
  SFrameBSInfo info{};
  if (self->h264->EncodeFrame(&picture, &info) != 0) {
    gst_video_codec_frame_unref(frame);
    return GST_FLOW_ERROR;
  }
  std::vector<std::uint8_t> out;
  for (int i = 0; i < info.iLayerNum; ++i) {
    const SLayerBSInfo& layer = info.sLayerInfo[i];
    std::size_t bytes = 0;
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  frame->output_buffer = gst_buffer_new_memdup(out.data(), out.size());
  if (info.eFrameType == videoFrameTypeIDR) GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
  frame->pts = static_cast<GstClockTime>(static_cast<std::int64_t>(frame->pts) + b.pts_offset_ns);
  return gst_video_encoder_finish_frame(encoder, frame);
}

void encoder_class_init(gpointer klass, gpointer class_data) {
  const auto* config = static_cast<const EncoderConfig*>(class_data);
  reinterpret_cast<StandinEncoderClass*>(klass)->config = config;
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = encoder_set_property;
  object_class->get_property = encoder_get_property;
  object_class->finalize = encoder_finalize;
  const auto rw = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  if (config->has_luid) {
    g_object_class_install_property(
        object_class, kPropAdapterLuid,
        g_param_spec_int64("adapter-luid", "Adapter LUID", "DXGI adapter LUID of the encoder device", G_MININT64,
                           G_MAXINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  }
  g_object_class_install_property(object_class, kPropBitrate,
                                  g_param_spec_uint("bitrate", "Bitrate", "kbit/s", 0, G_MAXUINT, 2000, rw));
  g_object_class_install_property(object_class, kPropGopSize,
                                  g_param_spec_uint("gop-size", "GOP size", "frames", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property(object_class, kPropBFrames,
                                  g_param_spec_uint("b-frames", "B-frames", "count", 0, 16, 0, rw));
  g_object_class_install_property(object_class, kPropIdrInterval,
                                  g_param_spec_uint("idr-interval", "IDR interval", "I-frames", 0, G_MAXUINT, 0, rw));
  g_object_class_install_property(object_class, kPropLowLatency,
                                  g_param_spec_boolean("low-latency", "Low latency", "mode", FALSE, rw));
  g_object_class_install_property(
      object_class, kPropRateControl,
      g_param_spec_enum("rate-control", "Rate control", "method", rate_control_type(), 1, rw));

  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Quick Sync H.264 encoder (test stand-in)", config->klass,
                                        "Encodes NV12 into H.264 Baseline for tests", "Ostrel tests");
  GstCaps* sink = gst_caps_from_string(
      "video/x-raw, format=(string)NV12, width=(int)[2,8192], height=(int)[2,8192], framerate=(fraction)[0/1,MAX]; "
      "video/x-raw(memory:D3D11Memory), format=(string)NV12, width=(int)[2,8192], height=(int)[2,8192], "
      "framerate=(fraction)[0/1,MAX]");
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_caps_unref(sink);
  GstCaps* src =
      gst_caps_from_string("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au, profile=baseline");
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  gst_caps_unref(src);
  element_class->set_context = encoder_set_context;

  auto* video_class = GST_VIDEO_ENCODER_CLASS(klass);
  video_class->stop = encoder_stop;
  video_class->set_format = encoder_set_format;
  video_class->handle_frame = encoder_handle_frame;
  video_class->src_event = encoder_src_event;
}

void encoder_instance_init(GTypeInstance* instance, gpointer) {
  auto* self = reinterpret_cast<StandinEncoder*>(instance);
  self->context_luid = 0;
  self->has_context_luid = FALSE;
  self->bitrate_kbps = 2000;
  self->gop_size = 60;
  self->b_frames = 0;
  self->idr_interval = 0;
  self->low_latency = FALSE;
  self->rate_control = 1;
  self->h264 = nullptr;
  self->width = 0;
  self->height = 0;
  self->frames = 0;
  self->input_state = nullptr;
  update_stats(config_of(instance).name, [](QsvStandinStats& s) { ++s.instances; });
}

GType encoder_type(const EncoderConfig& config) {
  std::string type_name = "OstrelStandin_";
  for (const char* c = config.name; *c != '\0'; ++c) type_name += (*c == '-') ? '_' : *c;
  GTypeInfo info{};
  info.class_size = sizeof(StandinEncoderClass);
  info.class_init = encoder_class_init;
  info.class_data = &config;
  info.instance_size = sizeof(StandinEncoder);
  info.instance_init = encoder_instance_init;
  return g_type_register_static(GST_TYPE_VIDEO_ENCODER, type_name.c_str(), &info, GTypeFlags(0));
}

}  // namespace

gboolean qsv_standin_plugin_init(GstPlugin* plugin) {
  for (const EncoderConfig& config : kEncoders) {
    if (!gst_element_register(plugin, config.name, GST_RANK_NONE, encoder_type(config))) return FALSE;
  }
  return TRUE;
}

namespace {

// --- d3d11convert ---

struct StandinConvert {
  GstBaseTransform parent;
  GstVideoInfo in_info;
  GstVideoInfo out_info;
};
struct StandinConvertClass {
  GstBaseTransformClass parent_class;
};

GstCaps* convert_transform_caps(GstBaseTransform*, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
  GstCaps* out = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_set(s, "format", G_TYPE_STRING, direction == GST_PAD_SINK ? "NV12" : "BGRA", "width",
                      GST_TYPE_INT_RANGE, 1, 16384, "height", GST_TYPE_INT_RANGE, 1, 16384, nullptr);
    gst_caps_append_structure_full(out, s, gst_caps_features_new(gst_d3d11::kCapsFeatureMemory, nullptr));
  }
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, out, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(out);
    out = both;
  }
  return out;
}

gboolean convert_set_caps(GstBaseTransform* trans, GstCaps* incaps, GstCaps* outcaps) {
  auto* self = reinterpret_cast<StandinConvert*>(trans);
  return gst_video_info_from_caps(&self->in_info, incaps) && gst_video_info_from_caps(&self->out_info, outcaps);
}

GstFlowReturn convert_prepare_output_buffer(GstBaseTransform* trans, GstBuffer* input, GstBuffer** output) {
  auto* self = reinterpret_cast<StandinConvert*>(trans);
  GstMemory* memory = gst_buffer_n_memory(input) > 0 ? gst_buffer_peek_memory(input, 0) : nullptr;
  GstObject* gst_device = memory != nullptr ? gst_d3d11::memory_device(memory) : nullptr;
  auto device = gst_d3d11::device_handle(gst_device);
  if (!device) return GST_FLOW_ERROR;
  d3d11::Texture2DDesc desc;
  desc.width = GST_VIDEO_INFO_WIDTH(&self->out_info);
  desc.height = GST_VIDEO_INFO_HEIGHT(&self->out_info);
  desc.format = d3d11::kFormatNv12;
  auto texture = device->create_texture2d(desc);
  if (!texture) return GST_FLOW_ERROR;
  GstMemory* wrapped = gst_d3d11::allocator_alloc_wrapped(gst_device, *texture,
                                                          std::size_t{desc.width} * desc.height * 3 / 2, nullptr,
                                                          nullptr);
  if (wrapped == nullptr) return GST_FLOW_ERROR;
  *output = gst_buffer_new();
  gst_buffer_append_memory(*output, wrapped);
  gst_buffer_copy_into(*output, input, GstBufferCopyFlags(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  return GST_FLOW_OK;
}

GstFlowReturn convert_transform(GstBaseTransform* trans, GstBuffer* input, GstBuffer* output) {
  auto* self = reinterpret_cast<StandinConvert*>(trans);
  auto in_texture = gst_d3d11::memory_texture(gst_buffer_peek_memory(input, 0));
  auto out_texture = gst_d3d11::memory_texture(gst_buffer_peek_memory(output, 0));
  if (!in_texture || !out_texture) return GST_FLOW_ERROR;
  auto bgra = read_texture(*in_texture);
  if (!bgra) return GST_FLOW_ERROR;
  const int iw = GST_VIDEO_INFO_WIDTH(&self->in_info);
  const int ih = GST_VIDEO_INFO_HEIGHT(&self->in_info);
  const int ow = GST_VIDEO_INFO_WIDTH(&self->out_info);
  const int oh = GST_VIDEO_INFO_HEIGHT(&self->out_info);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(ow) * oh * 3 / 2);
  // Nearest-neighbour scaling: the source byte offset of each output column,
  // worked out once rather than per pixel.
  std::vector<std::size_t> column(static_cast<std::size_t>(ow));
  for (int x = 0; x < ow; ++x) column[x] = static_cast<std::size_t>(x) * iw / ow * 4;
  auto source_row = [&](int oy) { return bgra->data() + static_cast<std::size_t>(oy) * ih / oh * iw * 4; };
  for (int yy = 0; yy < oh; ++yy) {
    const std::uint8_t* row = source_row(yy);
    std::uint8_t* luma = nv12.data() + static_cast<std::size_t>(yy) * ow;
    for (int x = 0; x < ow; ++x) {
      const std::uint8_t* p = row + column[x];
      luma[x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0]) >> 8) + 16);
    }
  }
  std::uint8_t* chroma = nv12.data() + static_cast<std::size_t>(ow) * oh;
  for (int yy = 0; yy < oh / 2; ++yy) {
    const std::uint8_t* row = source_row(2 * yy);
    std::uint8_t* uv = chroma + static_cast<std::size_t>(yy) * ow;
    for (int x = 0; x < ow / 2; ++x) {
      const std::uint8_t* p = row + column[2 * x];
      uv[2 * x] = static_cast<std::uint8_t>(((-38 * p[2] - 74 * p[1] + 112 * p[0]) >> 8) + 128);
      uv[2 * x + 1] = static_cast<std::uint8_t>(((112 * p[2] - 94 * p[1] - 18 * p[0]) >> 8) + 128);
    }
  }
  auto device = out_texture->get_device();
  if (!device) return GST_FLOW_ERROR;
  device->immediate_context().update_subresource(*out_texture, nv12.data(), static_cast<std::uint32_t>(ow));
  return GST_FLOW_OK;
}

void convert_class_init(gpointer klass, gpointer) {
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, "Direct3D 11 converter (test stand-in)",
                                        "Filter/Converter/Scaler/Video/Hardware",
                                        "Converts BGRA textures into scaled NV12 textures for tests", "Ostrel tests");
  GstCaps* sink = gst_caps_from_string(
      "video/x-raw(memory:D3D11Memory), format=(string)BGRA, width=(int)[1,16384], height=(int)[1,16384], "
      "framerate=(fraction)[0/1,MAX]");
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, sink));
  gst_caps_unref(sink);
  GstCaps* src = gst_caps_from_string(
      "video/x-raw(memory:D3D11Memory), format=(string)NV12, width=(int)[1,16384], height=(int)[1,16384], "
      "framerate=(fraction)[0/1,MAX]");
  gst_element_class_add_pad_template(element_class, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, src));
  gst_caps_unref(src);
  auto* transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->passthrough_on_same_caps = FALSE;
  transform_class->transform_caps = convert_transform_caps;
  transform_class->set_caps = convert_set_caps;
  transform_class->prepare_output_buffer = convert_prepare_output_buffer;
  transform_class->transform = convert_transform;
}

GType convert_type() {
  GTypeInfo info{};
  info.class_size = sizeof(StandinConvertClass);
  info.class_init = convert_class_init;
  info.instance_size = sizeof(StandinConvert);
  return g_type_register_static(GST_TYPE_BASE_TRANSFORM, "OstrelStandinD3D11Convert", &info, GTypeFlags(0));
}

}  // namespace

gboolean d3d11_standin_plugin_init(GstPlugin* plugin) {
  return gst_element_register(plugin, "d3d11convert", GST_RANK_NONE, convert_type());
}

void set_qsv_behaviour(const std::string& factory, const QsvStandinBehaviour& behaviour) {
  std::lock_guard lock(g_mu);
  behaviours()[factory] = behaviour;
}

void reset_qsv_standins() {
  std::lock_guard lock(g_mu);
  behaviours().clear();
  stats().clear();
}

QsvStandinStats qsv_stats(const std::string& factory) {
  std::lock_guard lock(g_mu);
  return stats()[factory];
}

}  // namespace ostrel::service::testing
