#include "frame_relay/frame_relay.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "capture/gpu_capture.hpp"
#include "capture/gpu_surface.hpp"
#include "ostrel/platform/d3d11.hpp"
#include "ostrel/platform/dxgi.hpp"
#include "ostrel/platform/system_info.hpp"
#include "scoped_environment.hpp"
#include "support/event_log.hpp"
#include "support/fake_frame_transport.hpp"
#include "support/gst_standins.hpp"
#include "support/h264_test_media.hpp"
#include "temp_dir.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;
namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
using ostrel::testing::ScopedEnvironment;
using testing::FakeFrameTransport;
using testing::FakeTransportState;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr dxgi::Luid kIntel{0x4242, 0};
constexpr std::uint64_t kIntelLuid = 0x4242;
constexpr const char* kBase = "https://control.example.test/api/v2";

std::size_t count_lines_starting(const std::filesystem::path& program_data, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : testing::event_log_messages(program_data)) n += l.rfind(prefix, 0) == 0;
  return n;
}

class RelayFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dxgi::set_adapters({}).ok()); }

  std::unique_ptr<FrameRelay> make(std::string_view base = kBase, std::string_view device = "dev-1") {
    auto relay = FrameRelay::create(base, device, std::make_unique<FakeFrameTransport>(state_),
                                    FrameRelayOptions{clock_.clocks().monotonic, clock_.clocks().wall, {}});
    EXPECT_TRUE(relay.ok()) << (relay.ok() ? "" : relay.error().message());
    return relay.ok() ? std::move(relay).value() : nullptr;
  }

  SharedFrame frame(std::uint64_t sequence, std::uint32_t seed, std::uint32_t w = 640, std::uint32_t h = 360) {
    auto f = SharedFrame::from_bgra(sequence, w, h, testing::test_picture(w, h, seed));
    EXPECT_TRUE(f.ok());
    return std::move(f).value();
  }
  // Past the frame interval of any rate.
  void next_frame_time() { clock_.advance(1s); }
  std::vector<EncodedH264Frame> sent() {
    std::lock_guard lock(state_->mu);
    return state_->sent;
  }
  template <typename F>
  void with_state(F&& f) {
    std::lock_guard lock(state_->mu);
    f(*state_);
  }
  AgentStreamProfile answer(StreamProfile profile, std::uint64_t keyframe_id = 0) {
    return AgentStreamProfile{profile, keyframe_id};
  }

  ostrel::testing::ScopedHostRoot root_;
  ScopedEnvironment env_{Env{{"OSTREL_H264_ENCODER", std::nullopt},
                             {"OSTREL_H264_TRANSFER", std::nullopt},
                             {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_FAIL_INIT", std::nullopt},
                             {"OSTREL_H264_DIAGNOSTIC_HANG_AFTER_FRAMES", std::nullopt}}};
  std::shared_ptr<FakeTransportState> state_ = std::make_shared<FakeTransportState>();
  core::FakeClock clock_;
};

// --- Construction, profile and status ---

TEST_F(RelayFixture, BuildsTheEndpointUrlsAndStartsWithTheH264Profile) {
  auto relay = make("https://control.example.test/api/v2///", "Dev_1-a");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->stream_profile_url(), "https://control.example.test/api/v2/agents/Dev_1-a/stream-profile");
  EXPECT_EQ(relay->h264_url(), "https://control.example.test/api/v2/agents/Dev_1-a/frames/h264");
  EXPECT_EQ(relay->invalidate_url(), "https://control.example.test/api/v2/agents/Dev_1-a/frames/invalidate");
  EXPECT_EQ(relay->current_profile(), (StreamProfile{1280, 800, 30, StreamCodec::kH264, 2'000'000, true}));
  EXPECT_TRUE(relay->keyframe_wanted());
  EXPECT_FALSE(relay->hardware_quarantined());
  EXPECT_EQ(relay->preferred_adapter_luid(), std::nullopt);
  EXPECT_TRUE(relay->invalidate_cached_frame());
  EXPECT_TRUE(relay->keyframe_wanted());
  EXPECT_EQ(relay->encoder_acceleration(), std::nullopt);
  ASSERT_TRUE(relay->invalidate_remote_frame_cache().ok());
  with_state([&](FakeTransportState& s) { EXPECT_EQ(s.invalidated, std::vector<std::string>{relay->invalidate_url()}); });
}

