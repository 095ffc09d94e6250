// QsvH264Encoder: the hardware back-end of H264Encoder, the Intel Quick Sync
// H.264 element of the GStreamer "qsv" plug-in in a text pipeline (appsrc,
// colour converter, encoder, h264parse, appsink). One picture goes in and
// its own access unit is pulled out before the call returns; the encoder must
// prove, by its "adapter-luid", that it runs on the adapter the frame relay
// chose. Also the ranked list of usable encoder factories and the process's
// one GStreamer initialisation for the encoder.
//
// Used by one thread at a time through H264Encoder. No GLib main loop runs:
// the appsrc is fed and the appsink drained on the calling thread, and every
// GStreamer call runs inside a MediaCallGuard (nested in the one that spans
// a whole submission), so a plug-in that hangs for 5 s ends the process.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_relay/gstreamer_ptr.hpp"
#include "frame_relay/h264/output_checks.hpp"
#include "frame_relay/h264/selection.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

inline constexpr std::string_view kQsvPluginName = "qsv";
inline constexpr std::string_view kHardwareEncoderKlass = "Codec/Encoder/Video/Hardware";
inline constexpr std::size_t kMaxListedFailures = 8;
inline constexpr std::uint32_t kQsvAppsrcMaxBytes = 134'217'728;

// Configures the runtime environment and initialises GStreamer, once per
// process: later calls give the first result ("GStreamer init failed: ..."
// on failure) without trying again.
[[nodiscard]] Status<std::string> initialize_gstreamer();

// The hardware H.264 encoder factories of the "qsv" plug-in whose names are
// safe in a pipeline text: "qsvh264enc" first, the rest in byte order.
[[nodiscard]] Result<std::vector<std::string>, std::string> qsv_h264_factories();

// The first kMaxListedFailures failures joined by "; ".
std::string join_first_failures(const std::vector<std::string>& failures);

// The sizes and device context of one D3D11 submission; the context
// reference is owned.
struct D3d11Description {
  std::uint32_t input_width = 0;
  std::uint32_t input_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  GstContextPtr context;
};

// The launch text of a pipeline for `factory`: CPU mode with the encoder's
// own size, or D3D11 mode with the description's sizes.
std::string qsv_pipeline_text(std::string_view factory, bool d3d11_mode, std::uint32_t width, std::uint32_t height,
                              std::uint32_t output_width, std::uint32_t output_height, std::uint32_t fps,
                              std::uint32_t bitrate_bps);

// "0x" and lowercase hexadecimal digits without leading zeros.
std::string luid_hex(std::uint64_t luid);

// A playing pipeline and its three named elements. Released (NULL state,
// references dropped) inside a MediaCallGuard.
class EncoderPipeline {
 public:
  EncoderPipeline(GstElementPtr pipeline, GstElementPtr appsrc, GstElementPtr appsink, GstElementPtr encoder,
                  bool d3d11_mode);
  EncoderPipeline(EncoderPipeline&&) noexcept = default;
  EncoderPipeline& operator=(EncoderPipeline&&) noexcept;
  ~EncoderPipeline();

  // The encoder's "adapter-luid"; 0 is "Quick Sync encoder reported an
  // unknown adapter LUID".
  [[nodiscard]] Result<std::uint64_t, std::string> adapter_luid() const;

  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* appsrc() const { return appsrc_.get(); }
  GstElement* appsink() const { return appsink_.get(); }
  GstElement* encoder() const { return encoder_.get(); }
  bool d3d11_mode() const { return d3d11_mode_; }
  bool playing() const { return playing_; }
  void mark_playing() { playing_ = true; }

 private:
  void release();
  GstElementPtr pipeline_;
  GstElementPtr appsrc_;
  GstElementPtr appsink_;
  GstElementPtr encoder_;
  bool d3d11_mode_ = false;
  bool playing_ = false;
};

class QsvH264Encoder {
 public:
  // No pipeline yet: the first submission builds one.
  QsvH264Encoder(std::vector<std::string> candidates, DiagnosticQsvWatchdogFault watchdog_fault,
                 std::uint64_t adapter_luid, DiagnosticHardwareFault hardware_fault, std::uint32_t width,
                 std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_bps);
  QsvH264Encoder(QsvH264Encoder&&) noexcept = default;
  QsvH264Encoder& operator=(QsvH264Encoder&&) noexcept = default;

  // Encodes `buffer` (consumed, with the description's context) at `pts_ns`:
  // the access unit of that picture, nothing when it has no slice, or an
  // error text. A failure after the pipeline plays leaves it stored.
  [[nodiscard]] Result<std::optional<H264AccessUnit>, std::string> submit_and_pull(
      GstBufferPtr buffer, std::uint64_t pts_ns, bool d3d11_mode, std::optional<D3d11Description> description,
      bool keyframe);

  // The running encoder's "bitrate" set (in kbit/s) and read back; restored
  // on a mismatch. Without a pipeline the value is kept for the next one.
  [[nodiscard]] Status<std::string> set_bitrate(std::uint32_t bps);
  // "bitrate" x 1000 while a pipeline plays and the property is a readable
  // unsigned 32-bit one.
  std::optional<std::uint32_t> applied_bitrate_bps() const;
  // The playing encoder's nonzero "adapter-luid".
  std::optional<std::uint64_t> running_adapter_luid() const;
  // Sets the stored pipeline to NULL and releases it.
  void release_pipeline();

  const std::vector<std::string>& candidates() const { return candidates_; }
  const std::optional<EncoderPipeline>& pipeline() const { return pipeline_; }
  std::uint64_t adapter_luid() const { return adapter_luid_; }
  std::uint64_t frame_index() const { return frame_index_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  const DiagnosticHardwareFault& hardware_fault() const { return hardware_fault_; }
  const DiagnosticQsvWatchdogFault& watchdog_fault() const { return watchdog_fault_; }

 private:
  Result<EncoderPipeline, std::string> build_pipeline(std::string_view factory, bool d3d11_mode,
                                                      const D3d11Description* description);
  Status<std::string> start_pipeline(bool d3d11_mode, const D3d11Description* description);

  std::vector<std::string> candidates_;
  DiagnosticQsvWatchdogFault watchdog_fault_;
  std::optional<EncoderPipeline> pipeline_;
  std::uint64_t adapter_luid_ = 0;
  std::uint64_t frame_index_ = 0;
  DiagnosticHardwareFault hardware_fault_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 0;
  std::uint32_t bitrate_bps_ = 0;
};

}  // namespace ostrel::service
