#include "capture/frame_diagnostics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel::service::frame_diagnostics {
namespace {

using std::chrono::microseconds;

// The counters are process-wide: every case starts from a clean summary.
class FrameDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override { (void)take_summary(); }
};

TEST_F(FrameDiagnostics, BucketBoundsAreInclusive) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 0},      {1000, 0},   {1001, 1},    {2000, 1},    {33334, 5},     {33335, 6},
      {66667, 6},  {66668, 7},  {1000000, 10}, {1000001, 11}, {UINT64_MAX, 11},
  };
  for (const auto& [micros, bucket] : cases) EXPECT_EQ(bucket_of(micros), bucket) << micros;
}

TEST_F(FrameDiagnostics, SummaryLineFormatAndP95Label) {
  for (int i = 0; i < 19; ++i) record(Stage::kRawHash, microseconds(500));
  record(Stage::kRawHash, microseconds(2'000'000));
  for (int i = 0; i < 18; ++i) record(Stage::kDxgiAcquire, microseconds(1000));
  for (int i = 0; i < 2; ++i) record(Stage::kDxgiAcquire, microseconds(1'500'000));
  count(Flow::kCaptureAttempt);
  count(Flow::kCaptureAttempt);
  count(Flow::kHelperPacePostEncode);
  // Stages in table order (dxgi_acquire before raw_hash), flows in index order.
  EXPECT_EQ(take_summary(),
            "dxgi_acquire n=20 avg_ms=150.9 max_ms=1500.0 p95_bucket_ms=>1000; "
            "raw_hash n=20 avg_ms=100.5 max_ms=2000.0 p95_bucket_ms=1.0; "
            "flow capture_attempt=2 helper_pace_post_encode=1");
  EXPECT_EQ(take_summary(), "");
}

TEST_F(FrameDiagnostics, EachBucketHasItsLabel) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1500, "2.0"},    {3000, "4.0"},     {9000, "16.0"},    {20000, "33.3"},   {50000, "66.7"},
      {90000, "100.0"}, {200000, "250.0"}, {400000, "500.0"}, {900000, "1000.0"},
  };
  for (const auto& [micros, label] : cases) {
    record(Stage::kH264Encode, microseconds(micros));
    const std::string summary = take_summary();
    EXPECT_TRUE(summary.ends_with(std::string(" p95_bucket_ms=") + label)) << summary;
  }
}

TEST_F(FrameDiagnostics, FlowOnlyAndDemandRate) {
  record_capture_demand_fps(30);
  record_capture_demand_fps(5);
  record_capture_demand_fps(60);
  record_capture_demand_fps(15);
  EXPECT_EQ(take_summary(),
            "flow capture_demand_fps_updates=4 capture_demand_fps_min=5 capture_demand_fps_max=60 "
            "capture_demand_fps_last=15");
  // The minimum starts again from the top after a summary.
  record_capture_demand_fps(40);
  count(Flow::kHostWakeTimeout);
  EXPECT_EQ(take_summary(),
            "flow host_wake_timeout=1 capture_demand_fps_updates=1 capture_demand_fps_min=40 "
            "capture_demand_fps_max=40 capture_demand_fps_last=40");
}

TEST_F(FrameDiagnostics, NegativeDurationCountsAsZero) {
  record(Stage::kHostPublish, std::chrono::nanoseconds(-5));
  record(Stage::kHostPublish, std::chrono::nanoseconds(999));
  EXPECT_EQ(take_summary(), "host_publish n=2 avg_ms=0.0 max_ms=0.0 p95_bucket_ms=1.0");
}

TEST_F(FrameDiagnostics, RootFormsRecordTheirStages) {
  record_capture_frame_age(microseconds(1000));
  record_host_publish_duration(microseconds(2000));
  record_capture_exact_compare(microseconds(3000));
  EXPECT_EQ(frame_diagnostics_summary(),
            "capture_frame_age n=1 avg_ms=1.0 max_ms=1.0 p95_bucket_ms=1.0; "
            "host_publish n=1 avg_ms=2.0 max_ms=2.0 p95_bucket_ms=2.0; "
            "capture_exact_compare n=1 avg_ms=3.0 max_ms=3.0 p95_bucket_ms=4.0");
}

