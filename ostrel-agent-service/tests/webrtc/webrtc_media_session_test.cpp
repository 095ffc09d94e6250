// The media session's GStreamer side without a browser: the statistics
// reader on a structure webrtcbin 1.22 gave in a Chromium session and on
// hand-made entries, the completion's feedback rules, the appsrc and
// data-channel handlers, the keyframe probe's pacing and log throttle, the
// RTP trace bursts, the SSRC draws, and GstSession::create and push on a
// real pipeline answering a Chromium offer.
#include <gtest/gtest.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <regex>

#include "support/fake_data_channel.hpp"
#include "support/event_log.hpp"
#include "temp_dir.hpp"
#include "webrtc/gst_session.hpp"
#include "webrtc/data_channels/input_worker.hpp"
#include "webrtc/media_probes.hpp"
#include "webrtc/media_stats.hpp"
#include "webrtc/pipeline_signals.hpp"

namespace ostrel::service::webrtc {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::read_file;

std::filesystem::path data_file(const char* name) {
  return std::filesystem::path(OSTREL_SOURCE_DIR) / "ostrel-agent-service" / "tests" / "data" / name;
}

class GstTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    // Structures name webrtcbin's statistics enumeration by type.
    g_type_class_unref(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  }
  std::shared_ptr<PeerState> peer_ = std::make_shared<PeerState>(false, DisplayViewState("s"));
};

struct StructurePtr {
  GstStructure* s;
  explicit StructurePtr(const std::string& text) : s(gst_structure_from_string(text.c_str(), nullptr)) {}
  ~StructurePtr() {
    if (s != nullptr) gst_structure_free(s);
  }
};

// A reply of one remote-inbound-rtp and one outbound-rtp entry for SSRC 7.
std::string reply_text(const std::string& remote_source, const std::string& remote_extra = "fraction-lost=(double)0.25",
                       const std::string& outbound = "packets-sent=(guint64)10, bytes-sent=(guint64)1000, "
                                                     "nack-count=(uint)2, pli-count=(uint)1, fir-count=(uint)0") {
  auto quote = [](std::string t) {
    std::string out;
    for (char c : t) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return "\"" + out + "\"";
  };
  const std::string remote = "remote-inbound-rtp, type=(GstWebRTCStatsType)remote-inbound-rtp, ssrc=(uint)7, " +
                             remote_extra + ", gst-rtpsource-stats=(structure)" +
                             quote("application/x-rtp-source-stats, " + remote_source + ";") + ";";
  const std::string out = "outbound-rtp, type=(GstWebRTCStatsType)outbound-rtp, ssrc=(uint)7, " + outbound +
                          ", gst-rtpsource-stats=(structure)" +
                          quote("application/x-rtp-source-stats, have-sr=(boolean)true, sr-packet-count=(uint)9;") +
                          ";";
  return "application/x-webrtc-stats, a=(structure)" + quote(remote) + ", b=(structure)" + quote(out) + ";";
}

const std::string kBlock =
    "have-rb=(boolean)true, rb-ssrc=(uint)7, rb-exthighestseq=(uint)500, rb-packetslost=(int)3, rb-lsr=(uint)11, "
    "rb-dlsr=(uint)22";

TEST_F(GstTest, StatsOfARealChromiumSessionReadTheOutboundAndReceiverReportFields) {
  StructurePtr reply(read_file(data_file("webrtcbin_stats_1_22.txt")));
  ASSERT_NE(reply.s, nullptr);
  const auto stats = parse_webrtc_stats(reply.s, 722113126);
  EXPECT_EQ(stats.outbound_packets, 26u);
  EXPECT_EQ(stats.outbound_bytes, 3963u);
  EXPECT_EQ(stats.nack_received, 0u);
  EXPECT_EQ(stats.pli_received, 0u);
  EXPECT_EQ(stats.fir_received, 0u);
  EXPECT_EQ(stats.outbound_sender_report_present, true);
  EXPECT_EQ(stats.outbound_sender_report_packets, 14u);
  EXPECT_EQ(stats.remote_fraction_lost, 0.0);
  ASSERT_TRUE(stats.receiver_report.has_value());
  EXPECT_EQ(stats.receiver_report->extended_highest_sequence, 14632u);
  EXPECT_EQ(stats.receiver_report->lsr, 3957934055u);
  EXPECT_EQ(stats.receiver_report->dlsr, 11617u);
  EXPECT_EQ(stats.receiver_report_round_trip_raw, 167u);
  EXPECT_EQ(stats.remote_rtt_ms, 3u);  // 167 / 65536 s
  // Another SSRC finds nothing.
  EXPECT_EQ(parse_webrtc_stats(reply.s, 1234), WebRtcTransportStats{});
}

