// The sealed stream-profile poll against the test control plane: the frame
// transport's checks of each answer, and a frame relay that polls and applies
// the profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control_plane.hpp"
#include "frame_relay/frame_relay.hpp"
#include "frame_relay/frame_transport.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::service {
namespace {

using Json = nlohmann::json;
using ostrel::testing::ControlPlane;
using ostrel::testing::TempDir;

constexpr const char* kDevice = "dev-stream-1";
constexpr const char* kRoute = "POST /api/v2/agents/:device_id/stream-profile";

class StreamProfilePoll : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    auto creds = core::AgentCredentials::open(data_.path() / "data");
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
    auto verifier = core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice,
        data_.path() / "data" / core::kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok()) << core::message(verifier.error());
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds_->configure_admin_verifier(std::move(verifier).value());
    ASSERT_TRUE(creds_->store_agent_token("agent-token.0123456789_abcdefghijklmnop").ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());
    base_ = plane_->origin() + "/api/v2";
    url_ = base_ + "/agents/" + kDevice + "/stream-profile";
  }

  std::unique_ptr<HttpFrameTransport> transport() {
    core::HeartbeatHttpOptions options = HttpFrameTransport::http_options();
    options.extra_ca_file = plane_->ca_file();
    return std::make_unique<HttpFrameTransport>(*creds_, std::make_shared<core::HeartbeatHttpAgent>(options));
  }
  void script(const std::string& behaviours) { ASSERT_TRUE(plane_->script(kRoute, behaviours).ok()); }

  ostrel::testing::ScopedHostRoot root_;
  TempDir data_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<core::AgentCredentials> creds_;
  std::string base_;
  std::string url_;
};

TEST_F(StreamProfilePoll, ReadsTheSealedProfileAndChecksEveryAnswer) {
  auto t = transport();
  auto first = t->fetch_stream_profile(url_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->profile, (StreamProfile{1280, 800, 30, StreamCodec::kH264, 2'000'000, true}));
  EXPECT_EQ(first->keyframe_request_id, 0u);
  auto requests = plane_->requests(kRoute);
  ASSERT_TRUE(requests.ok());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse((*requests)[0].opened).at("payload"), nullptr);
  EXPECT_EQ(Json::parse((*requests)[0].opened).at("device_id"), kDevice);

  struct Case {
    const char* name;
    std::string behaviour;
    std::string error;
  } cases[] = {
      {"no content", R"({"mode":"no_content"})", "HTTP status 204"},
      {"status mismatch", R"({"mode":"status_mismatch"})", "stream profile response status mismatch"},
      {"signed error status", R"({"mode":"status_mismatch","signed_status":500})",
       "stream profile response status mismatch"},
      {"oversized", R"({"mode":"oversized"})", "encrypted stream profile response exceeded limit"},
      {"transport error", R"({"status":503})", "HTTP status 503"},
      {"zero fps", R"({"mode":"profile","profile":{"max_width":1280,"max_height":720,"max_fps":0}})",
       "stream profile dimensions or FPS are outside supported limits"},
      {"fraction", R"({"mode":"raw_payload","payload":"{\"max_width\":1280,\"max_height\":720,\"max_fps\":30.0}"})",
       "invalid signed stream profile JSON: "},
  };
  for (const Case& c : cases) {
    script("[" + c.behaviour + "]");
    auto answer = t->fetch_stream_profile(url_);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().rfind(c.error, 0), 0u) << c.name << ": " << answer.error();
  }
  script(R"([{"mode":"exact_size","bytes":65536}])");
  auto exact = t->fetch_stream_profile(url_);
  EXPECT_TRUE(exact.ok()) << exact.error();
}

TEST_F(StreamProfilePoll, TheRelayAppliesH264ProfilesAndNoticesKeyframeRequests) {
  auto relay = FrameRelay::create(base_, kDevice, transport());
  ASSERT_TRUE(relay.ok()) << relay.error().message();
  auto [wake, woken] = make_wake_channel(4);
  (*relay)->set_media_wakeup(wake);
  ASSERT_TRUE(plane_->set_state(Json{{"stream_profile",
                                      {{"max_width", 1920},
                                       {"max_height", 1080},
                                       {"max_fps", 60},
                                       {"codec", "h264"},
                                       {"target_bitrate_bps", 4'000'000},
                                       {"adaptive_bitrate", false}}},
                                     {"keyframe_request_id", 1}}
                                    .dump())
                  .ok());
  auto applied = (*relay)->refresh_stream_profile();
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, (StreamProfile{1920, 1080, 60, StreamCodec::kH264, 4'000'000, false}));
  EXPECT_EQ((*relay)->capture_max_fps(), 60u);
  EXPECT_EQ(woken.queued(), 1u);

  script(R"([{"mode":"codec","codec":"vp9"},{"mode":"keyframe","keyframe_request_id":2}])");
  ASSERT_TRUE((*relay)->refresh_stream_profile().ok());
  EXPECT_EQ((*relay)->current_profile().codec, StreamCodec::kH264);
  auto bumped = (*relay)->refresh_stream_profile();
  ASSERT_TRUE(bumped.ok());
  EXPECT_TRUE((*relay)->keyframe_wanted());

  script(R"([{"mode":"no_content"}])");
  auto failed = (*relay)->refresh_stream_profile();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "frame HTTP transport failed: HTTP status 204");
  EXPECT_EQ((*relay)->current_profile().max_fps, 60u);
}

}  // namespace
}  // namespace ostrel::service