TEST_F(FrameDiagnostics, ConcurrentRecordsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        record(Stage::kWebrtcQueue, microseconds(i));
        count(Flow::kCaptureSome);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::string summary = take_summary();
  EXPECT_NE(summary.find("webrtc_queue n=4000 avg_ms=0.5 max_ms=1.0 p95_bucket_ms=1.0"), std::string::npos)
      << summary;
  EXPECT_NE(summary.find("flow capture_some=4000"), std::string::npos) << summary;
}

TEST_F(FrameDiagnostics, StageAndFlowNamesFollowTheTables) {
  EXPECT_EQ(stage_name(Stage::kDxgiAcquire), "dxgi_acquire");
  EXPECT_EQ(stage_name(Stage::kCaptureExactCompare), "capture_exact_compare");
  EXPECT_EQ(stage_name(Stage::kHardwareConvertEncodeWait), "hardware_convert_encode_wait");
  EXPECT_EQ(flow_name(Flow::kCaptureAttempt), "capture_attempt");
  EXPECT_EQ(flow_name(Flow::kCaptureDuplicate), "capture_duplicate");
  EXPECT_EQ(flow_name(Flow::kHelperPacePostEncode), "helper_pace_post_encode");
}

TEST(FrameDiagnosticsSwitch, OnlyExactlyOne) {
  EXPECT_TRUE(breakdown_switch_on("1"));
  for (const char* off : {"1 ", " 1", "true", "01", "0", ""}) EXPECT_FALSE(breakdown_switch_on(off)) << off;
  EXPECT_FALSE(breakdown_switch_on(std::nullopt));
}

TEST(TimedCapture, TakeOnlyTheWaitingSequence) {
  const CaptureTimingTag first{1'000'000'000, 10, 20, 30};
  const CaptureTimingTag second{1'000'000'000, 11, 21, 31};
  set_timed_capture(5, first);
  EXPECT_EQ(take_timed_capture(4), std::nullopt);
  set_timed_capture(6, second);  // replaces the waiting one
  EXPECT_EQ(take_timed_capture(5), std::nullopt);
  EXPECT_EQ(take_timed_capture(6), second);
  EXPECT_EQ(take_timed_capture(6), std::nullopt);
}

TEST(CaptureTimingLine, FormatElapsedAndLateness) {
  const CaptureTimingTag tag{1'000'000'000, 500, 1'000, 2'000};
  EXPECT_EQ(capture_timing_line(42, "ipc_write_end", tag, 3'001'000, std::nullopt),
            "CAPTURE_TIMING v=1 seq=42 stage=ipc_write_end qpc=3001000 qpf=1000000000 scheduled_qpc=500 "
            "elapsed_us=3000");
  EXPECT_EQ(capture_timing_line(42, "helper_admission", tag, 1'000, 7),
            "CAPTURE_TIMING v=1 seq=42 stage=helper_admission qpc=1000 qpf=1000000000 scheduled_qpc=500 "
            "elapsed_us=0 lateness_us=7");
  EXPECT_NE(capture_timing_line(1, "s", tag, 999, std::nullopt)->find(" elapsed_us=0"), std::string::npos);
  EXPECT_EQ(capture_timing_line(1, "s", CaptureTimingTag{0, 1, 2, 3}, 10, std::nullopt), std::nullopt);
  EXPECT_EQ(capture_timing_line(1, "s", tag, 0, std::nullopt), std::nullopt);
  // The product saturates before the division.
  EXPECT_NE(capture_timing_line(1, "s", CaptureTimingTag{1, 1, 1, 1}, UINT64_MAX, std::nullopt)
                ->find(" elapsed_us=18446744073709551615"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::service::frame_diagnostics