TEST_F(GstTest, StatsEdgeCases) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::uint32_t> rtt;
    std::optional<double> fraction;
    bool block;
  } cases[] = {
      {"round trip 20 is 1 ms", reply_text(kBlock + ", rb-round-trip=(uint)20"), 1, 0.25, true},
      {"round trip 65536 is 1000 ms", reply_text(kBlock + ", rb-round-trip=(uint)65536"), 1000, 0.25, true},
      {"zero lsr gives no round trip",
       reply_text("have-rb=(boolean)true, rb-ssrc=(uint)7, rb-exthighestseq=(uint)1, rb-packetslost=(int)0, "
                  "rb-lsr=(uint)0, rb-dlsr=(uint)0, rb-round-trip=(uint)100"),
       std::nullopt, 0.25, true},
      {"block about another source", reply_text("have-rb=(boolean)true, rb-ssrc=(uint)8, rb-round-trip=(uint)100"),
       std::nullopt, 0.25, false},
      {"block member missing", reply_text("have-rb=(boolean)true, rb-ssrc=(uint)7, rb-round-trip=(uint)100"),
       std::nullopt, 0.25, false},
      {"fraction above 1", reply_text(kBlock, "fraction-lost=(double)1.5"), std::nullopt, std::nullopt, true},
      {"negative fraction", reply_text(kBlock, "fraction-lost=(double)-0.1"), std::nullopt, std::nullopt, true},
      {"fraction of another type", reply_text(kBlock, "fraction-lost=(int)0"), std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    StructurePtr reply(c.reply);
    ASSERT_NE(reply.s, nullptr) << c.name;
    const auto stats = parse_webrtc_stats(reply.s, 7);
    EXPECT_EQ(stats.remote_rtt_ms, c.rtt) << c.name;
    EXPECT_EQ(stats.remote_fraction_lost, c.fraction) << c.name;
    EXPECT_EQ(stats.receiver_report.has_value(), c.block) << c.name;
    EXPECT_EQ(stats.outbound_packets, 10u) << c.name;
    EXPECT_EQ(stats.nack_received, 2u) << c.name;
    EXPECT_EQ(stats.outbound_sender_report_packets, 9u) << c.name;
  }
}

TEST_F(GstTest, StatsCompletionFeedsTheFeedbackOfItsOwnGenerationOnly) {
  peer_->route.session_live.store(true);
  peer_->peer_generation.store(7);
  StatsRequestContext context{peer_, std::make_shared<SharedReportCache>(), 7, 7};
  const auto now = std::chrono::steady_clock::now();
  WebRtcTransportStats stats;
  stats.remote_fraction_lost = 0.02;
  stats.receiver_report = ReceiverReportBlock{true, 7, 100, 0, 5, 6};
  stats.remote_rtt_ms = 12;

  // A reply of a replaced session changes nothing.
  peer_->peer_generation.store(8);
  EXPECT_EQ(complete_stats_request(context, stats, now), 0u);
  EXPECT_FALSE(peer_->network_feedback.get().has_value());
  EXPECT_FALSE(peer_->transport_feedback.get().has_value());

  peer_->peer_generation.store(7);
  const std::uint64_t first = complete_stats_request(context, stats, now);
  EXPECT_EQ(first, 1u);
  auto feedback = peer_->network_feedback.get();
  ASSERT_TRUE(feedback.has_value());
  EXPECT_EQ(feedback->peer_generation, 7u);
  EXPECT_EQ(feedback->round_trip_ms, 12u);
  ASSERT_TRUE(feedback->loss_fraction.has_value());
  EXPECT_NEAR(*feedback->loss_fraction, 0.02f, 1e-6);
  EXPECT_FALSE(feedback->appsrc_backpressure);
  auto transport = peer_->transport_feedback.get();
  ASSERT_TRUE(transport.has_value());
  EXPECT_EQ(transport->last_receiver_report_at, now);

  // Enough-data 150 ms ago is no backpressure; 250 ms ago is, and its sample
  // carries neither loss nor round trip; the next sample without it clears it.
  const auto later = now + 1s;
  peer_->backpressure_start.set(later - 150ms);
  EXPECT_EQ(complete_stats_request(context, stats, later), 0u);
  peer_->backpressure_start.set(later - 250ms);
  EXPECT_EQ(complete_stats_request(context, stats, later), 2u);
  feedback = peer_->network_feedback.get();
  EXPECT_TRUE(feedback->appsrc_backpressure);
  EXPECT_FALSE(feedback->loss_fraction.has_value());
  EXPECT_FALSE(feedback->round_trip_ms.has_value());
  peer_->backpressure_start.clear();
  EXPECT_EQ(complete_stats_request(context, std::nullopt, later + 1s), 3u);
  EXPECT_FALSE(peer_->network_feedback.get()->appsrc_backpressure);
  EXPECT_EQ(complete_stats_request(context, std::nullopt, later + 2s), 0u);
}

