#include "frame_relay/h264/qsv.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/agent_logging.hpp"
#include "base/saturating.hpp"
#include "capture/media_watchdog.hpp"
#include "frame_relay/gstreamer_runtime.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

constexpr GstClockTime kStateWait = 2 * GST_SECOND;
constexpr auto kPullDeadline = 500ms;
constexpr std::uint64_t kRunningTimeTolerance = 11'112;
constexpr auto kDiagnosticHang = 10s;

std::uint32_t kbit_per_second(std::uint32_t bps) { return core::saturating_add(bps, 999) / 1000; }

std::uint32_t gop_size(std::uint32_t fps) {
  if (fps >= (1u << 31)) return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(2 * fps, 1);
}

bool safe_factory_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The flow return as a sentence.
std::string flow_text(GstFlowReturn flow) {
  switch (flow) {
    case GST_FLOW_FLUSHING:
      return "Pad is flushing";
    case GST_FLOW_EOS:
      return "Pad is EOS";
    case GST_FLOW_NOT_LINKED:
      return "Pad is not linked";
    case GST_FLOW_NOT_NEGOTIATED:
      return "Pad is not negotiated";
    case GST_FLOW_ERROR:
      return "Fatal error";
    case GST_FLOW_NOT_SUPPORTED:
      return "This operation is not supported";
    default:
      return gst_flow_get_name(flow);
  }
}

GParamSpec* find_property(GstElement* element, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
}

GstElementPtr element_by_name(GstElement* pipeline, const char* name) {
  return GstElementPtr(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

void set_null(GstElement* pipeline) { gst_element_set_state(pipeline, GST_STATE_NULL); }

}  // namespace

Status<std::string> initialize_gstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    configure_gstreamer_runtime();
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      GErrorPtr error(raw);
      failure = std::string("GStreamer init failed: ") + (error ? error->message : "unknown error");
    }
  });
  if (!failure.empty()) return fail(failure);
  return {};
}

std::string join_first_failures(const std::vector<std::string>& failures) {
  std::string out;
  for (std::size_t i = 0; i < failures.size() && i < kMaxListedFailures; ++i) {
    if (i > 0) out += "; ";
    out += failures[i];
  }
  return out;
}

Result<std::vector<std::string>, std::string> qsv_h264_factories() {
  GstRegistry* registry = gst_registry_get();
  GstPluginPtr plugin(gst_registry_find_plugin(registry, std::string(kQsvPluginName).c_str()));
  if (!plugin) {
    return fail(std::string("could not load Intel QSV GStreamer plugin: no plugin named \"qsv\" is registered"));
  }
  if (!gst_plugin_is_loaded(plugin.get())) {
    const gchar* file = gst_plugin_get_filename(plugin.get());
    GError* raw = nullptr;
    GstPluginPtr loaded(file != nullptr ? gst_plugin_load_file(file, &raw) : nullptr);
    GErrorPtr error(raw);
    if (!loaded) {
      return fail(std::string("could not load Intel QSV GStreamer plugin: ") +
                  (error ? error->message : "the plugin has no file"));
    }
    plugin = std::move(loaded);
  }

  std::size_t features = 0;
  std::size_t element_factories = 0;
  std::size_t h264_encoders = 0;
  std::size_t hardware_encoders = 0;
  std::vector<std::string> names;
  GList* list = gst_registry_get_feature_list_by_plugin(registry, std::string(kQsvPluginName).c_str());
  for (GList* item = list; item != nullptr; item = item->next) {
    ++features;
    auto* feature = static_cast<GstPluginFeature*>(item->data);
    if (!GST_IS_ELEMENT_FACTORY(feature)) continue;
    ++element_factories;
    const std::string_view name = gst_plugin_feature_get_name(feature);
    if (!name.starts_with("qsvh264") || !name.ends_with("enc")) continue;
    ++h264_encoders;
    const gchar* klass = gst_element_factory_get_metadata(GST_ELEMENT_FACTORY(feature), GST_ELEMENT_METADATA_KLASS);
    if (klass == nullptr || std::string_view(klass).find(kHardwareEncoderKlass) == std::string_view::npos) continue;
    ++hardware_encoders;
    if (safe_factory_name(name)) names.emplace_back(name);
  }
  gst_plugin_feature_list_free(list);

  if (media_diagnostics_requested()) {
    const gchar* version = gst_plugin_get_version(plugin.get());
    core::log_agent_event(std::string("QSV registry loaded=") +
                          (gst_plugin_is_loaded(plugin.get()) ? "true" : "false") +
                          " version=" + (version != nullptr ? version : "") + " features=" + std::to_string(features) +
                          " element_factories=" + std::to_string(element_factories) +
                          " h264_encoders=" + std::to_string(h264_encoders) +
                          " hardware_h264_encoders=" + std::to_string(hardware_encoders));
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool a_late = a != "qsvh264enc";
    const bool b_late = b != "qsvh264enc";
    if (a_late != b_late) return !a_late;
    return a < b;
  });
  if (names.empty()) return fail(std::string("QSV plugin exposes no hardware H.264 factory"));
  return names;
}