TEST_F(RelayFixture, RefusesBasesAndDeviceIdsThatCouldBendTheUrls) {
  const std::string https = "frame endpoint must be an https URL";
  struct Case {
    std::string base;
    std::string device;
    std::string error;
  } cases[] = {
      {"http://control.example.test", "dev", https},
      {"https://", "dev", https},
      {"https:/", "dev", https},
      {"https:///api", "dev", https},
      {"https://con trol.example.test", "dev", https},
      {"https://control\u2003.example.test", "dev", https},
      {"HTTPS://control.example.test", "dev", https},
      {"https://user@control.example.test", "dev", https},
      {"https://control.example.test/a?b", "dev", https},
      {"https://control.example.test/#x", "dev", https},
      {"https://control.example.test\\x", "dev", https},
      {"https://control.example.test", "", "frame device id must not be empty"},
      {"https://control.example.test", "   ", "frame device id must not be empty"},
      {"https://control.example.test", " dev", "frame device id contains unsupported characters"},
      {"https://control.example.test", "dev.1", "frame device id contains unsupported characters"},
      {"https://control.example.test", "dev/../x", "frame device id contains unsupported characters"},
      {"ftp://x", "", https},  // the base is checked first
  };
  for (const Case& c : cases) {
    auto relay = FrameRelay::create(c.base, c.device, std::make_unique<FakeFrameTransport>(state_));
    ASSERT_FALSE(relay.ok()) << c.base << " / " << c.device;
    EXPECT_EQ(relay.error().message(), c.error) << c.base << " / " << c.device;
  }
  EXPECT_TRUE(FrameRelay::create("https://h/path with space", "d", std::make_unique<FakeFrameTransport>(state_)).ok());
}

