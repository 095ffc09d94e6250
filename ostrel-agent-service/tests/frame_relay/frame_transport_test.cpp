#include "frame_relay/frame_transport.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service {
namespace {

using namespace std::chrono_literals;

// Both media peers behind one sender, with what they answer.
class FakeSender final : public WebRtcSender {
 public:
  bool can_accept_frame() const override { return accept; }
  bool is_active() const override { return active; }
  std::optional<NetworkFeedback> network_feedback() const override { return feedback; }
  std::optional<TransportFeedbackContext> transport_feedback_context() const override { return context; }
  NetworkKeyframePacerCounts network_keyframe_pacer_counts() const override { return counts; }
  void set_media_wakeup(const WakeSender& w) override { wakeup.emplace(w); }
  bool take_keyframe_request() override {
    // Primary and observer are both asked, every time.
    const bool any = primary_request || observer_request;
    primary_request = false;
    observer_request = false;
    ++takes;
    return any;
  }
  bool publish_owned(EncodedH264Frame frame) override {
    if (!accept) return false;
    published.push_back(std::move(frame));
    return true;
  }

  bool accept = true;
  bool active = true;
  std::optional<NetworkFeedback> feedback;
  std::optional<TransportFeedbackContext> context;
  NetworkKeyframePacerCounts counts{3, 2, 1, true};
  std::optional<WakeSender> wakeup;
  bool primary_request = false;
  bool observer_request = false;
  int takes = 0;
  std::vector<EncodedH264Frame> published;
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto creds = core::AgentCredentials::open(dir_.path() / "data");
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    transport_ = std::make_unique<HttpFrameTransport>(std::move(creds).value());
  }
  ostrel::testing::ScopedHostRoot root_;
  ostrel::testing::TempDir dir_;
  std::unique_ptr<HttpFrameTransport> transport_;
};

TEST_F(Transport, WithoutASenderNothingIsAcceptedAndNothingIsAsked) {
  EXPECT_FALSE(transport_->screen_media_ready());
  EXPECT_FALSE(transport_->h264_uses_webrtc());
  EXPECT_FALSE(transport_->can_accept_frame());
  EXPECT_FALSE(transport_->take_keyframe_request());
  EXPECT_FALSE(transport_->network_feedback());
  EXPECT_FALSE(transport_->transport_feedback_context());
  EXPECT_EQ(transport_->network_pli_counts(), NetworkKeyframePacerCounts{});
  auto [wake, receiver] = make_wake_channel(1);
  transport_->set_media_wakeup(wake);
  auto sent = transport_->post_h264_frame_owned("https://x/agents/d/frames/h264", EncodedH264Frame{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "verified WebRTC peer is required for screen media");
  EXPECT_TRUE(transport_->invalidate_frame_cache("not even a URL").ok());
}

TEST_F(Transport, JpegAndVp9AreAlwaysRefused) {
  auto sender = std::make_shared<FakeSender>();
  auto transport = HttpFrameTransport::with_webrtc(std::move(transport_), sender);
  auto jpeg = transport->post_frame("https://x/agents/d/frames", EncodedFrame{}, {});
  ASSERT_FALSE(jpeg.ok());
  EXPECT_EQ(jpeg.error(), "verified WebRTC peer is required for screen media");
  auto vp9 = transport->post_vp9_frame("https://x/agents/d/frames/vp9", {});
  ASSERT_FALSE(vp9.ok());
  EXPECT_EQ(vp9.error(), "verified WebRTC peer is required for screen media");
}

TEST_F(Transport, WithASenderQuestionsAndUnitsGoToItsPeers) {
  auto sender = std::make_shared<FakeSender>();
  sender->feedback = NetworkFeedback{0.1f, 20, MediaInstant{} + 1s, 4, 9, false};
  sender->context = TransportFeedbackContext{std::nullopt, 4, MediaInstant{} + 1s};
  auto transport = HttpFrameTransport::with_webrtc(std::move(transport_), sender);
  EXPECT_TRUE(transport->screen_media_ready());
  EXPECT_TRUE(transport->can_accept_frame());
  EXPECT_EQ(transport->network_feedback()->sample_id, 9u);
  EXPECT_EQ(transport->transport_feedback_context()->peer_generation, 4u);
  EXPECT_EQ(transport->network_pli_counts(), (NetworkKeyframePacerCounts{3, 2, 1, true}));
  auto [wake, receiver] = make_wake_channel(1);
  transport->set_media_wakeup(wake);
  EXPECT_TRUE(sender->wakeup);

  sender->primary_request = true;
  sender->observer_request = true;
  EXPECT_TRUE(transport->take_keyframe_request());
  EXPECT_FALSE(transport->take_keyframe_request());  // neither request was left behind

  EncodedH264Frame unit;
  unit.sequence = 12;
  unit.annex_b = {0, 0, 0, 1, 0x65};
  const auto* bytes = unit.annex_b.data();
  ASSERT_TRUE(transport->post_h264_frame_owned("ignored", std::move(unit)).ok());
  ASSERT_EQ(sender->published.size(), 1u);
  EXPECT_EQ(sender->published[0].annex_b.data(), bytes);  // moved, not copied
  sender->accept = false;
  auto refused = transport->post_h264_frame_owned("ignored", EncodedH264Frame{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "verified WebRTC peer is required for screen media");
  sender->active = false;
  EXPECT_FALSE(transport->screen_media_ready());
}

TEST_F(Transport, TheDeviceIdIsTheSecondLastSegment) {
  EXPECT_EQ(stream_profile_device_id("https://h/api/v2/agents/dev-1/stream-profile").value(), "dev-1");
  EXPECT_EQ(stream_profile_device_id("anything/at/all/dev-2/x").value(), "dev-2");
  EXPECT_EQ(stream_profile_device_id("dev-3/").value(), "dev-3");
  for (const char* url : {"https://h/agents//stream-profile", "no-slash-at-all", "/stream-profile"}) {
    auto id = stream_profile_device_id(url);
    ASSERT_FALSE(id.ok()) << url;
    EXPECT_EQ(id.error(), "stream profile endpoint has no device id") << url;
    auto fetched = transport_->fetch_stream_profile(url);
    ASSERT_FALSE(fetched.ok());
    EXPECT_EQ(fetched.error(), "stream profile endpoint has no device id");
  }
  const auto options = HttpFrameTransport::http_options();
  EXPECT_EQ(options.request_timeout, 10s);
  EXPECT_EQ(options.connect_timeout, 10s);
  EXPECT_EQ(options.max_reply_bytes, 65'536u);
}

}  // namespace
}  // namespace ostrel::service
