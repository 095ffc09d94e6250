#include "frame_relay/rate_control.hpp"

#include <gtest/gtest.h>

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

const MediaInstant kT0 = MediaInstant{} + 1000s;
const StreamProfile kProfile{1280, 800, 30, StreamCodec::kH264, 2'000'000, true};

// A sample of generation 1; the sample id grows with every call.
struct Feed {
  std::uint64_t next_id = 1;
  NetworkFeedback sample(MediaInstant at, std::optional<float> loss, std::optional<std::uint32_t> rtt = 50,
                         bool backpressure = false) {
    return NetworkFeedback{loss, rtt, at, 1, next_id++, backpressure};
  }
};

H264AdaptiveState state(std::uint32_t target = 1'000'000) {
  return H264AdaptiveState::new_with_output_bytes(target, 1, kT0, 0);
}

TEST(H264AdaptiveState, BackpressureHalvesAtOnceAndCutsAreSpaced) {
  H264AdaptiveState s = state();
  Feed feed;
  s.observe(feed.sample(kT0 + 1s, 0.0f, 50, true), kT0 + 1s);
  EXPECT_EQ(s.current_bps(), 500'000u);
  s.observe(feed.sample(kT0 + 1s + 500ms, 0.0f, 50, true), kT0 + 1s + 500ms);
  EXPECT_EQ(s.current_bps(), 500'000u);  // within 750 ms of the cut
  s.observe(feed.sample(kT0 + 1s + 750ms, 0.0f, 50, true), kT0 + 1s + 750ms);
  EXPECT_EQ(s.current_bps(), 250'000u);
  for (int i = 0; i < 10; ++i) {
    const MediaInstant at = kT0 + 3s + i * 1s;
    s.observe(feed.sample(at, 0.0f, 50, true), at);
  }
  EXPECT_EQ(s.current_bps(), 32'000u);  // never below the floor
}

TEST(H264AdaptiveState, LossCutsByItsSize) {
  struct Case {
    float loss;
    std::uint32_t want;
  } cases[] = {{0.10f, 800'000}, {0.25f, 500'000}, {0.05f, 1'000'000}, {0.08f, 800'000}, {0.2f, 500'000}};
  for (const Case& c : cases) {
    H264AdaptiveState s = state();
    Feed feed;
    s.observe(feed.sample(kT0 + 1s, c.loss), kT0 + 1s);
    EXPECT_EQ(s.current_bps(), c.want) << c.loss;
  }
}

TEST(H264AdaptiveState, AnInflatedRoundTripCutsOnTheSecondSampleInARow) {
  H264AdaptiveState s = state();
  Feed feed;
  s.observe(feed.sample(kT0 + 1s, 0.0f, 100), kT0 + 1s);
  EXPECT_EQ(s.rtt_baseline_ms(), 100u);
  s.observe(feed.sample(kT0 + 2s, 0.0f, 250), kT0 + 2s);
  EXPECT_EQ(s.current_bps(), 1'000'000u);
  s.observe(feed.sample(kT0 + 3s, 0.0f, 250), kT0 + 3s);
  EXPECT_EQ(s.current_bps(), 800'000u);

  H264AdaptiveState mild = state();
  Feed feed2;
  mild.observe(feed2.sample(kT0 + 1s, 0.0f, 100), kT0 + 1s);
  for (int i = 2; i < 6; ++i) mild.observe(feed2.sample(kT0 + i * 1s, 0.0f, 190), kT0 + i * 1s);
  EXPECT_EQ(mild.rtt_streak(), 0u);
  EXPECT_EQ(mild.current_bps(), 1'000'000u);
}

TEST(H264AdaptiveState, RampsAfterThreeGoodSamplesAndFiveQuietSeconds) {
  H264AdaptiveState s = state(2'000'000);
  Feed feed;
  s.observe(feed.sample(kT0 + 1s, 0.25f), kT0 + 1s);
  EXPECT_EQ(s.current_bps(), 1'000'000u);
  for (int i = 0; i < 3; ++i) s.observe(feed.sample(kT0 + 2s + i * 1s, 0.0f), kT0 + 2s + i * 1s);
  EXPECT_EQ(s.current_bps(), 1'000'000u);  // congestion less than 5 s ago
  s.observe(feed.sample(kT0 + 6s, 0.0f), kT0 + 6s);
  EXPECT_EQ(s.current_bps(), 1'500'000u);
  s.observe(feed.sample(kT0 + 6s + 500ms, 0.0f), kT0 + 6s + 500ms);
  EXPECT_EQ(s.current_bps(), 1'500'000u);  // 1 s between ramps
  s.observe(feed.sample(kT0 + 7s, 0.0f), kT0 + 7s);
  EXPECT_EQ(s.current_bps(), 2'000'000u);  // never past the target
}

TEST(H264AdaptiveState, TheFirstRampFromLowRatesAddsAtLeast32000) {
  H264AdaptiveState s = state(2'000'000);
  Feed feed;
  int second = 1;
  for (int i = 0; i < 5; ++i, ++second) s.observe(feed.sample(kT0 + second * 1s, 0.0f, 50, true), kT0 + second * 1s);
  for (int i = 0; i < 2; ++i, ++second) s.observe(feed.sample(kT0 + second * 1s, 0.1f), kT0 + second * 1s);
  ASSERT_EQ(s.current_bps(), 40'000u);  // 62,500 x 4/5 x 4/5
  for (int i = 0; i < 5; ++i, ++second) s.observe(feed.sample(kT0 + second * 1s, 0.0f), kT0 + second * 1s);
  EXPECT_EQ(s.current_bps(), 72'000u);
}

TEST(H264AdaptiveState, StaleOrOutOfOrderSamplesChangeNothing) {
  H264AdaptiveState s = state();
  Feed feed;
  s.observe(feed.sample(kT0, 0.5f), kT0 + 6s);  // older than 5 s
  EXPECT_EQ(s.current_bps(), 1'000'000u);
  EXPECT_EQ(s.last_sample_id(), 0u);
  s.observe(NetworkFeedback{0.0f, 50, kT0 + 7s, 1, 10, false}, kT0 + 7s);
  s.observe(NetworkFeedback{0.9f, 50, kT0 + 8s, 1, 9, false}, kT0 + 8s);
  EXPECT_EQ(s.current_bps(), 1'000'000u);
  EXPECT_EQ(s.good_streak(), 0u);
}

TEST(H264AdaptiveState, SilentTransportFeedbackCutsHalfThenFourFifths) {
  H264AdaptiveState s = state(2'000'000);
  auto context = [](MediaInstant last_report, MediaInstant now) {
    return TransportFeedbackContext{last_report, 1, now};
  };
  std::uint64_t bytes = 0;
  auto tick = [&](MediaInstant now, MediaInstant last_report) {
    bytes += 1000;  // the encoder keeps producing
    s.observe_feedback_silence(context(last_report, now), bytes, now);
  };
  tick(kT0 + 10s, kT0);
  EXPECT_EQ(s.current_bps(), 2'000'000u);
  EXPECT_EQ(s.feedback_silence_ms(), 10'000);
  tick(kT0 + 11s, kT0);
  EXPECT_EQ(s.current_bps(), 1'000'000u);
  tick(kT0 + 12s, kT0);
  EXPECT_EQ(s.current_bps(), 1'000'000u);  // 2 s between cuts
  tick(kT0 + 13s, kT0);
  EXPECT_EQ(s.current_bps(), 800'000u);
  tick(kT0 + 15s, kT0);
  EXPECT_EQ(s.current_bps(), 640'000u);
  EXPECT_EQ(s.silence_cut_total(), 3u);
  // Feedback returns, then falls silent again: the next episode starts with a half cut.
  tick(kT0 + 16s, kT0 + 16s);
  EXPECT_EQ(s.silence_cuts(), 0u);
  tick(kT0 + 27s, kT0 + 16s);
  EXPECT_EQ(s.current_bps(), 320'000u);
  // No growing output, no cut.
  s.observe_feedback_silence(context(kT0 + 16s, kT0 + 40s), bytes, kT0 + 40s);
  EXPECT_EQ(s.current_bps(), 320'000u);
  // A context of another generation or too old is ignored.
  s.observe_feedback_silence(TransportFeedbackContext{kT0, 2, kT0 + 50s}, bytes + 1, kT0 + 50s);
  EXPECT_EQ(s.feedback_silence_ms(), std::nullopt);
}

TEST(H264AdaptiveState, SpatialScaleFollowsBitsPerFrame) {
  // A state made at a lower rate stands for a ceiling of that rate under
  // the 2,000,000 bps profile.
  H264AdaptiveState at_53k = state(53'000);  // 2 fps, 397 permille of nominal bits per frame
  at_53k.update_spatial_scale(kProfile, kT0, true);
  EXPECT_EQ(at_53k.spatial_scale_permille(), 500u);
  H264AdaptiveState at_80k = state(80'000);  // 600 permille: no change from full size
  at_80k.update_spatial_scale(kProfile, kT0, true);
  EXPECT_EQ(at_80k.spatial_scale_permille(), 1000u);

  // Cut to the floor (half size), then ramp to 96,000 (720 permille): full
  // size again only after 5 s of healthy feedback.
  H264AdaptiveState s = state(2'000'000);
  Feed feed;
  for (int i = 1; i <= 6; ++i) s.observe(feed.sample(kT0 + i * 1s, 0.0f, 50, true), kT0 + i * 1s);
  s.update_spatial_scale(kProfile, kT0 + 6s, false);
  ASSERT_EQ(s.current_bps(), 32'000u);
  EXPECT_EQ(s.spatial_scale_permille(), 500u);
  for (int i = 7; i <= 11; ++i) s.observe(feed.sample(kT0 + i * 1s, 0.0f), kT0 + i * 1s);
  ASSERT_EQ(s.current_bps(), 64'000u);  // 480 permille keeps half size
  s.update_spatial_scale(kProfile, kT0 + 11s, true);
  EXPECT_EQ(s.spatial_scale_permille(), 500u);
  s.observe(feed.sample(kT0 + 12s, 0.0f), kT0 + 12s);
  ASSERT_EQ(s.current_bps(), 96'000u);
  s.update_spatial_scale(kProfile, kT0 + 12s, true);
  s.update_spatial_scale(kProfile, kT0 + 16s + 999ms, true);
  EXPECT_EQ(s.spatial_scale_permille(), 500u);
  s.update_spatial_scale(kProfile, kT0 + 17s, true);
  EXPECT_EQ(s.spatial_scale_permille(), 1000u);

  // Another profile starts over at full size.
  H264AdaptiveState again = state(53'000);
  again.update_spatial_scale(kProfile, kT0, true);
  StreamProfile other = kProfile;
  other.max_fps = 15;
  again.update_spatial_scale(other, kT0, true);
  EXPECT_EQ(again.spatial_profile(), other);
}

TEST(H264OutputBudgetGuard, TwoOverBudgetWindowsInARowLowerTheSetterByAQuarter) {
  H264OutputBudgetGuard guard;
  const std::uint32_t ceiling = 1'000'000;
  const std::uint32_t nominal = 2'000'000;
  std::uint64_t bytes = 0;
  std::vector<std::uint32_t> permilles;
  guard.observe(kProfile, 30, 1000, EncoderSize{1280, 720}, kT0, bytes, ceiling, nominal);
  EXPECT_EQ(guard.setter_bps(ceiling, nominal), 2'000'000u);
  for (int second = 1; second <= 25; ++second) {
    bytes += 300'000;  // 2.4 Mbit/s against a ceiling of 1 Mbit/s
    guard.observe(kProfile, 30, 1000, EncoderSize{1280, 720}, kT0 + second * 1s, bytes, ceiling, nominal);
    if (second % 5 == 0) permilles.push_back(guard.permille());
  }
  EXPECT_EQ(permilles, (std::vector<std::uint32_t>{1000, 750, 562, 421, 421}));
  EXPECT_EQ(guard.cuts(), 3u);
  EXPECT_EQ(guard.setter_bps(ceiling, nominal), 1'000'000u);  // never below the ceiling

  // A new profile starts over.
  StreamProfile other = kProfile;
  other.target_bitrate_bps = 3'000'000;
  guard.observe(other, 30, 1000, EncoderSize{1280, 720}, kT0 + 26s, bytes, ceiling, nominal);
  EXPECT_EQ(guard.permille(), 1000u);
  EXPECT_EQ(guard.cuts(), 0u);
}

TEST(H264OutputBudgetGuard, OutputWithinBudgetOrAtTheNominalRateIsNeverCut) {
  H264OutputBudgetGuard within;
  std::uint64_t bytes = 0;
  within.observe(kProfile, 30, 1000, std::nullopt, kT0, bytes, 1'000'000, 2'000'000);
  for (int second = 1; second <= 15; ++second) {
    bytes += 150'000;  // 1.2 Mbit/s: within 1.25 x the ceiling
    within.observe(kProfile, 30, 1000, std::nullopt, kT0 + second * 1s, bytes, 1'000'000, 2'000'000);
  }
  EXPECT_EQ(within.permille(), 1000u);

  H264OutputBudgetGuard nominal;
  bytes = 0;
  nominal.observe(kProfile, 30, 1000, std::nullopt, kT0, bytes, 2'000'000, 2'000'000);
  for (int second = 1; second <= 15; ++second) {
    bytes += 1'000'000;
    nominal.observe(kProfile, 30, 1000, std::nullopt, kT0 + second * 1s, bytes, 2'000'000, 2'000'000);
  }
  EXPECT_EQ(nominal.permille(), 1000u);

  // A change of encoder size restarts the window but keeps the permille.
  H264OutputBudgetGuard resized;
  bytes = 0;
  resized.observe(kProfile, 30, 1000, EncoderSize{1280, 720}, kT0, bytes, 1'000'000, 2'000'000);
  for (int second = 1; second <= 10; ++second) {
    bytes += 300'000;
    resized.observe(kProfile, 30, 1000, EncoderSize{1280, 720}, kT0 + second * 1s, bytes, 1'000'000, 2'000'000);
  }
  ASSERT_EQ(resized.permille(), 750u);
  resized.observe(kProfile, 30, 1000, EncoderSize{640, 360}, kT0 + 11s, bytes, 1'000'000, 2'000'000);
  EXPECT_EQ(resized.permille(), 750u);
  EXPECT_EQ(resized.over_budget_streak(), 0u);
}

}  // namespace
}  // namespace ostrel::service
