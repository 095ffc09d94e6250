// Child program of the media tests and benchmarks. One mode per run:
//   guarded-call MS       prints "entered\n", stays MS milliseconds inside one
//                         MediaCallGuard, prints "left\n" and exits 0
//   watchdog-state        prints "started=0|1" before and after its first
//                         guard, then exits 0
//   lease-helper LOW HIGH the capture helper's end of the GPU hand-over on
//                         the adapter with that LUID (low hex, high decimal):
//                         reads commands and frame packets on standard input
//                         and answers one line each on standard output
//   loop-watchdog LIMIT MARKS  starts the loop stall watchdog with a limit of
//                         LIMIT ms and the message "peer loop stalled", marks
//                         progress every 100 ms MARKS times, prints "stalled"
//                         and hangs
//   --capture-worker ...  the service executable's capture worker role with
//                         settings and armed faults from the file
//                         "<host root>/capture-worker-peer": lines
//                         "stall-limit-ms N" and "fault CALL CODE TIMES"
// Commands of lease-helper (a packet follows where named):
//   H packet  import and hold: "ok lease=N slot=S first=XXXXXXXX" (the first
//             pixel's bytes) or "err <text>"
//   I packet  import and release at once: "ok" or "err <text>"
//   D packet  read and drop without importing: "dropped"
//   C packet  read a CPU frame packet as the helper's pipe reader does
//             (name, pixels and their digest): "ok" or "err <text>"
//   R slot    release the held surface of that slot: "released"
//   N         "handles N": the handles this process has open
//   h264-encoder PREF LUID  builds an H.264 encoder with that preference and
//                         adapter (hex, or "none") on this process's own
//                         GStreamer registry, encodes one picture and prints
//                         "ok cpu_active=0|1 fallback=0|1" or "err <text>"
//   plain-sender DISPLAY BITRATE  the plain GStreamer pipeline the frame road
//                         is measured against (see plain_sender)
//   h264-hang LUID        with the stand-in elements and the diagnostic hang
//                         after 2 units: prints "encoded N" per unit until the
//                         media watchdog ends the process
#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_ipc.hpp"
#include "capture/capture_worker.hpp"
#include "capture/capture_worker_launch.hpp"
#include "frame_relay/gstreamer_ptr.hpp"
#include "frame_relay/gstreamer_runtime.hpp"
#include "frame_relay/h264.hpp"
#include "capture/gpu_surface.hpp"
#include "session_host/loop_watchdog.hpp"
#include "capture/media_watchdog.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/handles.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/system_info.hpp"
#include "agent_loop/process_entry.hpp"
#include "support/gst_standins.hpp"
#include "support/h264_test_media.hpp"
#include "webrtc/webrtc_sdp.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
namespace d3d11 = platform::d3d11;

platform::PipeHandle g_in = platform::PipeHandle::adopt(0);
platform::PipeHandle g_out = platform::PipeHandle::adopt(1);

void reply(const std::string& line) { (void)g_out.write_all(line + "\n"); }

struct Packet {
  CaptureFrameHeader header;
  std::vector<std::uint8_t> pixels;
};

// One frame packet from standard input; nothing after a reply of the error.
std::optional<Packet> read_packet() {
  CaptureFrameHeaderBytes bytes{};
  if (auto s = read_exact(g_in, bytes.data(), bytes.size()); !s) {
    reply("err " + s.error().message());
    return std::nullopt;
  }
  auto header = parse_header(bytes);
  if (!header) {
    reply("err " + header.error().message());
    return std::nullopt;
  }
  std::vector<std::uint8_t> name(header->desktop_name_len);
  std::vector<std::uint8_t> pixels(header->payload_len);
  if (!read_exact(g_in, name.data(), name.size()) || !read_exact(g_in, pixels.data(), pixels.size())) {
    reply("err truncated");
    return std::nullopt;
  }
  return Packet{std::move(header).value(), std::move(pixels)};
}

