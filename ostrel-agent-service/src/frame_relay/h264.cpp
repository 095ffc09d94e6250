#include "frame_relay/h264.hpp"

#include <algorithm>
#include <utility>

#include "base/agent_logging.hpp"
#include "capture/frame_diagnostics.hpp"
#include "capture/media_watchdog.hpp"
#include "ostrel/platform/gst_d3d11.hpp"

namespace ostrel::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequiredFailed = "required H.264 hardware encoder failed: ";

void record_since(frame_diagnostics::Stage stage, Clock::time_point start) {
  frame_diagnostics::record(stage, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

// The hardware probe: the Quick Sync encoder opened and checked, or the
// reason it cannot be used.
Result<QsvH264Encoder, std::string> probe_hardware(const H264EncoderConfig& config, EncoderPreference preference,
                                                   std::uint64_t luid) {
  auto guard = MediaCallGuard::enter();
  if (auto s = validate_dimensions(config.width, config.height); !s) return fail(s.error());
  auto faults = read_diagnostic_faults(preference);
  if (!faults) return fail(std::move(faults).error());
  if (faults->watchdog.fail_init) {
    core::log_agent_event("diagnostic QSV initialization rejection requested; auto mode will use CPU fallback");
    return fail(std::string("diagnostic QSV initialization rejection"));
  }
  if (auto s = initialize_gstreamer(); !s) return fail(s.error());
  if (luid == 0) return fail(std::string("Quick Sync requires a known, nonzero capture adapter LUID"));
  auto names = qsv_h264_factories();
  if (!names) return fail(std::move(names).error());
  std::vector<std::string> candidates;
  std::vector<std::string> failures;
  for (const std::string& name : *names) {
    GstElement* element = gst_element_factory_make(name.c_str(), nullptr);
    if (element == nullptr) {
      failures.push_back(name + ": could not create the element");
      continue;
    }
    gst_object_ref_sink(element);
    const bool proves = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "adapter-luid") != nullptr;
    gst_object_unref(element);
    if (proves) {
      candidates.push_back(name);
    } else {
      failures.push_back(name + ": encoder cannot prove its adapter identity");
    }
  }
  if (candidates.empty()) {
    return fail("no usable Intel Quick Sync hardware encoder: " + join_first_failures(failures));
  }
  return QsvH264Encoder(std::move(candidates), faults->watchdog, luid, faults->hardware, config.width, config.height,
                        config.fps, config.bitrate_bps);
}

}  // namespace

H264Encoder::H264Encoder(std::variant<QsvH264Encoder, CpuH264Encoder> backend, H264EncoderConfig config,
                         bool cpu_active, bool fallback_used, EncoderPreference preference, Options options)
    : backend_(std::move(backend)),
      config_(config),
      cpu_active_(cpu_active),
      hardware_fallback_used_(fallback_used),
      preference_(preference),
      options_(options) {}