TEST_F(GstTest, NeedDataAndEnoughDataFollowTheirSessionsGeneration) {
  auto [tx, rx] = make_channel<GstCommand>(kCommandChannelCapacity);
  auto [wake_tx, wake_rx] = make_wake_channel(4);
  peer_->wakeup.install(wake_tx);
  peer_->peer_generation.store(3);

  // No frame waiting: media-ready set, one wake-up, none for a second call.
  on_need_data(*peer_, tx, 3);
  on_need_data(*peer_, tx, 3);
  EXPECT_TRUE(peer_->media_ready.load());
  EXPECT_EQ(wake_rx.queued(), 1u);
  EXPECT_EQ(rx.queued(), 0u);

  // A frame waiting: one need-data command, media-ready clear.
  peer_->pending_frame.store(true);
  peer_->backpressure_start.set(std::chrono::steady_clock::now());
  on_need_data(*peer_, tx, 3);
  EXPECT_FALSE(peer_->media_ready.load());
  EXPECT_FALSE(peer_->backpressure_start.get().has_value());
  GstCommand command;
  ASSERT_EQ(rx.try_receive(command), ReceiveStatus::kReceived);
  EXPECT_EQ(command.kind, GstCommand::Kind::kNeedData);
  EXPECT_EQ(command.generation, 3u);

  const auto t = std::chrono::steady_clock::now();
  on_enough_data(*peer_, 3, t);
  on_enough_data(*peer_, 3, t + 1s);
  EXPECT_EQ(peer_->backpressure_start.get(), t);

  // A replaced session's signals change nothing.
  peer_->backpressure_start.clear();
  peer_->media_ready.store(true);
  on_enough_data(*peer_, 2, t);
  on_need_data(*peer_, tx, 2);
  EXPECT_TRUE(peer_->media_ready.load());
  EXPECT_FALSE(peer_->backpressure_start.get().has_value());
  EXPECT_EQ(rx.queued(), 0u);
}