TEST_F(RelayFixture, RefreshAppliesH264ProfilesAndCountsKeyframeIdsOfAnyCodec) {
  auto relay = make();
  auto [wake, woken] = make_wake_channel(8);
  relay->set_media_wakeup(wake);
  with_state([](FakeTransportState& s) { EXPECT_TRUE(s.wakeup); });
  const StreamProfile hd{1920, 1080, 60, StreamCodec::kH264, 4'000'000, false};
  with_state([&](FakeTransportState& s) {
    s.profiles.push_back(answer(hd, 0));
    s.profiles.push_back(answer(StreamProfile{640, 360, 10, StreamCodec::kJpeg, 100'000, false}, 0));
    s.profiles.push_back(answer(StreamProfile{640, 360, 10, StreamCodec::kJpeg, 100'000, false}, 2));
    s.profiles.push_back(answer(StreamProfile{640, 360, 10, StreamCodec::kVp9, 100'000, false}, 3));
    s.profiles.push_back(fail(std::string("HTTP status 503")));
  });
  auto applied = relay->refresh_stream_profile();
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(*applied, hd);
  EXPECT_EQ(relay->current_profile(), hd);
  EXPECT_EQ(count_lines_starting(root_.program_data(),
                                 "screen stream profile changed: codec=H264 max=1920x1080 fps=60 bitrate=4000000 "
                                 "adaptive=false"),
            1u);

  // The keyframe the new profile asked for is sent; another codec's answer
  // is ignored but for a new keyframe request id.
  const auto publish = [&](std::uint64_t sequence) {
    next_frame_time();
    ASSERT_TRUE(relay->publish_shared(frame(sequence, static_cast<std::uint32_t>(sequence))).ok());
    ASSERT_FALSE(relay->keyframe_wanted());
  };
  ASSERT_NO_FATAL_FAILURE(publish(1));
  auto jpeg = relay->refresh_stream_profile();
  ASSERT_TRUE(jpeg.ok());
  EXPECT_EQ(*jpeg, hd);  // ignored
  EXPECT_FALSE(relay->keyframe_wanted()) << "the same keyframe request id";
  auto jpeg_request = relay->refresh_stream_profile();
  ASSERT_TRUE(jpeg_request.ok());
  EXPECT_EQ(*jpeg_request, hd);
  EXPECT_TRUE(relay->keyframe_wanted()) << "a new id in a jpeg answer";
  ASSERT_NO_FATAL_FAILURE(publish(2));
  auto vp9 = relay->refresh_stream_profile();
  ASSERT_TRUE(vp9.ok());
  EXPECT_EQ(*vp9, hd);
  EXPECT_TRUE(relay->keyframe_wanted()) << "a new id in a vp9 answer";
  auto failed = relay->refresh_stream_profile();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "frame HTTP transport failed: HTTP status 503");
  EXPECT_EQ(relay->current_profile(), hd);
  with_state([&](FakeTransportState& s) {
    EXPECT_EQ(s.fetched.size(), 5u);
    EXPECT_EQ(s.fetched[0], relay->stream_profile_url());
  });
  EXPECT_GE(woken.queued(), 1u);
}

TEST_F(RelayFixture, RefreshWakesOnlyForAReason) {
  auto relay = make();
  auto [wake, woken] = make_wake_channel(8);
  relay->set_media_wakeup(wake);
  const StreamProfile profile = kInitialStreamProfile;
  auto poll = [&](std::uint64_t keyframe_id) {
    with_state([&](FakeTransportState& s) { s.profiles.push_back(answer(profile, keyframe_id)); });
    ASSERT_TRUE(relay->refresh_stream_profile().ok());
  };
  // Nothing sent yet: the stream is stale and every poll wakes.
  poll(0);
  EXPECT_EQ(woken.queued(), 1u);
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1)).ok());
  ASSERT_EQ(sent().size(), 1u);
  while (woken.try_take()) {
  }
  poll(0);
  EXPECT_EQ(woken.queued(), 0u);  // unchanged, sent just now, no request
  poll(5);
  EXPECT_EQ(woken.queued(), 1u);  // a new keyframe request id
  EXPECT_TRUE(relay->keyframe_wanted());
  while (woken.try_take()) {
  }
  with_state([](FakeTransportState& s) { s.keyframe_requests = 1; });
  poll(5);
  EXPECT_EQ(woken.queued(), 1u);  // the viewer asked
  while (woken.try_take()) {
  }
  clock_.advance(5s);
  poll(5);
  EXPECT_EQ(woken.queued(), 1u);  // 5 s without a sent frame
}

TEST_F(RelayFixture, PacingFollowsTheAdaptiveFrameRate) {
  auto relay = make();
  EXPECT_EQ(relay->next_frame_delay(), 0ns);
  relay->set_cadence_anchor(clock_.monotonic_now());
  clock_.advance(10ms);
  const auto delay = relay->next_frame_delay();
  EXPECT_GT(delay, 23ms);
  EXPECT_LT(delay, 24ms);
  EXPECT_EQ(relay->capture_max_fps(), 30u);
  with_state([](FakeTransportState& s) {
    s.profiles.push_back(AgentStreamProfile{StreamProfile{1280, 720, 24, StreamCodec::kH264, 2'000'000, false}, 0});
  });
  ASSERT_TRUE(relay->refresh_stream_profile().ok());
  EXPECT_EQ(relay->capture_max_fps(), 24u);
}

// A worker that sends at the profile's rate, each frame a little after the
// relay became due, keeps every frame: the cadence stays on its grid instead
// of moving the lateness on to the next frame.
TEST_F(RelayFixture, TheCadenceKeepsItsGridWhileFramesComeWithinAnInterval) {
  auto relay = make();
  next_frame_time();
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / 30));
  const auto start = clock_.monotonic_now();
  std::uint64_t sequence = 0;
  // Frame i arrives `late` after the i-th due moment: 30 frames a second.
  const std::chrono::nanoseconds lateness[] = {0ms, 3ms, 6ms, 0ms, 3ms, 6ms, 1ms, 3ms, 6ms, 0ms};
  for (std::size_t i = 0; i < std::size(lateness); ++i) {
    clock_.advance(start + static_cast<long>(i) * interval + lateness[i] - clock_.monotonic_now());
    ++sequence;
    ASSERT_TRUE(relay->publish_shared(frame(sequence, static_cast<std::uint32_t>(sequence))).ok());
  }
  EXPECT_EQ(sent().size(), std::size(lateness));
  // Nor faster than the rate: a frame before its due moment is dropped.
  clock_.advance(start + 10 * interval - 1ms - clock_.monotonic_now());
  ASSERT_TRUE(relay->publish_shared(frame(++sequence, 99)).ok());
  EXPECT_EQ(sent().size(), std::size(lateness));
  // More than an interval late, the cadence starts again from now.
  clock_.advance(5 * interval);
  ASSERT_TRUE(relay->publish_shared(frame(++sequence, 100)).ok());
  EXPECT_EQ(sent().size(), std::size(lateness) + 1);
  EXPECT_EQ(relay->next_frame_delay(), interval);
}

TEST_F(RelayFixture, GpuFramesAreWantedOnlyWhenEveryConditionHolds) {
  ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0}}).ok());
  auto relay = make();
  EXPECT_EQ(relay->preferred_adapter_luid(), kIntelLuid);
  EXPECT_TRUE(relay->wants_gpu_frames());
  struct Case {
    const char* name;
    std::optional<std::string> transfer, preference;
    bool want;
  } cases[] = {
      {"transfer cpu", "cpu", std::nullopt, false},
      {"transfer CPU", "CPU", std::nullopt, true},
      {"transfer with a space", " cpu", std::nullopt, true},
      {"preference cpu", std::nullopt, "cpu", false},
      {"preference hardware-required", std::nullopt, "hardware-required", true},
      {"unreadable preference", std::nullopt, "gpu", false},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env(Env{{"OSTREL_H264_TRANSFER", c.transfer}, {"OSTREL_H264_ENCODER", c.preference}});
    EXPECT_EQ(relay->wants_gpu_frames(), c.want) << c.name;
  }
  relay->quarantine_h264_hardware();
  EXPECT_FALSE(relay->wants_gpu_frames());
  EXPECT_TRUE(relay->keyframe_wanted());
  auto no_adapter = FrameRelay::create(kBase, "dev", std::make_unique<FakeFrameTransport>(state_));
  ASSERT_TRUE(dxgi::set_adapters({}).ok());
  auto without = make();
  EXPECT_FALSE(without->wants_gpu_frames());
}