std::string qsv_pipeline_text(std::string_view factory, bool d3d11_mode, std::uint32_t width, std::uint32_t height,
                              std::uint32_t output_width, std::uint32_t output_height, std::uint32_t fps,
                              std::uint32_t bitrate_bps) {
  const std::string tail = std::string(factory) + " name=ostrel_encoder bitrate=" +
                           std::to_string(kbit_per_second(bitrate_bps)) + " gop-size=" +
                           std::to_string(gop_size(fps)) +
                           " b-frames=0 idr-interval=0 low-latency=true rate-control=cbr ! h264parse "
                           "config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au,profile=baseline "
                           "! appsink name=ostrel_sink sync=false async=false max-buffers=1 drop=false";
  const std::string w = std::to_string(width);
  const std::string h = std::to_string(height);
  const std::string rate = std::to_string(fps);
  if (!d3d11_mode) {
    return "appsrc name=ostrel_src is-live=true format=time block=false max-buffers=1 "
           "caps=video/x-raw,format=BGRA,width=" +
           w + ",height=" + h + ",framerate=" + rate + "/1 ! videoconvert ! video/x-raw,format=NV12,width=" + w +
           ",height=" + h + " ! " + tail;
  }
  return "appsrc name=ostrel_src is-live=true format=time block=false max-buffers=1 "
         "caps=video/x-raw(memory:D3D11Memory),format=BGRA,width=" +
         w + ",height=" + h + ",framerate=" + rate +
         "/1 ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=" + std::to_string(output_width) +
         ",height=" + std::to_string(output_height) + " ! " + tail;
}

std::string luid_hex(std::uint64_t luid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[luid & 0xF]);
    luid >>= 4;
  } while (luid != 0);
  return "0x" + digits;
}

EncoderPipeline::EncoderPipeline(GstElementPtr pipeline, GstElementPtr appsrc, GstElementPtr appsink,
                                 GstElementPtr encoder, bool d3d11_mode)
    : pipeline_(std::move(pipeline)),
      appsrc_(std::move(appsrc)),
      appsink_(std::move(appsink)),
      encoder_(std::move(encoder)),
      d3d11_mode_(d3d11_mode) {}

EncoderPipeline& EncoderPipeline::operator=(EncoderPipeline&& other) noexcept {
  if (this != &other) {
    release();
    pipeline_ = std::move(other.pipeline_);
    appsrc_ = std::move(other.appsrc_);
    appsink_ = std::move(other.appsink_);
    encoder_ = std::move(other.encoder_);
    d3d11_mode_ = other.d3d11_mode_;
    playing_ = other.playing_;
  }
  return *this;
}

EncoderPipeline::~EncoderPipeline() { release(); }

void EncoderPipeline::release() {
  if (!pipeline_) return;
  auto guard = MediaCallGuard::enter();
  set_null(pipeline_.get());
  encoder_.reset();
  appsink_.reset();
  appsrc_.reset();
  pipeline_.reset();
}

Result<std::uint64_t, std::string> EncoderPipeline::adapter_luid() const {
  GParamSpec* spec = find_property(encoder_.get(), "adapter-luid");
  gint64 value = 0;
  if (spec != nullptr && G_PARAM_SPEC_VALUE_TYPE(spec) == G_TYPE_INT64 && (spec->flags & G_PARAM_READABLE) != 0) {
    g_object_get(encoder_.get(), "adapter-luid", &value, nullptr);
  }
  if (value == 0) return fail(std::string("Quick Sync encoder reported an unknown adapter LUID"));
  return static_cast<std::uint64_t>(value);
}