TEST_F(GstTest, IceCandidateSignals) {
  GValue index = G_VALUE_INIT;
  g_value_init(&index, G_TYPE_UINT);
  g_value_set_uint(&index, 1);
  auto message = ice_candidate_signal(&index, "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
  ASSERT_TRUE(message.has_value());
  const auto& ice = std::get<IceSignal>(*message);
  EXPECT_EQ(ice.sdp_mline_index, 1);
  EXPECT_FALSE(ice.sdp_mid.has_value());
  EXPECT_FALSE(ice_candidate_signal(&index, "").has_value());
  g_value_unset(&index);
  GValue text = G_VALUE_INIT;
  g_value_init(&text, G_TYPE_STRING);
  g_value_set_string(&text, "7");
  EXPECT_EQ(std::get<IceSignal>(*ice_candidate_signal(&text, "c")).sdp_mline_index, 0);
  g_value_unset(&text);
}

TEST(CandidateGate, HoldsCandidatesUntilTheAnswerIsQueuedThenSendsThemInOrder) {
  auto [tx, rx] = make_channel<SignalMessage>(kOutboundSignalCapacity * 2);
  CandidateGate gate(tx, std::make_shared<std::atomic<bool>>(true));
  const auto candidate = [](int n) { return SignalMessage{IceSignal{"candidate:" + std::to_string(n), std::nullopt, 0}}; };
  for (int n = 0; n < 70; ++n) gate.pass(candidate(n));
  EXPECT_EQ(rx.queued(), 0u);
  tx.send(SignalMessage{AnswerSignal{"v=0"}});
  gate.open();
  gate.pass(candidate(70));
  gate.open();  // a second open sends nothing twice
  SignalMessage m{EndSignal{}};
  ASSERT_EQ(rx.try_receive(m), ReceiveStatus::kReceived);
  EXPECT_TRUE(std::holds_alternative<AnswerSignal>(m));
  std::vector<std::string> sent;
  while (rx.try_receive(m) == ReceiveStatus::kReceived) sent.push_back(std::get<IceSignal>(m).candidate);
  // The first 64 were kept; later early ones dropped; the one after opening went through.
  ASSERT_EQ(sent.size(), kOutboundSignalCapacity + 1);
  EXPECT_EQ(sent.front(), "candidate:0");
  EXPECT_EQ(sent[kOutboundSignalCapacity - 1], "candidate:63");
  EXPECT_EQ(sent.back(), "candidate:70");
}

// webrtcbin's thread must not wait behind a send that waits for room: while
// the session's worker sends what waits, a new candidate only joins the
// queue, and the order holds. A session that is dropped stops the wait.
TEST(CandidateGate, ACandidateNeverWaitsBehindASendForRoomAndADroppedSessionEndsTheWait) {
  auto [tx, rx] = make_channel<SignalMessage>(1);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  CandidateGate gate(tx, alive);
  const auto candidate = [](int n) {
    return SignalMessage{IceSignal{"candidate:" + std::to_string(n), std::nullopt, 0}};
  };
  gate.pass(candidate(0));
  gate.pass(candidate(1));
  tx.send(SignalMessage{AnswerSignal{"v=0"}});  // the channel is full
  auto opening = std::async(std::launch::async, [&] { gate.open(); });
  EXPECT_EQ(opening.wait_for(300ms), std::future_status::timeout) << "the worker waits for room";
  auto passing = std::async(std::launch::async, [&] { gate.pass(candidate(2)); });
  ASSERT_EQ(passing.wait_for(10s), std::future_status::ready) << "the candidate waited behind the send";
  std::vector<std::string> seen;
  SignalMessage m{EndSignal{}};
  while (seen.size() < 4) {
    if (rx.receive_for(m, 10s) != ReceiveStatus::kReceived) break;
    const auto* ice = std::get_if<IceSignal>(&m);
    seen.push_back(ice != nullptr ? ice->candidate : std::string(signal_type(m)));
  }
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"answer", "candidate:0", "candidate:1", "candidate:2"}));

  // Full again, and the session goes: the waiting send gives up.
  tx.send(SignalMessage{AnswerSignal{"v=0"}});
  auto stuck = std::async(std::launch::async, [&] { gate.pass(candidate(3)); });
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout);
  alive->store(false);
  EXPECT_EQ(stuck.wait_for(10s), std::future_status::ready);
}

TEST_F(GstTest, DataChannelEventsKeepTheNewestPointerAndCloseControl) {
  auto [reliable_tx, reliable_rx] = make_channel<InboundDataChannelEvent>(kReliableQueueCapacity);
  auto [pointer_tx, pointer_rx] = make_channel<InboundDataChannelEvent>(kPointerQueueCapacity);
  DataChannelSinks sinks{reliable_tx, pointer_tx, pointer_rx, std::make_shared<std::atomic<bool>>(true), {}};
  auto channel = std::make_shared<testing::FakeDataChannel>();
  on_data_channel_message(sinks, "ostrel.pointer.v1", "first", channel);
  on_data_channel_message(sinks, "ostrel.pointer.v1", "second", channel);
  on_data_channel_message(sinks, "ostrel.control.v1", "hello", channel);
  InboundDataChannelEvent event;
  ASSERT_EQ(pointer_rx.try_receive(event), ReceiveStatus::kReceived);
  EXPECT_EQ(std::get<InboundDataChannelMessage>(event.value).text, "second");
  EXPECT_EQ(pointer_rx.try_receive(event), ReceiveStatus::kEmpty);
  ASSERT_EQ(reliable_rx.try_receive(event), ReceiveStatus::kReceived);
  EXPECT_EQ(std::get<InboundDataChannelMessage>(event.value).label, "ostrel.control.v1");

  on_data_channel_closed(sinks, "ostrel.clipboard.v1");
  EXPECT_TRUE(sinks.control_open->load());
  on_data_channel_closed(sinks, "ostrel.control.v1");
  EXPECT_FALSE(sinks.control_open->load());
  for (const char* label : {"ostrel.clipboard.v1", "ostrel.control.v1"}) {
    ASSERT_EQ(reliable_rx.try_receive(event), ReceiveStatus::kReceived);
    EXPECT_EQ(std::get<DataChannelClosed>(event.value).label, label);
  }
}