// --- Publishing CPU frames ---

TEST_F(RelayFixture, TheFirstUnitIsAnIdrAndUnitsDecodeBackToTheInput) {
  auto relay = make();
  std::vector<SharedFrame> frames;
  for (std::uint64_t i = 0; i < 12; ++i) {
    next_frame_time();
    frames.push_back(frame(100 + i, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(relay->publish_shared(frames.back()).ok());
  }
  const auto units = sent();
  ASSERT_EQ(units.size(), frames.size());
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_FALSE(relay->keyframe_wanted());
  EXPECT_EQ(units[0].sequence, 100u);
  EXPECT_EQ(units[11].sequence, 111u);
  EXPECT_EQ(units[0].width, 640u);
  EXPECT_EQ(units[0].height, 360u);
  EXPECT_EQ(units[0].timestamp_us, clock_.wall_ms() * 1000 - 11'000'000);
  EXPECT_EQ(relay->input_sequence(), 111u);
  EXPECT_EQ(relay->encoder_acceleration(), "cpu");
  std::uint64_t bytes = 0;
  std::vector<std::vector<std::uint8_t>> annex_b;
  for (const auto& u : units) {
    bytes += u.annex_b.size();
    annex_b.push_back(u.annex_b);
  }
  EXPECT_EQ(relay->h264_output_bytes(), bytes);

  auto decoded = testing::decode_h264(annex_b);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ((*decoded)[i].width, 640u);
    EXPECT_GT(testing::luma_psnr((*decoded)[i].bgra, frames[i]->bgra()), 30.0) << "frame " << i;
  }
}

TEST_F(RelayFixture, AnUnchangedFrameIsNotEncodedAgainUnlessAKeyframeIsWanted) {
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(10, 1)).ok());
  clock_.advance(100ms);  // within the second of AnUnchangedDesktopIsSentAgainOnceASecond
  ASSERT_TRUE(relay->publish_shared(frame(20, 1)).ok());  // same pixels
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(relay->output_sequence(), 20u);
  EXPECT_EQ(relay->input_sequence(), 20u);

  with_state([](FakeTransportState& s) { s.keyframe_requests = 1; });
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(30, 1)).ok());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_TRUE(sent()[1].keyframe);
  EXPECT_EQ(sent()[1].sequence, 30u);
}