QsvH264Encoder::QsvH264Encoder(std::vector<std::string> candidates, DiagnosticQsvWatchdogFault watchdog_fault,
                               std::uint64_t adapter_luid, DiagnosticHardwareFault hardware_fault,
                               std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                               std::uint32_t bitrate_bps)
    : candidates_(std::move(candidates)),
      watchdog_fault_(watchdog_fault),
      adapter_luid_(adapter_luid),
      hardware_fault_(hardware_fault),
      width_(width),
      height_(height),
      fps_(fps),
      bitrate_bps_(bitrate_bps) {}

Result<EncoderPipeline, std::string> QsvH264Encoder::build_pipeline(std::string_view factory, bool d3d11_mode,
                                                                    const D3d11Description* description) {
  std::string text = d3d11_mode && description != nullptr
                         ? qsv_pipeline_text(factory, true, description->input_width, description->input_height,
                                             description->output_width, description->output_height, fps_,
                                             bitrate_bps_)
                         : qsv_pipeline_text(factory, false, width_, height_, width_, height_, fps_, bitrate_bps_);
  std::optional<EncoderPipeline> built;
  {
    auto guard = MediaCallGuard::enter();
    GError* raw = nullptr;
    GstElementPtr launched(gst_parse_launch(text.c_str(), &raw));
    GErrorPtr error(raw);
    if (error) {
      if (launched) set_null(launched.get());
      return fail(std::string("could not create Quick Sync pipeline: ") + error->message);
    }
    if (!launched || !GST_IS_PIPELINE(launched.get())) {
      if (launched) set_null(launched.get());
      return fail(std::string("Quick Sync launch did not create a pipeline"));
    }
    GstElement* pipeline = launched.get();
    if (d3d11_mode && description != nullptr && description->context) {
      gst_element_set_context(pipeline, description->context.get());
    }
    GstElementPtr appsrc = element_by_name(pipeline, "ostrel_src");
    if (!appsrc || !GST_IS_APP_SRC(appsrc.get())) {
      set_null(pipeline);
      return fail(std::string("Quick Sync pipeline is missing appsrc"));
    }
    g_object_set(appsrc.get(), "emit-signals", FALSE, "block", FALSE, "max-buffers", guint64{1}, "max-bytes",
                 guint64{kQsvAppsrcMaxBytes}, nullptr);
    GstElementPtr appsink = element_by_name(pipeline, "ostrel_sink");
    if (!appsink || !GST_IS_APP_SINK(appsink.get())) {
      set_null(pipeline);
      return fail(std::string("Quick Sync pipeline is missing appsink"));
    }
    GstElementPtr encoder = element_by_name(pipeline, "ostrel_encoder");
    if (!encoder) {
      set_null(pipeline);
      return fail(std::string("Quick Sync pipeline is missing its encoder"));
    }
    if (find_property(encoder.get(), "adapter-luid") == nullptr) {
      set_null(pipeline);
      return fail(std::string("selected Quick Sync encoder cannot prove its adapter identity"));
    }
    if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      set_null(pipeline);
      return fail(std::string("could not ready Quick Sync pipeline: Element failed to change its state"));
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipeline, &current, &pending, kStateWait) == GST_STATE_CHANGE_FAILURE ||
        current < GST_STATE_READY) {
      set_null(pipeline);
      return fail(std::string("Quick Sync pipeline did not reach READY"));
    }
    built.emplace(std::move(launched), std::move(appsrc), std::move(appsink), std::move(encoder), d3d11_mode);
  }
  {
    auto guard = MediaCallGuard::enter();
    GstElement* pipeline = built->pipeline();
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail(std::string("could not start Quick Sync pipeline: Element failed to change its state"));
    }
    GstState current = GST_STATE_VOID_PENDING;
    GstState pending = GST_STATE_VOID_PENDING;
    if (gst_element_get_state(pipeline, &current, &pending, kStateWait) == GST_STATE_CHANGE_FAILURE ||
        current <= GST_STATE_PAUSED) {
      return fail(std::string("Quick Sync pipeline did not reach PLAYING"));
    }
    built->mark_playing();
    auto first = built->adapter_luid();
    if (!first) return fail(std::move(first).error());
    auto second = built->adapter_luid();
    if (!second) return fail(std::move(second).error());
    if (*second != adapter_luid_) {
      return fail(std::string(factory) + ": initialized on adapter " + luid_hex(*second) + ", expected " +
                  luid_hex(adapter_luid_));
    }
  }
  return std::move(*built);
}

