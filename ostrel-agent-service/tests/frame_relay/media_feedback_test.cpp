#include "frame_relay/media_feedback.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

const MediaInstant kT0 = MediaInstant{} + 1000s;

ReceiverReportBlock block(std::uint32_t seq, std::int32_t lost, std::uint32_t lsr = 1, std::uint32_t dlsr = 1,
                          std::uint32_t ssrc = 77) {
  return ReceiverReportBlock{true, ssrc, seq, lost, lsr, dlsr};
}

TEST(MediaFeedback, Freshness) {
  NetworkFeedback f{0.1f, 20, kT0, 3, 1, false};
  EXPECT_TRUE(f.is_fresh_for(3, kT0 + 5s));
  EXPECT_FALSE(f.is_fresh_for(3, kT0 + 5s + 1ns));
  EXPECT_FALSE(f.is_fresh_for(4, kT0));
  EXPECT_TRUE(f.is_fresh_for(3, kT0 - 1s));  // a sample from ahead counts as new

  TransportFeedbackContext c{kT0, 3, kT0};
  EXPECT_TRUE(c.is_fresh_for(3, kT0 + 2500ms));
  EXPECT_FALSE(c.is_fresh_for(3, kT0 + 2500ms + 1ns));
  TransportFeedbackContext zero{std::nullopt, 0, kT0};
  EXPECT_FALSE(zero.is_fresh_for(0, kT0));
}

TEST(MediaFeedback, RoundTripAndBackpressure) {
  const ReceiverReportBlock b = block(1, 0);
  EXPECT_EQ(receiver_report_rtt_ms(77, b, true, 1), 1u);
  EXPECT_EQ(receiver_report_rtt_ms(77, b, true, 65'536), 1000u);
  EXPECT_EQ(receiver_report_rtt_ms(77, b, true, 98), 1u);  // rounds to 1
  EXPECT_EQ(receiver_report_rtt_ms(77, b, true, 0), std::nullopt);
  EXPECT_EQ(receiver_report_rtt_ms(77, block(1, 0, 0), true, 100), std::nullopt);
  EXPECT_EQ(receiver_report_rtt_ms(78, b, true, 100), std::nullopt);
  EXPECT_EQ(receiver_report_rtt_ms(77, b, false, 100), std::nullopt);

  EXPECT_FALSE(appsrc_backpressure_is_sustained(std::nullopt, kT0));
  EXPECT_FALSE(appsrc_backpressure_is_sustained(kT0, kT0 + 199'999'999ns));
  EXPECT_TRUE(appsrc_backpressure_is_sustained(kT0, kT0 + 200'000'000ns));
  EXPECT_TRUE(appsrc_backpressure_is_sustained(kT0, kT0 + 1s));
}

TEST(MediaFeedback, EffectiveLoss) {
  EXPECT_EQ(effective_receiver_loss_fraction(0.0f, 0.3f, true), std::nullopt);
  EXPECT_EQ(effective_receiver_loss_fraction(0.05f, 0.3f, true), 0.05f);
  EXPECT_EQ(effective_receiver_loss_fraction(std::nullopt, 0.3f, false), 0.3f);
  EXPECT_EQ(effective_receiver_loss_fraction(0.1f, std::nullopt, false), 0.1f);
  EXPECT_EQ(effective_receiver_loss_fraction(0.1f, 0.3f, false), 0.3f);
  EXPECT_EQ(effective_receiver_loss_fraction(0.1f, std::nanf(""), false), 0.1f);
}

TEST(ReceiverReportCache, WindowedLossAndResets) {
  ReceiverReportCache cache;
  auto first = cache.observe_at(block(1000, 10), std::nullopt, std::nullopt, kT0);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.loss, std::nullopt);
  auto second = cache.observe_at(block(1100, 20), std::nullopt, std::nullopt, kT0 + 1s);
  EXPECT_TRUE(second.changed);
  ASSERT_TRUE(second.loss);
  EXPECT_FLOAT_EQ(*second.loss, 0.1f);
  EXPECT_FALSE(second.reset);

  auto repeat = cache.observe_at(block(1100, 20), std::nullopt, std::nullopt, kT0 + 2s);
  EXPECT_FALSE(repeat.changed);
  EXPECT_EQ(repeat.loss, std::nullopt);

  // Lost count rises by more than the sequence advance: the window restarts.
  auto jump = cache.observe_at(block(1110, 40), std::nullopt, std::nullopt, kT0 + 3s);
  EXPECT_TRUE(jump.changed);
  EXPECT_TRUE(jump.reset);
  EXPECT_EQ(jump.loss, std::nullopt);
  auto after = cache.observe_at(block(1210, 45), std::nullopt, std::nullopt, kT0 + 4s);
  ASSERT_TRUE(after.loss);
  EXPECT_FLOAT_EQ(*after.loss, 0.05f);
  EXPECT_FALSE(after.reset);

  // An overflow sentinel empties the window.
  auto sentinel = cache.observe_at(block(1300, 8'388'607), std::nullopt, std::nullopt, kT0 + 5s);
  EXPECT_TRUE(sentinel.reset);
  EXPECT_TRUE(sentinel.changed);
  EXPECT_TRUE(cache.window().empty());
}

TEST(ReceiverReportCache, NewerMeansSequenceThenLsrThenDlsrAndTheSameSource) {
  ReceiverReportCache cache;
  ASSERT_TRUE(cache.observe_at(block(5, 0, 10, 10), std::nullopt, std::nullopt, kT0).changed);
  EXPECT_TRUE(cache.observe_at(block(5, 0, 11, 10), std::nullopt, std::nullopt, kT0).changed);
  EXPECT_TRUE(cache.observe_at(block(5, 0, 11, 12), std::nullopt, std::nullopt, kT0).changed);
  EXPECT_FALSE(cache.observe_at(block(5, 0, 11, 11), std::nullopt, std::nullopt, kT0).changed);
  EXPECT_FALSE(cache.observe_at(block(6, 0, 1, 1, 99), std::nullopt, std::nullopt, kT0).changed);
  // Wrap: 0 is ahead of 0xFFFFFFFF.
  ReceiverReportCache wrap;
  ASSERT_TRUE(wrap.observe_at(block(0xFFFFFFF0u, 0), std::nullopt, std::nullopt, kT0).changed);
  auto wrapped = wrap.observe_at(block(0x10, 2), std::nullopt, std::nullopt, kT0 + 1s);
  EXPECT_TRUE(wrapped.changed);
  ASSERT_TRUE(wrapped.loss);
  EXPECT_FLOAT_EQ(*wrapped.loss, 2.0f / 32.0f);
}

TEST(ReceiverReportCache, WithoutABlockOnlyTheReportedValuesCount) {
  ReceiverReportCache cache;
  EXPECT_FALSE(cache.observe_at(std::nullopt, std::nullopt, std::nullopt, kT0).changed);
  EXPECT_TRUE(cache.observe_at(std::nullopt, std::nullopt, 20u, kT0).changed);
  EXPECT_FALSE(cache.observe_at(std::nullopt, std::nullopt, 20u, kT0).changed);
  EXPECT_TRUE(cache.observe_at(std::nullopt, 0.5f, 20u, kT0).changed);
  EXPECT_TRUE(cache.observe_at(block(1, 0), 0.5f, 20u, kT0).changed);
  // Once a block was seen, a report without one changes nothing.
  EXPECT_FALSE(cache.observe_at(std::nullopt, 0.7f, 30u, kT0).changed);
}

TEST(ReceiverReportCache, OldPointsLeaveTheWindowAndItHoldsAtMost64) {
  ReceiverReportCache cache;
  for (std::uint32_t i = 0; i < 70; ++i) {
    (void)cache.observe_at(block(100 + i * 10, static_cast<std::int32_t>(i)), std::nullopt, std::nullopt,
                           kT0 + std::chrono::milliseconds(i));
  }
  EXPECT_EQ(cache.window().size(), 64u);
  (void)cache.observe_at(block(2000, 70), std::nullopt, std::nullopt, kT0 + 69ms + 5s);
  // Points exactly 5 s old stay; older ones went.
  EXPECT_EQ(cache.window().front().observed_at, kT0 + 69ms);
}

TEST(ReceiverReportCache, ReadsTheBlockFromRtpSourceStatistics) {
  GstStructure* s = gst_structure_new("application/x-rtp-source-stats", "rb-exthighestseq", G_TYPE_UINT, 500u,
                                      "rb-packetslost", G_TYPE_INT, -3, "rb-lsr", G_TYPE_UINT, 7u, "rb-dlsr",
                                      G_TYPE_UINT, 9u, nullptr);
  auto b = ReceiverReportBlock::from_structure(s, 42);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (ReceiverReportBlock{true, 42, 500, -3, 7, 9}));
  gst_structure_set(s, "rb-lsr", G_TYPE_INT, 7, nullptr);  // of another type
  EXPECT_FALSE(ReceiverReportBlock::from_structure(s, 42));
  gst_structure_free(s);
}