// A desktop that does not change is still sent once a second, so that the
// browser never takes the stream for frozen; the repeat forces no IDR.
TEST_F(RelayFixture, AnUnchangedDesktopIsSentAgainOnceASecond) {
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(10, 1)).ok());
  clock_.advance(900ms);
  ASSERT_TRUE(relay->publish_shared(frame(11, 1)).ok());  // same pixels, within the second
  ASSERT_TRUE(relay->service_media_feedback().ok());
  EXPECT_EQ(sent().size(), 1u);
  clock_.advance(100ms);
  ASSERT_TRUE(relay->publish_shared(frame(12, 1)).ok());  // a second since the last unit
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_FALSE(sent()[1].keyframe);
  EXPECT_EQ(sent()[1].sequence, 12u);
  // A capture that delivers nothing while nothing changes: the cached frame.
  clock_.advance(500ms);
  ASSERT_TRUE(relay->service_media_feedback().ok());
  EXPECT_EQ(sent().size(), 2u);
  clock_.advance(500ms);
  ASSERT_TRUE(relay->service_media_feedback().ok());
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_EQ(sent()[2].sequence, 13u);
  EXPECT_EQ(relay->input_sequence(), 12u);
}

TEST_F(RelayFixture, ReplayResendsTheCachedFrameAsAnIdrWithTheNextSequence) {
  auto relay = make();
  ASSERT_TRUE(relay->replay_cached().ok());  // nothing cached: nothing sent
  EXPECT_TRUE(sent().empty());
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(10, 1)).ok());
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(11, 2)).ok());
  next_frame_time();
  ASSERT_TRUE(relay->replay_cached().ok());
  ASSERT_EQ(sent().size(), 3u);
  EXPECT_TRUE(sent()[2].keyframe);
  EXPECT_EQ(sent()[2].sequence, 12u);
  EXPECT_EQ(relay->input_sequence(), 11u);  // replays leave the input sequence

  with_state([](FakeTransportState& s) { s.keyframe_requests = 1; });
  next_frame_time();
  ASSERT_TRUE(relay->service_media_feedback().ok());
  ASSERT_EQ(sent().size(), 4u);
  EXPECT_TRUE(sent()[3].keyframe);
  EXPECT_EQ(sent()[3].sequence, 13u);
  clock_.advance(100ms);
  ASSERT_TRUE(relay->service_media_feedback().ok());  // no keyframe wanted: nothing
  EXPECT_EQ(sent().size(), 4u);
}

TEST_F(RelayFixture, InputSequencesMustIncreaseAndFailuresCanBeRetried) {
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(5, 1)).ok());
  auto same = relay->publish_shared(frame(5, 2));
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(), "frame sequence 5 is not greater than last accepted sequence 5");
  auto older = relay->publish_shared(frame(4, 2));
  ASSERT_FALSE(older.ok());
  EXPECT_EQ(older.error().message(), "frame sequence 4 is not greater than last accepted sequence 5");

  with_state([](FakeTransportState& s) { s.send_error = std::string(kVerifiedPeerRequiredText); });
  next_frame_time();
  auto refused = relay->publish_shared(frame(6, 3));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "frame HTTP transport failed: verified WebRTC peer is required for screen media");
  EXPECT_TRUE(relay->keyframe_wanted());
  EXPECT_EQ(relay->input_sequence(), 5u);
  with_state([](FakeTransportState& s) { s.send_error.reset(); });
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(6, 3)).ok());
  EXPECT_TRUE(sent().back().keyframe);
}

TEST_F(RelayFixture, GatesDropFramesWithoutAnError) {
  auto relay = make();
  with_state([](FakeTransportState& s) { s.ready = false; });
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1)).ok());
  with_state([](FakeTransportState& s) {
    s.ready = true;
    s.accept = false;
  });
  ASSERT_TRUE(relay->publish_shared(frame(2, 2)).ok());
  EXPECT_TRUE(sent().empty());
  with_state([](FakeTransportState& s) { s.accept = true; });
  ASSERT_TRUE(relay->publish_shared(frame(3, 3)).ok());
  ASSERT_EQ(sent().size(), 1u);
  clock_.advance(10ms);  // within the 33 ms interval
  ASSERT_TRUE(relay->publish_shared(frame(4, 4)).ok());
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(relay->output_sequence(), 3u);
  EXPECT_EQ(relay->input_sequence(), 4u);
}