Status<std::string> QsvH264Encoder::start_pipeline(bool d3d11_mode, const D3d11Description* description) {
  std::vector<std::string> failures;
  for (const std::string& factory : candidates_) {
    auto built = build_pipeline(factory, d3d11_mode, description);
    if (built) {
      pipeline_.reset();
      pipeline_.emplace(std::move(built).value());
      return {};
    }
    const std::string& text = built.error();
    failures.push_back(text.starts_with(factory + ": initialized on adapter ") ? text : factory + ": " + text);
  }
  return fail("no Quick Sync factory initialized on the requested adapter: " + join_first_failures(failures));
}

Result<std::optional<H264AccessUnit>, std::string> QsvH264Encoder::submit_and_pull(
    GstBufferPtr buffer, std::uint64_t pts_ns, bool d3d11_mode, std::optional<D3d11Description> description,
    bool keyframe) {
  using Out = Result<std::optional<H264AccessUnit>, std::string>;
  auto guard = MediaCallGuard::enter();
  if (hardware_fault_.tripped()) return Out(fail(std::string("diagnostic hardware fault")));
  if (watchdog_fault_.hang_due()) {
    watchdog_fault_.hang_injected = true;
    core::log_agent_event(
        "diagnostic QSV watchdog hang injected after successful access units; awaiting native media watchdog");
    std::this_thread::sleep_for(kDiagnosticHang);
  }
  const std::uint64_t index = frame_index_;
  frame_index_ = core::saturating_add(frame_index_, 1);
  const std::uint64_t duration = 1'000'000'000ull / std::max<std::uint32_t>(fps_, 1);

  if (pipeline_ && pipeline_->d3d11_mode() != d3d11_mode) pipeline_.reset();
  if (!pipeline_) {
    if (auto s = start_pipeline(d3d11_mode, description ? &*description : nullptr); !s) return Out(fail(s.error()));
  }
  EncoderPipeline& p = *pipeline_;

  GstBuffer* raw = buffer.get();
  if (gst_buffer_is_writable(raw)) {
    GST_BUFFER_PTS(raw) = pts_ns;
    GST_BUFFER_DURATION(raw) = duration;
  }
  if (keyframe) {
    auto inner = MediaCallGuard::enter();
    GstPadPtr pad(gst_element_get_static_pad(p.encoder(), "src"));
    if (!pad) return Out(fail(std::string("Quick Sync encoder has no source pad")));
    GstEvent* event =
        gst_video_event_new_upstream_force_key_unit(pts_ns, TRUE, static_cast<guint>(index & 0xFFFFFFFFu));
    if (!gst_pad_send_event(pad.get(), event)) {
      return Out(fail(std::string("Quick Sync encoder rejected the force-key-unit request")));
    }
  }
  GstSamplePtr sample;
  {
    auto inner = MediaCallGuard::enter();
    const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(p.appsrc()), buffer.release());
    if (flow != GST_FLOW_OK) return Out(fail("H.264 appsrc rejected input: " + flow_text(flow)));
    const auto deadline = std::chrono::steady_clock::now() + kPullDeadline;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) {
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      sample.reset(gst_app_sink_try_pull_sample(GST_APP_SINK(p.appsink()), static_cast<GstClockTime>(wait)));
    }
  }
  if (!sample) return Out(fail(std::string("Quick Sync H.264 output timed out")));

  GstBuffer* out = gst_sample_get_buffer(sample.get());
  if (out == nullptr) return Out(fail(std::string("Quick Sync appsink returned a sample without a buffer")));
  if (!GST_BUFFER_PTS_IS_VALID(out)) return Out(fail(std::string("Quick Sync output sample has no timestamp")));
  const GstSegment* segment = gst_sample_get_segment(sample.get());
  if (segment == nullptr) return Out(fail(std::string("Quick Sync output sample has no time segment")));
  if (segment->format != GST_FORMAT_TIME) {
    return Out(fail(std::string("Quick Sync output sample segment is not time-formatted")));
  }
  const GstClockTime raw_pts = GST_BUFFER_PTS(out);
  const guint64 running = gst_segment_to_running_time(segment, GST_FORMAT_TIME, raw_pts);
  if (running == GST_CLOCK_TIME_NONE) {
    return Out(fail(std::string("Quick Sync output timestamp is outside its time segment")));
  }
  const std::uint64_t difference = running > pts_ns ? running - pts_ns : pts_ns - running;
  if (difference > kRunningTimeTolerance) {
    return Out(fail("Quick Sync output running-time did not match submitted input (raw PTS " +
                    std::to_string(raw_pts) + ", running-time " + std::to_string(running) + ", expected " +
                    std::to_string(pts_ns) + ")"));
  }
  GstMapInfo map{};
  if (!gst_buffer_map(out, &map, GST_MAP_READ)) {
    return Out(fail(std::string("Quick Sync output buffer is not readable")));
  }
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(out, &map);
  if (auto s = validate_output(bytes); !s) return Out(fail(s.error()));
  if (!has_vcl_nal(bytes)) return Out(std::optional<H264AccessUnit>());
  auto count = [](std::uint32_t& n) { n = core::saturating_add(n, 1); };
  if (hardware_fault_.fail_after_frames) count(hardware_fault_.successes);
  if (watchdog_fault_.hang_after_frames) count(watchdog_fault_.successes);
  const bool idr = has_nal_type(bytes, kNalIdrSlice);
  return Out(std::optional<H264AccessUnit>(H264AccessUnit{std::move(bytes), idr}));
}