TEST_F(GstTest, KeyframeRequestsArePacedAndTheirLineThrottled) {
  KeyframeLogThrottle throttle;
  const auto t0 = std::chrono::steady_clock::now();
  peer_->pacer.with([](NetworkKeyframePacer& p) { p.reset_for_offer(4); });
  // Stale generations are ignored entirely.
  auto stale = record_force_key_unit_request(peer_->pacer, 3, throttle, t0);
  EXPECT_EQ(stale.decision, KeyframeRequestDecision::kStale);
  EXPECT_FALSE(stale.log_due);
  auto first = record_force_key_unit_request(peer_->pacer, 4, throttle, t0);
  EXPECT_EQ(first.decision, KeyframeRequestDecision::kNow);
  EXPECT_TRUE(first.log_due);
  auto repeat = record_force_key_unit_request(peer_->pacer, 4, throttle, t0 + 1s);
  EXPECT_EQ(repeat.decision, KeyframeRequestDecision::kAlreadyPending);
  EXPECT_FALSE(repeat.log_due);
  EXPECT_TRUE(record_force_key_unit_request(peer_->pacer, 4, throttle, t0 + 5s).log_due);
  // A keyframe delivered: two requests 100 ms later, deferred then suppressed.
  const bool taken = peer_->pacer.with([&](NetworkKeyframePacer& p) { return p.take_ready(4, t0 + 6s); });
  EXPECT_TRUE(taken);
  EXPECT_EQ(record_force_key_unit_request(peer_->pacer, 4, throttle, t0 + 6100ms).decision,
            KeyframeRequestDecision::kDeferred);
  EXPECT_EQ(record_force_key_unit_request(peer_->pacer, 4, throttle, t0 + 6200ms).decision,
            KeyframeRequestDecision::kAlreadyPending);
}

std::vector<std::uint8_t> rtp(std::uint32_t timestamp, bool marker, std::size_t size = 100) {
  std::vector<std::uint8_t> p(size, 0);
  p[0] = 0x80;
  p[1] = marker ? 0xE6 : 0x66;
  p[4] = static_cast<std::uint8_t>(timestamp >> 24);
  p[5] = static_cast<std::uint8_t>(timestamp >> 16);
  p[6] = static_cast<std::uint8_t>(timestamp >> 8);
  p[7] = static_cast<std::uint8_t>(timestamp);
  return p;
}