std::string first_pixel(const d3d11::Device& device, const ImportedGpuSurface& surface) {
  d3d11::Texture2DDesc desc = surface.texture().desc();
  desc.usage = d3d11::kUsageStaging;
  desc.cpu_access_flags = d3d11::kCpuAccessRead;
  desc.misc_flags = 0;
  auto staging = device.create_texture2d(desc);
  if (!staging) return "none";
  auto context = device.immediate_context();
  context.copy_resource(*staging, surface.texture());
  auto mapped = context.map(*staging, 0, d3d11::kMapRead, 0);
  if (!mapped) return "none";
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", mapped->data[0], mapped->data[1], mapped->data[2],
                mapped->data[3]);
  context.unmap(*staging, 0);
  return text;
}

int lease_helper(platform::dxgi::Luid luid) {
  auto device = create_import_device(luid);
  if (!device) {
    reply("err " + device.error());
    return 1;
  }
  std::map<std::uint32_t, std::shared_ptr<const ImportedGpuSurface>> held;
  for (;;) {
    std::uint8_t command = 0;
    if (!read_exact(g_in, &command, 1)) return 0;
    if (command == 'N') {
      reply("handles " + std::to_string(platform::handles::open_handle_values(platform::current_process_id()).size()));
      continue;
    }
    if (command == 'R') {
      std::uint8_t slot = 0;
      if (!read_exact(g_in, &slot, 1)) return 0;
      held.erase(slot);
      reply("released");
      continue;
    }
    if (command == 'C') {
      // Into reused buffers, as the capture helper's reader does.
      static const auto buffers = std::make_shared<PixelBufferPool>(3);
      auto frame = read_capture_packet(g_in, buffers);
      reply(frame ? std::string("ok") : "err " + frame.error().message());
      if (!frame) return 1;
      continue;
    }
    auto packet = read_packet();
    if (!packet) continue;
    if (command == 'D') {
      reply("dropped");
      continue;
    }
    if (!packet->header.lease) {
      reply("err not a lease");
      continue;
    }
    const std::uint64_t lease_id = packet->header.lease->lease_id;
    auto surface = ImportedGpuSurface::import(*device, std::move(*packet->header.lease), packet->header.width,
                                              packet->header.height);
    if (!surface) {
      reply("err " + surface.error().message());
      continue;
    }
    if (command == 'I') {
      // Released before the answer, so the worker may lease the slot again at once.
      std::move(surface).value().reset();
      reply("ok");
      continue;
    }
    const std::uint32_t slot = (*surface)->slot();
    reply("ok lease=" + std::to_string(lease_id) + " slot=" + std::to_string(slot) +
          " first=" + first_pixel(*device, **surface));
    held[slot] = std::move(surface).value();
  }
}

std::optional<std::uint64_t> parse_luid(const std::string& text) {
  if (text == "none") return std::nullopt;
  return std::strtoull(text.c_str(), nullptr, 16);
}

int h264_encoder(const std::string& preference_text, const std::string& luid) {
  auto preference = encoder_preference_from_str(preference_text);
  if (!preference) {
    reply("err " + preference.error());
    return 0;
  }
  auto encoder = H264Encoder::new_with_preference(64, 64, 30, 200'000, *preference, parse_luid(luid));
  if (!encoder) {
    reply("err " + encoder.error());
    return 0;
  }
  auto unit = encoder->encode(testing::test_picture(64, 64, 1), false);
  if (!unit) {
    reply("err " + unit.error());
    return 0;
  }
  reply(std::string("ok cpu_active=") + (encoder->cpu_active() ? "1" : "0") +
        " fallback=" + (encoder->hardware_fallback_used() ? "1" : "0"));
  return 0;
}

int h264_hang(const std::string& luid) {
  platform::set_env("OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1");
  platform::set_env("OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES", "2");
  testing::register_gst_standins();
  auto encoder = H264Encoder::new_with_preference(64, 64, 30, 200'000, EncoderPreference::kAuto, parse_luid(luid));
  if (!encoder || encoder->cpu_active()) {
    reply("err no hardware encoder");
    return 1;
  }
  for (std::uint32_t i = 1; i <= 5; ++i) {
    auto unit = encoder->encode(testing::test_picture(64, 64, i), false);
    if (!unit) {
      reply("err " + unit.error());
      return 1;
    }
    reply("encoded " + std::to_string(i));
  }
  return 0;
}

[[noreturn]] void capture_worker(int argc, char** argv) {
  CaptureWorkerSettings settings;
  std::ifstream in(platform::host_root() / "capture-worker-peer");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "stall-limit-ms") {
      long ms = 0;
      words >> ms;
      settings.stall_limit = std::chrono::milliseconds(ms);
    } else if (key == "fault") {
      std::string call;
      std::uint32_t code = 0, times = 1;
      words >> call >> code >> times;
      platform::faults::inject(call, code, times);
    }
  }
  ProcessEntries entries = default_process_entries();
  entries.run_capture_worker = [&settings](const CaptureWorkerArguments& a) {
    run_capture_worker(a, settings);
    platform::exit_process(0);
  };
  const std::vector<std::string> arguments(argv, argv + argc);
  platform::exit_process(static_cast<std::uint32_t>(run_process(arguments, entries)));
}

}  // namespace