Result<H264Encoder, std::string> H264Encoder::new_with_preference(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t fps, std::uint32_t bitrate_bps,
                                                                  EncoderPreference preference,
                                                                  std::optional<std::uint64_t> adapter_luid,
                                                                  Options options) {
  if (auto s = validate_dimensions(width, height); !s) return fail(s.error());
  const H264EncoderConfig config{width, height, std::max<std::uint32_t>(fps, 1),
                                 std::max<std::uint32_t>(bitrate_bps, 32'000)};
  auto software = [&](bool fallback_used) -> Result<H264Encoder, std::string> {
    auto cpu = CpuH264Encoder::create(config.width, config.height, config.fps, config.bitrate_bps, options.openh264);
    if (!cpu) return fail(std::move(cpu).error());
    return H264Encoder(std::move(cpu).value(), config, true, fallback_used, preference, options);
  };
  if (preference == EncoderPreference::kCpu) return software(false);
  if (!adapter_luid) {
    if (preference == EncoderPreference::kHardwareRequired) {
      return fail(std::string("hardware-required H.264 mode needs a verified capture adapter LUID"));
    }
    return software(true);
  }
  // A cold registry scan can take seconds: do it before the guarded probe.
  (void)initialize_gstreamer();
  auto hardware = probe_hardware(config, preference, *adapter_luid);
  if (hardware) return H264Encoder(std::move(hardware).value(), config, false, false, preference, options);
  if (preference == EncoderPreference::kHardwareRequired) return fail(std::string(kRequiredFailed) + hardware.error());
  core::log_agent_event("H.264 hardware encoder unavailable; using CPU fallback (" + safe_reason(hardware.error()) +
                        ")");
  return software(true);
}

Result<H264Encoder, std::string> H264Encoder::new_cpu(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                                      std::uint32_t bitrate_bps, Options options) {
  return new_with_preference(width, height, fps, bitrate_bps, EncoderPreference::kCpu, std::nullopt, options);
}

Clock::time_point H264Encoder::now() const {
  return options_.clock != nullptr ? options_.clock->now() : Clock::now();
}

bool H264Encoder::keyframe_needed(bool force) const {
  return force || keyframe_pending_ || !last_keyframe_at_ || now() - *last_keyframe_at_ >= kKeyframeRefresh;
}

void H264Encoder::note_output(const std::optional<H264AccessUnit>& unit) {
  if (!unit || !unit->keyframe) return;
  keyframe_pending_ = false;
  last_keyframe_at_ = now();
}

Status<std::string> H264Encoder::transition_after_hardware_failure(const std::string& reason) {
  if (cpu_active_ || hardware_fallback_used_) return fail(std::string(kRequiredFailed) + reason);
  hardware_fallback_used_ = true;
  if (preference_ != EncoderPreference::kAuto) return fail(std::string(kRequiredFailed) + reason);
  cpu_active_ = true;
  auto cpu = CpuH264Encoder::create(config_.width, config_.height, config_.fps, config_.bitrate_bps,
                                    options_.openh264);
  if (!cpu) return fail(std::move(cpu).error());
  if (auto* qsv = std::get_if<QsvH264Encoder>(&backend_)) qsv->release_pipeline();
  backend_ = std::move(cpu).value();
  keyframe_pending_ = true;
  core::log_agent_event("H.264 hardware encoder failed; using CPU fallback (" + safe_reason(reason) + ")");
  return {};
}

H264EncodeResult H264Encoder::encode_software(std::span<const std::uint8_t> bgra, bool keyframe) {
  auto& cpu = std::get<CpuH264Encoder>(backend_);
  if (cpu.unverified()) return fail(std::string("OpenH264 bitrate state is unverified; refusing to encode"));
  if (bgra.size() != std::size_t{4} * cpu.width() * cpu.height()) {
    return fail(std::string("H.264 BGRA buffer length does not match encoder dimensions"));
  }
  const auto convert_start = Clock::now();
  cpu.convert_bgra(bgra);
  record_since(frame_diagnostics::Stage::kH264ColorConvert, convert_start);

  if (auto s = cpu.ensure_initialised(); !s) return fail(s.error());
  const auto at = now();
  if (keyframe || !cpu.last_idr_at() || at - *cpu.last_idr_at() >= kKeyframeRefresh) {
    if (auto s = cpu.force_intra_frame(); !s) return fail(s.error());
  }
  const auto encode_start = Clock::now();
  auto bytes = cpu.encode_picture();
  record_since(frame_diagnostics::Stage::kH264Encode, encode_start);
  if (!bytes) return fail(std::move(bytes).error());
  if (!cpu.verified()) {
    if (auto s = cpu.verify_initial_bitrate(); !s) return fail(s.error());
  }
  if (auto s = validate_output(*bytes); !s) return fail(s.error());
  if (!has_vcl_nal(*bytes)) return std::optional<H264AccessUnit>();
  H264AccessUnit unit{std::move(bytes).value(), false};
  unit.keyframe = has_idr_nal(unit.annex_b);
  if (unit.keyframe) cpu.set_last_idr_at(now());
  std::optional<H264AccessUnit> out(std::move(unit));
  note_output(out);
  return out;
}

H264EncodeResult H264Encoder::encode_hardware(std::span<const std::uint8_t> bgra, bool keyframe) {
  auto& qsv = std::get<QsvH264Encoder>(backend_);
  auto guard = MediaCallGuard::enter();
  const std::uint64_t expected = std::uint64_t{4} * qsv.width() * qsv.height();
  if (expected > kMaxHardwareBgraBytes) return fail(std::string("H.264 BGRA input exceeds the pipeline bound"));
  if (bgra.size() != expected) return fail(std::string("H.264 BGRA buffer length does not match encoder dimensions"));
  const std::uint64_t pts = stream_pts_ns(qsv.frame_index(), qsv.fps());
  GstBufferPtr buffer(gst_buffer_new_memdup(bgra.data(), bgra.size()));
  auto unit = qsv.submit_and_pull(std::move(buffer), pts, false, std::nullopt, keyframe);
  if (unit) note_output(*unit);
  return unit;
}

H264EncodeResult H264Encoder::encode(std::span<const std::uint8_t> bgra, bool force_keyframe) {
  if (std::holds_alternative<QsvH264Encoder>(backend_)) {
    auto unit = encode_hardware(bgra, keyframe_needed(force_keyframe));
    if (unit) return unit;
    if (auto s = transition_after_hardware_failure(unit.error()); !s) return fail(s.error());
  }
  return encode_software(bgra, keyframe_needed(force_keyframe));
}

H264EncodeResult H264Encoder::encode_d3d11(D3d11EncodeInput input, bool force_keyframe) {
  auto* qsv = std::get_if<QsvH264Encoder>(&backend_);
  if (qsv == nullptr) return fail(std::string("D3D11 frame arrived after H.264 selected CPU fallback"));
  auto attempt = [&]() -> H264EncodeResult {
    auto guard = MediaCallGuard::enter();
    if (auto s = validate_dimensions(input.input_width, input.input_height); !s) return fail(s.error());
    if (auto s = validate_dimensions(input.output_width, input.output_height); !s) return fail(s.error());
    if (std::max({input.input_width, input.input_height, input.output_width, input.output_height}) >
        kMaxQuickSyncSide) {
      return fail(std::string("D3D11 H.264 dimensions exceed Quick Sync caps"));
    }
    if (input.adapter_luid == 0 || input.adapter_luid != qsv->adapter_luid()) {
      return fail(std::string("D3D11 frame adapter does not match the selected encoder adapter"));
    }
    GstBuffer* buffer = input.buffer.get();
    const guint blocks = buffer != nullptr ? gst_buffer_n_memory(buffer) : 0;
    bool only_d3d11 = blocks > 0;
    for (guint i = 0; i < blocks && only_d3d11; ++i) {
      only_d3d11 = gst_memory_is_type(gst_buffer_peek_memory(buffer, i), platform::gst_d3d11::kMemoryName);
    }
    if (!only_d3d11) return fail(std::string("D3D11 input buffer does not contain only D3D11 memory"));
    if (!gst_buffer_is_writable(buffer)) return fail(std::string("D3D11 input buffer is unexpectedly shared"));
    const std::uint64_t pts = stream_pts_ns(qsv->frame_index(), qsv->fps());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = 1'000'000'000ull / std::max<std::uint32_t>(qsv->fps(), 1);
    D3d11Description description{input.input_width, input.input_height, input.output_width, input.output_height,
                                 std::move(input.context)};
    return qsv->submit_and_pull(std::move(input.buffer), pts, true, std::move(description),
                                keyframe_needed(force_keyframe));
  };
  auto unit = attempt();
  if (unit) {
    note_output(*unit);
    return unit;
  }
  input.buffer.reset();
  input.context.reset();
  const std::string reason = unit.error();
  if (auto s = transition_after_hardware_failure(reason); !s) return fail(s.error());
  return fail("H.264 D3D11 backend failed; request CPU BGRA frame: " + reason);
}

Status<std::string> H264Encoder::update_bitrate(std::uint32_t bps) {
  bps = std::max<std::uint32_t>(bps, 32'000);
  if (auto* cpu = std::get_if<CpuH264Encoder>(&backend_)) {
    auto s = cpu->update_bitrate(bps);
    if (s) config_.bitrate_bps = bps;
    return s;
  }
  if (bps == config_.bitrate_bps) return {};
  auto& qsv = std::get<QsvH264Encoder>(backend_);
  Status<std::string> changed;
  {
    auto guard = MediaCallGuard::enter();
    changed = qsv.set_bitrate(bps);
  }
  if (changed) {
    config_.bitrate_bps = bps;
    return {};
  }
  if (auto s = transition_after_hardware_failure(changed.error()); !s) return s;
  auto& cpu = std::get<CpuH264Encoder>(backend_);
  if (auto s = cpu.reconfigure(config_.width, config_.height, config_.fps, bps); !s) return s;
  config_.bitrate_bps = bps;
  keyframe_pending_ = true;
  return {};
}

std::optional<std::uint32_t> H264Encoder::applied_bitrate_bps() const {
  if (const auto* cpu = std::get_if<CpuH264Encoder>(&backend_)) return cpu->applied_target();
  auto guard = MediaCallGuard::enter();
  return std::get<QsvH264Encoder>(backend_).applied_bitrate_bps();
}

std::optional<std::uint64_t> H264Encoder::adapter_luid() const {
  const auto* qsv = std::get_if<QsvH264Encoder>(&backend_);
  if (qsv == nullptr) return std::nullopt;
  auto guard = MediaCallGuard::enter();
  return qsv->running_adapter_luid();
}

}  // namespace ostrel::service