TEST_F(RelayFixture, ASizeOrRateChangeBuildsANewEncoder) {
  ScopedEnvironment diagnostics(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}});
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1)).ok());
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(2, 2)).ok());
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(3, 3, 320, 180)).ok());
  with_state([](FakeTransportState& s) {
    s.profiles.push_back(AgentStreamProfile{StreamProfile{1280, 800, 15, StreamCodec::kH264, 2'000'000, true}, 0});
  });
  ASSERT_TRUE(relay->refresh_stream_profile().ok());
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(4, 4, 320, 180)).ok());
  const auto units = sent();
  ASSERT_EQ(units.size(), 4u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_TRUE(units[2].keyframe);
  EXPECT_EQ(units[2].width, 320u);
  EXPECT_TRUE(units[3].keyframe);
  EXPECT_EQ(count_lines_starting(root_.program_data(), "WebRTC H.264 encoder configured: 640x360 fps=30 "), 1u);
  EXPECT_EQ(count_lines_starting(root_.program_data(), "WebRTC H.264 encoder configured: 320x180 fps=30 "), 1u);
  EXPECT_EQ(count_lines_starting(root_.program_data(), "WebRTC H.264 encoder configured: 320x180 fps=15 "), 1u);
  EXPECT_GE(count_lines_starting(root_.program_data(), "H.264 encoder evidence: backend=cpu input=cpu-bgra "), 1u);
}

TEST_F(RelayFixture, QuarantinedHardwareWithHardwareRequiredCannotEncode) {
  ScopedEnvironment required(Env{{"OSTREL_H264_ENCODER", "hardware-required"}});
  auto relay = make();
  relay->quarantine_h264_hardware();
  auto encoder = relay->new_h264_encoder(640, 360, 30, 1'000'000);
  ASSERT_FALSE(encoder.ok());
  EXPECT_EQ(encoder.error(), "required hardware encoder is quarantined after failure");
  next_frame_time();
  auto published = relay->publish_shared(frame(1, 1));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().message(), "JPEG frame encoding failed: required hardware encoder is quarantined after failure");
  EXPECT_FALSE(relay->has_encoder());
  EXPECT_TRUE(relay->keyframe_wanted());
}

TEST_F(RelayFixture, InvalidationDropsTheCachesAndTheEncoderButKeepsSequences) {
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(7, 1)).ok());
  ASSERT_TRUE(relay->has_encoder());
  ASSERT_TRUE(relay->has_cached_frame());
  EXPECT_TRUE(relay->invalidate_cached_frame());
  EXPECT_FALSE(relay->has_encoder());
  EXPECT_FALSE(relay->has_cached_frame());
  EXPECT_TRUE(relay->keyframe_wanted());
  EXPECT_EQ(relay->input_sequence(), 7u);
  EXPECT_EQ(relay->output_sequence(), 7u);
  EXPECT_EQ(relay->next_frame_delay(), 0ns);
  ASSERT_TRUE(relay->publish_shared(frame(8, 1)).ok());  // same pixels, but the records went
  EXPECT_EQ(sent().size(), 2u);
  EXPECT_TRUE(sent()[1].keyframe);
}

// --- Rate control through the relay ---

TEST_F(RelayFixture, NetworkControlFollowsFeedbackAndDropsTheStateWithoutMedia) {
  ScopedEnvironment diagnostics(Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}});
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1)).ok());
  auto feed = [&](std::uint64_t sample_id) {
    const auto now = clock_.monotonic_now();
    with_state([&](FakeTransportState& s) {
      s.feedback = NetworkFeedback{0.25f, 40, now, 3, sample_id, false};
      s.context = TransportFeedbackContext{now, 3, now};
    });
  };
  // A new peer generation starts a new state; its first cut comes 750 ms on.
  feed(1);
  ASSERT_TRUE(relay->service_network_control().ok());
  EXPECT_EQ(relay->adaptive_state()->current_bps(), 2'000'000u);
  clock_.advance(1s);
  feed(2);
  ASSERT_TRUE(relay->service_network_control().ok());
  auto state = relay->adaptive_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->peer_generation(), 3u);
  EXPECT_EQ(state->current_bps(), 1'000'000u);
  EXPECT_EQ(relay->capture_max_fps(), 15u);
  const auto budget = relay->h264_encoder_budget(relay->current_profile(), 1'000'000);
  EXPECT_EQ(budget.nominal_bps, 2'000'000u);
  EXPECT_EQ(count_lines_starting(root_.program_data(),
                                 "H264_ABR ceiling_bps=2000000 target_bps=1000000 setter_bps=2000000 readback_bps=2000000 "
                                 "backend=cpu feedback_sample_id=2 peer_generation=3 feedback_age_ms=0 loss_ppm=250000 "
                                 "rtt_ms=40 backpressured=0 "),
            1u);
  with_state([](FakeTransportState& s) { s.ready = false; });
  ASSERT_TRUE(relay->service_network_control().ok());
  EXPECT_FALSE(relay->adaptive_state());
}