TEST_F(GstTest, RtpTraceGroupsPacketsIntoBurstsAndMatchesTheirUnits) {
  RtpTraceState state;
  const auto t = std::chrono::steady_clock::now();
  PendingRtpAccessUnitTrace unit;
  unit.pts_ns = 1000;
  unit.source_seq = 42;
  unit.input_bytes = 300;
  unit.keyframe = true;
  append_rtp_trace(state, unit);
  EXPECT_TRUE(observe_rtp_packet(state, rtp(90, false), 1000, t, std::nullopt).empty());
  EXPECT_TRUE(observe_rtp_packet(state, rtp(90, false), std::nullopt, t + 1ms, std::nullopt).empty());
  auto done = observe_rtp_packet(state, rtp(90, true), std::nullopt, t + 2ms, std::nullopt);
  ASSERT_EQ(done.size(), 1u);
  ASSERT_TRUE(done[0].line.has_value());
  EXPECT_EQ(*done[0].line,
            "WebRTC RTP payloader AU (sample=1, source_seq=Some(42), correlation=pts, rtp_timestamp=90, "
            "marker_seen=true, keyframe=Some(true), input_bytes=Some(300), appsrc_queued_bytes=Some(0), "
            "appsrc_queued_buffers=Some(0), packet_count=3, rtp_bytes=300, burst_us=2000, missing_metadata=0)");
  EXPECT_TRUE(state.pending.empty());

  // A timestamp change without a marker closes the burst; no PTS is unmatched.
  EXPECT_TRUE(observe_rtp_packet(state, rtp(180, false), std::nullopt, t, std::nullopt).empty());
  done = observe_rtp_packet(state, rtp(270, false), std::nullopt, t, std::nullopt);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].line->find("correlation=unmatched, rtp_timestamp=180, marker_seen=false, keyframe=None"),
            std::string::npos);
  EXPECT_EQ(state.missing_metadata, 1u);
  // Short and non-version-2 packets are ignored.
  EXPECT_TRUE(observe_rtp_packet(state, std::vector<std::uint8_t>(11, 0x80), std::nullopt, t, std::nullopt).empty());
  auto v1 = rtp(360, true);
  v1[0] = 0x40;
  EXPECT_TRUE(observe_rtp_packet(state, v1, std::nullopt, t, std::nullopt).empty());

  // Untimed delta units: summaries 3 and 4 are logged, 5 is not, 300 is.
  std::vector<bool> logged;
  for (std::uint32_t i = 0; i < 297; ++i) {
    for (const auto& s : observe_rtp_packet(state, rtp(1000 + i, true), std::nullopt, t, std::nullopt)) {
      logged.push_back(s.line.has_value());
    }
  }
  // The open burst of 270 closed first (sample 3), then samples 4 to 300.
  ASSERT_EQ(state.samples, 300u);
  EXPECT_TRUE(logged[0]);
  EXPECT_TRUE(logged[1]);
  EXPECT_FALSE(logged[2]);
  EXPECT_TRUE(logged.back());
}

TEST_F(GstTest, TheTraceQueueKeeps64Units) {
  RtpTraceState state;
  for (std::uint64_t i = 0; i < 70; ++i) append_rtp_trace(state, PendingRtpAccessUnitTrace{.pts_ns = i});
  EXPECT_EQ(state.pending.size(), kMaxPendingTraces);
  EXPECT_EQ(state.pending.front().pts_ns, 6u);
  EXPECT_EQ(state.missing_metadata, 6u);
}

TEST(MediaSsrc, DrawsRefuseZeroAndAllOnes) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> draws;  // what the source gives; past the end it fails
    std::optional<std::uint32_t> want;
    const char* error;
  } cases[] = {
      {"first draw", {0x12345678}, 0x12345678, nullptr},
      {"zero then all ones then a value", {0, 0xFFFFFFFF, 9}, 9, nullptr},
      {"four rejected draws", {0, 0, 0xFFFFFFFF, 0}, std::nullopt, "could not generate a nonzero media source identifier"},
      {"failing source", {}, std::nullopt, "could not generate a media source identifier"},
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    auto source = [&](std::span<std::uint8_t> out) {
      if (next >= c.draws.size()) return false;
      const std::uint32_t v = c.draws[next++];
      out[0] = static_cast<std::uint8_t>(v >> 24);
      out[1] = static_cast<std::uint8_t>(v >> 16);
      out[2] = static_cast<std::uint8_t>(v >> 8);
      out[3] = static_cast<std::uint8_t>(v);
      return true;
    };
    auto drawn = draw_media_ssrc(source);
    if (c.want) {
      ASSERT_TRUE(drawn.ok()) << c.name;
      EXPECT_EQ(*drawn, *c.want) << c.name;
    } else {
      ASSERT_FALSE(drawn.ok()) << c.name;
      EXPECT_EQ(drawn.error(), c.error) << c.name;
    }
  }
}

class Session : public GstTest {
 protected:
  void SetUp() override {
    auto [tx, rx] = make_channel<SignalMessage>(kOutboundSignalCapacity);
    outbound_tx_ = tx;
    outbound_rx_ = rx;
    auto [ctx, crx] = make_channel<GstCommand>(kCommandChannelCapacity);
    commands_tx_ = ctx;
    commands_rx_ = crx;
    offer_ = read_file(data_file("chromium_offer.sdp"));
  }

