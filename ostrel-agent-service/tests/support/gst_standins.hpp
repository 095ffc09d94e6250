// Stand-ins for GStreamer elements that exist only on Windows with an Intel
// GPU, registered as static plug-ins of the test process:
//   plug-in "qsv": hardware H.264 encoders ("qsvh264enc", "qsvh264lpenc")
//     over OpenH264 with the Quick Sync element's properties (adapter-luid,
//     a kbit/s bitrate, gop-size, b-frames, idr-interval, low-latency,
//     rate-control), taking NV12 in system or D3D11 memory; beside them
//     factories the encoder must not use: one that cannot prove its adapter
//     ("qsvh264noluidenc"), one without the hardware class ("qsvh264swenc"),
//     one whose name is unsafe in a pipeline text ("qsvh264-dash-enc") and
//     an H.265 one ("qsvh265enc");
//   plug-in "d3d11": "d3d11convert", BGRA D3D11 textures to scaled NV12 ones.
// Behaviour per factory is set by the test (fail, hang, drop output, report
// another adapter, clamp the bitrate, ignore keyframe requests, shift
// timestamps). The test thread sets behaviours; streaming threads read them
// under a lock. The same elements also come as loadable plug-ins for the
// processes a test starts (gst_standin_plugin/).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::service::testing {

struct QsvStandinBehaviour {
  // The adapter reported in "adapter-luid"; else the device context's, else
  // the first Intel adapter of the host layer's list (0 without one).
  std::optional<std::int64_t> report_luid;
  // "bitrate" keeps at most this many kbit/s.
  std::optional<std::uint32_t> clamp_bitrate_kbps;
  // Frames after this many fail with a flow error.
  std::optional<std::uint32_t> fail_after_frames;
  // Frames after this many give no output.
  std::optional<std::uint32_t> drop_after_frames;
  std::chrono::milliseconds hang{0};
  bool ignore_force_keyframe = false;
  std::int64_t pts_offset_ns = 0;
  // Every frame, and closing the encoder, blocks while this file exists.
  std::optional<std::filesystem::path> hang_while_exists;
  // Rewritten after every frame with this factory's counts ("frames=N
  // d3d11_frames=M"), for a test in another process.
  std::optional<std::filesystem::path> counts_file;
};

struct QsvStandinStats {
  std::uint32_t frames = 0;
  std::uint32_t d3d11_frames = 0;
  std::uint32_t force_key_unit_events = 0;
  std::optional<std::uint32_t> last_force_count;
  std::uint32_t instances = 0;
  std::uint32_t last_bitrate_kbps = 0;
};

// Initialises GStreamer (as the encoder does) and registers both plug-ins,
// once per process.
void register_gst_standins();

void set_qsv_behaviour(const std::string& factory, const QsvStandinBehaviour& behaviour);
void reset_qsv_standins();
QsvStandinStats qsv_stats(const std::string& factory);

// Removes factories from the registry while it lives (the probe then cannot
// see them); they come back when it goes.
class HiddenFactories {
 public:
  explicit HiddenFactories(const std::vector<std::string>& names);
  ~HiddenFactories();
  HiddenFactories(const HiddenFactories&) = delete;
  HiddenFactories& operator=(const HiddenFactories&) = delete;

 private:
  std::vector<void*> features_;
};

}  // namespace ostrel::service::testing