Status<std::string> QsvH264Encoder::set_bitrate(std::uint32_t bps) {
  if (bps == bitrate_bps_) return {};
  if (!pipeline_) {
    bitrate_bps_ = bps;
    return {};
  }
  GstElement* encoder = pipeline_->encoder();
  GParamSpec* spec = find_property(encoder, "bitrate");
  if (spec == nullptr) return fail(std::string("Quick Sync encoder has no bitrate property"));
  if (G_PARAM_SPEC_VALUE_TYPE(spec) != G_TYPE_UINT || (spec->flags & G_PARAM_READABLE) == 0 ||
      (spec->flags & G_PARAM_WRITABLE) == 0) {
    return fail(std::string("Quick Sync bitrate property is not readable and writable as kbit/s"));
  }
  const guint requested = kbit_per_second(bps);
  guint old_value = 0;
  g_object_get(encoder, "bitrate", &old_value, nullptr);
  g_object_set(encoder, "bitrate", requested, nullptr);
  guint read_back = 0;
  g_object_get(encoder, "bitrate", &read_back, nullptr);
  if (read_back != requested) {
    g_object_set(encoder, "bitrate", old_value, nullptr);
    return fail("Quick Sync bitrate property accepted " + std::to_string(read_back) + " kbit/s, requested " +
                std::to_string(requested));
  }
  bitrate_bps_ = bps;
  return {};
}

std::optional<std::uint32_t> QsvH264Encoder::applied_bitrate_bps() const {
  if (!pipeline_ || !pipeline_->playing()) return std::nullopt;
  GParamSpec* spec = find_property(pipeline_->encoder(), "bitrate");
  if (spec == nullptr || G_PARAM_SPEC_VALUE_TYPE(spec) != G_TYPE_UINT || (spec->flags & G_PARAM_READABLE) == 0) {
    return std::nullopt;
  }
  guint kbps = 0;
  g_object_get(pipeline_->encoder(), "bitrate", &kbps, nullptr);
  const std::uint64_t bps = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint64_t> QsvH264Encoder::running_adapter_luid() const {
  if (!pipeline_) return std::nullopt;
  auto luid = pipeline_->adapter_luid();
  if (!luid) return std::nullopt;
  return *luid;
}

void QsvH264Encoder::release_pipeline() { pipeline_.reset(); }

}  // namespace ostrel::service