TEST_F(RelayFixture, ASpatialScaleHalvesTheOutputSize) {
  auto relay = make();
  // Backpressure cuts, 1 s apart, to the floor.
  for (std::uint64_t i = 1; i <= 7; ++i) {
    next_frame_time();
    const auto now = clock_.monotonic_now();
    with_state([&](FakeTransportState& s) { s.feedback = NetworkFeedback{0.0f, 40, now, 3, i, true}; });
    ASSERT_TRUE(relay->service_network_control().ok());
  }
  ASSERT_EQ(relay->adaptive_state()->current_bps(), 32'000u);
  EXPECT_EQ(relay->h264_spatial_scale_permille(relay->current_profile()), 500u);
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1, 1280, 720)).ok());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0].width, 640u);
  EXPECT_EQ(sent()[0].height, 360u);
}

// --- GPU frames on the hardware stand-in ---

class GpuRelayFixture : public RelayFixture {
 protected:
  void SetUp() override {
    testing::register_gst_standins();
    testing::reset_qsv_standins();
    ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0}}).ok());
    auto device = create_import_device(kIntel);
    ASSERT_TRUE(device.ok()) << device.error();
    import_device_ = *device;
    auto factory = dxgi::Factory::create();
    auto adapter = factory->enum_adapters1(0);
    auto worker = d3d11::create_device(&*adapter, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport);
    ASSERT_TRUE(worker.ok());
    worker_device_ = *worker;
  }
  void TearDown() override { testing::reset_qsv_standins(); }

  // A texture of the capture worker, leased and imported as the helper does.
  std::shared_ptr<const ImportedGpuSurface> surface(std::uint32_t seed, dxgi::Luid luid = kIntel) {
    constexpr std::uint32_t w = 640, h = 360;
    auto pixels = testing::test_picture(w, h, seed);
    d3d11::Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = d3d11::kFormatB8G8R8A8Unorm;
    desc.misc_flags = kGpuCaptureMiscFlags;
    auto texture = worker_device_.create_texture2d(desc, pixels.data(), 4 * w);
    EXPECT_TRUE(texture.ok());
    auto mutex = texture->keyed_mutex();
    EXPECT_EQ(mutex->acquire_sync(0, 0), platform::hresult::kOk);
    EXPECT_EQ(mutex->release_sync(1), platform::hresult::kOk);
    auto handle = texture->create_shared_handle(d3d11::kSharedResourceRead | d3d11::kSharedResourceWrite);
    EXPECT_TRUE(handle.ok());
    auto lease = GpuSurfaceLeaseDescriptor::received(seed, *handle, luid, 1, 2, platform::current_process_id(), 0);
    auto imported = ImportedGpuSurface::import(import_device_, lease, w, h);
    EXPECT_TRUE(imported.ok()) << imported.error().message();
    return imported.ok() ? *imported : nullptr;
  }

  d3d11::Device import_device_;
  d3d11::Device worker_device_;
};

TEST_F(GpuRelayFixture, AutoEncodesTextureAndCpuFramesInHardware) {
  auto relay = make();
  ASSERT_TRUE(relay->wants_gpu_frames());
  next_frame_time();
  auto first = surface(1);
  ASSERT_TRUE(relay->publish_gpu(first, 1, 5'000'000).ok());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].keyframe);
  EXPECT_EQ(sent()[0].timestamp_us, 5'000'000u);
  EXPECT_EQ(testing::qsv_stats("qsvh264enc").d3d11_frames, 1u);
  EXPECT_EQ(relay->encoder_acceleration(), "gpu");
  EXPECT_TRUE(relay->has_cached_gpu_frame());
  // The cached frame keeps the surface (and the worker's lease).
  EXPECT_GE(first.use_count(), 2);
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(2, 2)).ok());
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_FALSE(relay->has_cached_gpu_frame());
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(testing::qsv_stats("qsvh264enc").frames, 2u);  // CPU pixels on the same hardware encoder
  auto decoded = testing::decode_h264({sent()[0].annex_b, sent()[1].annex_b});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size(), 2u);
}