// One "sdp N" line and N bytes of SDP on standard input.
std::optional<std::string> read_sdp() {
  std::string line;
  for (char c = 0; c != '\n';) {
    auto n = g_in.read(&c, 1);
    if (!n || *n == 0) return std::nullopt;
    if (c != '\n') line += c;
  }
  if (!line.starts_with("sdp ")) return std::nullopt;
  std::string sdp(std::strtoul(line.c_str() + 4, nullptr, 10), '\0');
  if (!read_exact(g_in, reinterpret_cast<std::uint8_t*>(sdp.data()), sdp.size())) return std::nullopt;
  return sdp;
}

GstWebRTCSessionDescription* promise_description(GstPromise* promise, const char* field) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (reply != nullptr) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  gst_promise_unref(promise);
  return description;
}

// The plain GStreamer pipeline that the capture helper's frame road is
// measured against: ximagesrc of DISPLAY, videoconvert, openh264enc with the
// agent's OpenH264 settings (screen content, bitrate mode at BITRATE, low
// complexity, an IDR every 2 s at 30 frames a second, frame skipping and
// scene-change detection on, one slice), rtph264pay and webrtcbin. The
// browser's offer arrives as read_sdp reads it; the answer goes out the
// same way, then "cand M TEXT" for each local candidate and "done" once
// gathering has finished; it streams until standard input closes.
int plain_sender(const std::string& display, const std::string& bitrate) {
  configure_gstreamer_runtime();
  gst_init(nullptr, nullptr);
  const auto offer_text = read_sdp();
  if (!offer_text) return 1;
  const auto pt = webrtc_sdp::h264_offer_payload_type(*offer_text);
  if (!pt) {
    reply("err " + pt.error());
    return 1;
  }
  const std::string p = std::to_string(*pt);
  const std::string launch =
      "ximagesrc display-name=" + display + " use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! "
      "videoconvert ! video/x-raw,format=I420 ! openh264enc usage-type=screen rate-control=bitrate bitrate=" +
      bitrate + " max-bitrate=" + bitrate +
      " complexity=low gop-size=60 enable-frame-skip=true scene-change-detection=true background-detection=false "
      "adaptive-quantization=false enable-denoise=false multi-thread=0 slice-mode=n-slices num-slices=1 "
      "qp-min=0 qp-max=51 ! video/x-h264,profile=constrained-baseline ! rtph264pay pt=" + p +
      " config-interval=-1 ! application/x-rtp,media=video,encoding-name=H264,payload=" + p +
      ",clock-rate=90000 ! webrtcbin name=w bundle-policy=max-bundle";
  GError* error = nullptr;
  GstElementPtr pipeline(gst_parse_launch(launch.c_str(), &error));
  if (error != nullptr) {
    reply(std::string("err ") + error->message);
    g_error_free(error);
    return 1;
  }
  GstElementPtr webrtcbin(gst_bin_get_by_name(GST_BIN(pipeline.get()), "w"));
  struct Candidates {
    std::mutex mu;
    std::vector<std::string> lines;
  } candidates;
  g_signal_connect(webrtcbin.get(), "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer user) {
                     auto* c = static_cast<Candidates*>(user);
                     std::lock_guard lock(c->mu);
                     c->lines.push_back("cand " + std::to_string(mline) + " " + candidate);
                   }),
                   &candidates);
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    reply("err pipeline does not play");
    return 1;
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(offer_text->c_str(), &sdp);
  GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* set_remote = gst_promise_new();
  g_signal_emit_by_name(webrtcbin.get(), "set-remote-description", offer, set_remote);
  gst_promise_wait(set_remote);
  gst_promise_unref(set_remote);
  gst_webrtc_session_description_free(offer);
  GstPromise* create = gst_promise_new();
  g_signal_emit_by_name(webrtcbin.get(), "create-answer", nullptr, create);
  GstWebRTCSessionDescription* answer = promise_description(create, "answer");
  if (answer == nullptr) {
    reply("err no answer");
    return 1;
  }
  GstPromise* set_local = gst_promise_new();
  g_signal_emit_by_name(webrtcbin.get(), "set-local-description", answer, set_local);
  gst_promise_wait(set_local);
  gst_promise_unref(set_local);
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  const std::string answer_text = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  (void)g_out.write_all("sdp " + std::to_string(answer_text.size()) + "\n" + answer_text);
  for (int i = 0; i < 200; ++i) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtcbin.get(), "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  {
    std::lock_guard lock(candidates.mu);
    for (const auto& line : candidates.lines) reply(line);
  }
  reply("done");
  for (char c = 0;;) {
    auto n = g_in.read(&c, 1);
    if (!n || *n == 0) break;
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "--capture-worker") capture_worker(argc, argv);
  // A stand-in capture helper: notes its arguments and identity in
  // "capture-helper-peer.log" of the host root, then ends with the next of
  // the codes listed in "capture-helper-peer" (one per start), or runs on.
  if (mode == "--capture-helper") {
    const auto log = platform::host_root() / "capture-helper-peer.log";
    std::size_t index = 0;
    {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) ++index;
    }
    {
      std::ofstream out(log, std::ios::app);
      for (int i = 1; i < argc; ++i) out << argv[i] << (i + 1 < argc ? " " : "");
      const auto identity = platform::tokens::current_process_identity();
      if (identity) {
        out << " | " << identity->token.user_sid << " session " << identity->token.session_id << " "
            << std::string(identity->window_station.begin(), identity->window_station.end()) << "\\"
            << std::string(identity->desktop.begin(), identity->desktop.end());
      }
      out << "\n";
    }
    std::ifstream codes(platform::host_root() / "capture-helper-peer");
    std::uint32_t code = 0;
    for (std::size_t i = 0; i <= index; ++i) {
      if (!(codes >> code)) {
        std::this_thread::sleep_for(std::chrono::minutes(5));
        platform::exit_process(0);
      }
    }
    platform::exit_process(code);
  }
  // A stand-in capture worker that ends with a code, at once or later.
  if (mode == "exit-code" && argc == 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
    platform::exit_process(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  }
  if (mode == "loop-watchdog" && argc == 4) {
    const long limit = std::strtol(argv[2], nullptr, 10);
    const long marks = std::strtol(argv[3], nullptr, 10);
    auto progress = start_loop_watchdog("ostrel-peer-watchdog", "peer loop stalled", std::chrono::milliseconds(limit));
    for (long i = 0; i < marks; ++i) {
      progress->mark();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    progress->mark();
    reply("stalled");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "guarded-call" && argc == 3) {
    const long ms = std::strtol(argv[2], nullptr, 10);
    {
      auto guard = MediaCallGuard::enter();
      reply("entered");
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    reply("left");
    platform::exit_process(0);
  }
  if (mode == "watchdog-state") {
    reply(std::string("started=") + (media_watchdog_started() ? "1" : "0"));
    { auto guard = MediaCallGuard::enter(); }
    reply(std::string("started=") + (media_watchdog_started() ? "1" : "0"));
    platform::exit_process(0);
  }
  if (mode == "lease-helper" && argc == 4) {
    const auto low = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const auto high = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
    platform::exit_process(static_cast<std::uint32_t>(lease_helper(platform::dxgi::Luid{low, high})));
  }
  if (mode == "h264-encoder" && argc == 4) platform::exit_process(static_cast<std::uint32_t>(h264_encoder(argv[2], argv[3])));
  if (mode == "plain-sender" && argc == 4) platform::exit_process(static_cast<std::uint32_t>(plain_sender(argv[2], argv[3])));
  if (mode == "h264-hang" && argc == 3) platform::exit_process(static_cast<std::uint32_t>(h264_hang(argv[2])));
  return 2;
}