TEST(NetworkKeyframePacer, OnePerSecondTheRestCoalesced) {
  NetworkKeyframePacer pacer;
  EXPECT_EQ(pacer.request(4, kT0), KeyframeRequestDecision::kNow);
  EXPECT_EQ(pacer.request(4, kT0), KeyframeRequestDecision::kAlreadyPending);
  EXPECT_TRUE(pacer.take_ready(4, kT0));
  EXPECT_FALSE(pacer.take_ready(4, kT0));
  EXPECT_EQ(pacer.request(4, kT0 + 100ms), KeyframeRequestDecision::kDeferred);
  EXPECT_EQ(pacer.request(4, kT0 + 200ms), KeyframeRequestDecision::kAlreadyPending);
  EXPECT_EQ(pacer.request(4, kT0 + 300ms), KeyframeRequestDecision::kAlreadyPending);
  EXPECT_FALSE(pacer.take_ready(4, kT0 + 999ms));
  EXPECT_TRUE(pacer.take_ready(4, kT0 + 1s));
  EXPECT_FALSE(pacer.take_ready(4, kT0 + 3s));
  EXPECT_EQ(pacer.counts_for(4), (NetworkKeyframePacerCounts{5, 2, 4, false}));
  EXPECT_EQ(pacer.counts_for(3), NetworkKeyframePacerCounts{});

  EXPECT_EQ(pacer.request(5, kT0 + 3s), KeyframeRequestDecision::kNow);
  EXPECT_EQ(pacer.counts_for(5), (NetworkKeyframePacerCounts{1, 0, 0, true}));
  EXPECT_EQ(pacer.request(3, kT0 + 3s), KeyframeRequestDecision::kStale);
  EXPECT_EQ(pacer.request(0, kT0 + 3s), KeyframeRequestDecision::kStale);
  EXPECT_FALSE(pacer.take_ready(4, kT0 + 3s));

  pacer.reset_for_offer(6);
  EXPECT_EQ(pacer.counts_for(6), NetworkKeyframePacerCounts{});
  EXPECT_EQ(pacer.generation(), 6u);
}

}  // namespace
}  // namespace ostrel::service