TEST_F(GpuRelayFixture, AHardwareFailureSwitchesOnceToOpenH264) {
  ScopedEnvironment env(
      Env{{"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"}, {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", "1"}});
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(1, 1)).ok());
  EXPECT_EQ(relay->encoder_acceleration(), "gpu");
  next_frame_time();
  ASSERT_TRUE(relay->publish_shared(frame(2, 2)).ok());  // hardware fails, OpenH264 encodes the frame
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_TRUE(sent()[1].keyframe);
  EXPECT_EQ(relay->encoder_acceleration(), "cpu");
  EXPECT_TRUE(relay->hardware_quarantined());
  EXPECT_FALSE(relay->wants_gpu_frames());
  EXPECT_EQ(count_lines_starting(root_.program_data(),
                                 "H.264 hardware encoder failed; using CPU fallback (diagnostic hardware fault)"),
            1u);
  EXPECT_GE(count_lines_starting(root_.program_data(), "H.264 encoder evidence: backend=hardware input=cpu-bgra adapter_luid=16962 "), 1u);
}

TEST_F(GpuRelayFixture, HardwareRequiredFailsInsteadOfSwitching) {
  ScopedEnvironment env(Env{{"OSTREL_H264_ENCODER", "hardware-required"},
                            {"OSTREL_WEBRTC_MEDIA_DIAGNOSTICS", "1"},
                            {"OSTREL_H264_DIAGNOSTIC_FAIL_AFTER_FRAMES", "1"}});
  auto relay = make();
  next_frame_time();
  ASSERT_TRUE(relay->publish_gpu(surface(1), 1, 1).ok());
  next_frame_time();
  auto failed = relay->publish_gpu(surface(2), 2, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "JPEG frame encoding failed: required H.264 hardware encoder failed: diagnostic hardware fault");
  EXPECT_TRUE(relay->hardware_quarantined());
  next_frame_time();
  auto cpu = relay->publish_shared(frame(3, 3));
  ASSERT_FALSE(cpu.ok());  // the encoder in the slot stays on hardware and keeps failing
  EXPECT_EQ(cpu.error().message(),
            "JPEG frame encoding failed: required H.264 hardware encoder failed: diagnostic hardware fault");
  next_frame_time();
  auto again = relay->publish_shared(frame(4, 4));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "JPEG frame encoding failed: required hardware encoder is quarantined after failure");
}

TEST_F(GpuRelayFixture, ASurfaceOnAnotherAdapterTurnsGpuFramesOff) {
  ASSERT_TRUE(dxgi::set_adapters({{"Intel GPU", 0x8086, 0x3e92, kIntel, 0},
                                  {"Intel GPU 2", 0x8086, 0x3e92, {0x5151, 0}, 0}})
                  .ok());
  auto relay = make();
  auto device = create_import_device({0x5151, 0});
  ASSERT_TRUE(device.ok());
  import_device_ = *device;
  auto factory = dxgi::Factory::create();
  auto adapter = factory->enum_adapters1(1);
  auto worker = d3d11::create_device(&*adapter, d3d11::kDriverTypeUnknown, d3d11::kCreateDeviceBgraSupport);
  worker_device_ = *worker;
  next_frame_time();
  auto mismatch = relay->publish_gpu(surface(1, {0x5151, 0}), 1, 1);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(),
            "JPEG frame encoding failed: capture/encoder adapter LUID mismatch; CPU transfer required");
  EXPECT_TRUE(relay->gpu_transfer_disabled());
  EXPECT_FALSE(relay->wants_gpu_frames());
  auto next = relay->publish_gpu(surface(2, {0x5151, 0}), 2, 2);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message(), "JPEG frame encoding failed: GPU source requires active hardware H.264");
}

}  // namespace
}  // namespace ostrel::service