  SessionSetup setup(std::uint64_t expires_at_ms) {
    SessionSetup s;
    s.peer = peer_;
    s.commands = commands_tx_;
    s.outbound = outbound_tx_;
    s.session_id = "media-session-1";
    s.expires_at_ms = expires_at_ms;
    s.operator_connection_id = 1;
    s.generation = 1;
    s.capture_bounds = std::make_shared<core::input_broker::SharedCaptureBounds>();
    s.snapshot = std::make_shared<desktop_dispatch::DesktopStreamSnapshotLock>();
    s.start_input_worker = [this](InputWorkerStart start) {
      worker_ = std::make_shared<InputWorkerStart>(std::move(start));
      return Status<std::string>{};
    };
    return s;
  }

  // Its own host root, whose ProgramData takes the event log.
  ostrel::testing::ScopedHostRoot host_;
  SignalSender outbound_tx_;
  SignalReceiver outbound_rx_;
  CommandSender commands_tx_;
  CommandReceiver commands_rx_;
  std::string offer_;
  std::shared_ptr<InputWorkerStart> worker_;
};

TEST_F(Session, AnswersAChromiumOfferAndStartsTheInputWorker) {
  auto session = GstSession::create(offer_, {}, setup(unix_time_ms() + 60'000));
  ASSERT_TRUE(session.ok()) << session.error();
  // Gathering runs on webrtcbin's own thread from the moment the answer is
  // applied; the candidates it finds still come after the answer.
  SignalMessage message{EndSignal{}};
  ASSERT_EQ(outbound_rx_.try_receive(message), ReceiveStatus::kReceived);
  ASSERT_TRUE(std::holds_alternative<AnswerSignal>(message)) << signal_type(message);
  const auto& answer = std::get<AnswerSignal>(message).sdp;
  EXPECT_NE(answer.find("a=rtpmap:" + std::to_string((*session)->payload_type()) + " H264/90000"), std::string::npos);
  EXPECT_NE(answer.find("a=ssrc:" + std::to_string((*session)->ssrc())), std::string::npos);
  EXPECT_NE(answer.find("m=application"), std::string::npos);
  ASSERT_NE(worker_, nullptr);
  EXPECT_EQ(worker_->session_id, "media-session-1");
  EXPECT_TRUE(worker_->session_alive->load());
  const auto log = testing::event_log_messages(host_.program_data());
  EXPECT_NE(std::find(log.begin(), log.end(), "GStreamer SDP answer queued for Control signaling"), log.end());

  // Dropping the session tells the input worker to leave.
  auto alive = worker_->session_alive;
  session->reset();
  EXPECT_FALSE(alive->load());
}

TEST_F(Session, PushTakesOneUnitAtATimeUpTo8MiBAndMarksDeltaUnits) {
  auto created = GstSession::create(offer_, {}, setup(unix_time_ms() + 60'000));
  ASSERT_TRUE(created.ok()) << created.error();
  GstSession& session = **created;
  // The appsrc's pad, watched for the buffers it pushes out.
  GstElementPtr appsrc(gst_bin_get_by_name(GST_BIN(session.pipeline()), "ostrel_src"));
  GstPadPtr pad(gst_element_get_static_pad(appsrc.get(), "src"));
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<std::size_t, bool>> buffers;  // size, delta flag
  } seen;
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard lock(s->mu);
        s->buffers.emplace_back(gst_buffer_get_size(b), GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT));
        return GST_PAD_PROBE_DROP;
      },
      &seen, nullptr);

  EncodedH264Frame too_big;
  too_big.annex_b.assign(kMaxAccessUnitBytes + 1, 0);
  auto refused = session.push(std::move(too_big));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->outcome, PushOutcome::kNotNow);
  ASSERT_TRUE(refused->returned.has_value());
  EXPECT_EQ(refused->returned->annex_b.size(), kMaxAccessUnitBytes + 1);

  auto wait_drained = [&](std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(seen.mu);
        if (seen.buffers.size() >= count && session.queued_buffers() == 0) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  };
  EncodedH264Frame key;
  key.annex_b.assign(kMaxAccessUnitBytes, 0);
  key.keyframe = true;
  auto taken = session.push(std::move(key));
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_EQ(taken->outcome, PushOutcome::kAccepted);
  ASSERT_TRUE(wait_drained(1));
  EncodedH264Frame delta;
  delta.annex_b.assign(1000, 0);
  ASSERT_EQ(session.push(std::move(delta))->outcome, PushOutcome::kAccepted);
  ASSERT_TRUE(wait_drained(2));
  std::lock_guard lock(seen.mu);
  ASSERT_EQ(seen.buffers.size(), 2u);
  EXPECT_EQ(seen.buffers[0], std::make_pair(kMaxAccessUnitBytes, false));
  EXPECT_EQ(seen.buffers[1], std::make_pair(std::size_t{1000}, true));
  EXPECT_EQ(session.pushed_units(), 2u);
}

TEST_F(Session, FailuresOfTheConstructionAnswerTheirTexts) {
  struct Case {
    const char* name;
    std::string offer;
    std::uint64_t expires_at_ms;
    std::string session_id;
    std::string error;
  } cases[] = {
      {"expired offer", offer_, 1, "media-session-1", std::string(kInvalidOfferMetadata)},
      {"invalid session id", offer_, unix_time_ms() + 60'000, "bad id!", std::string(kInvalidOfferMetadata)},
      {"no H.264", std::regex_replace(offer_, std::regex("H264"), "H265"), unix_time_ms() + 60'000,
       "media-session-1", ""},
  };
  for (const auto& c : cases) {
    SessionSetup s = setup(c.expires_at_ms);
    s.session_id = c.session_id;
    auto session = GstSession::create(c.offer, {}, std::move(s));
    ASSERT_FALSE(session.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(session.error(), c.error) << c.name;
    }
    EXPECT_EQ(outbound_rx_.queued(), 0u) << c.name;
    EXPECT_EQ(worker_, nullptr) << c.name;
  }
  // The closed outbound channel of a stopped signaling writer.
  outbound_rx_ = {};
  auto session = GstSession::create(offer_, {}, setup(unix_time_ms() + 60'000));
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.error(), kSignallingWriterStopped);
}

// A promise webrtcbin never answers is given up at its limit with the text
// of that step, and nothing reaches the browser.
TEST_F(Session, APromiseThatIsNeverAnsweredEndsTheConstructionWithItsText) {
  struct Case {
    const char* promise;
    const char* error;
  } cases[] = {
      {"set-remote-description", "webrtcbin rejected the remote offer"},
      {"create-answer", "webrtcbin could not create an SDP answer"},
      {"set-local-description", "webrtcbin could not apply its SDP answer"},
  };
  for (const auto& c : cases) {
    SessionSetup s = setup(unix_time_ms() + 60'000);
    s.promise_limit = 300ms;
    s.hold_promise = [&](std::string_view promise) { return promise == c.promise; };
    auto session = GstSession::create(offer_, {}, std::move(s));
    ASSERT_FALSE(session.ok()) << c.promise;
    EXPECT_EQ(session.error(), c.error) << c.promise;
    EXPECT_EQ(outbound_rx_.queued(), 0u) << c.promise;
    EXPECT_EQ(worker_, nullptr) << c.promise;
  }
}

// A pipeline that cannot start says why in GStreamer's own words.
TEST_F(GstTest, APipelineThatCannotStartGivesGStreamersError) {
  GError* raw = nullptr;
  GstElement* launched = gst_parse_launch("filesrc location=/nonexistent/ostrel-media ! fakesink", &raw);
  if (launched != nullptr) gst_object_ref_sink(launched);
  GstElementPtr pipeline(launched);
  GErrorPtr error(raw);
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  auto started = start_pipeline(pipeline.get());
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  ASSERT_FALSE(started.ok());
  const std::string prefix = "could not start GStreamer pipeline: ";
  ASSERT_EQ(started.error().rfind(prefix, 0), 0u) << started.error();
  // filesrc's own words ("Resource not found." in this locale).
  EXPECT_GT(started.error().size(), prefix.size());
  EXPECT_NE(started.error(), prefix + "state change failed");
}

}  // namespace
}  // namespace ostrel::service::webrtc
