// The support runtime against the Admin of the test control plane: an
// Agent policy with remote-support settings fetched and cached by the Agent
// policy runtime, and "support_control" grants minted by the Admin side,
// accepted, confirmed by the console user's click in the real support window
// (the service executable's "--support-ui" child on an Xvfb console), and
// asked by the peer-input gate with the ids the WebRTC session passes.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.hpp"
#include "console_session.hpp"
#include "control_plane.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/environment.hpp"
#include "policy/remote_agent_policy_runtime.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/window_launcher.hpp"
#include "support_runtime/windows_ui.hpp"
#include "support_window_driver.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "xvfb.hpp"

namespace ostrel::service::support_runtime {
namespace {

using Json = nlohmann::json;
namespace rap = core::remote_agent_policy;

constexpr const char* kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SupportRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    std::filesystem::create_directories(data_);
    auto creds = core::AgentCredentials::open(data_);
    ASSERT_TRUE(creds.ok());
    auto verifier = core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice,
        data_ / std::string(core::kReplayDirectoryName));
    ASSERT_TRUE(verifier.ok());
    creds->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    creds->configure_admin_verifier(std::move(verifier).value());
    ASSERT_TRUE(creds->store_agent_token("agent-token.0123456789_abcdefghijklmnop").ok());
    creds_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}}.dump()).ok());
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"SSL_CERT_FILE", plane_->ca_file()},
             {"OSTREL_DATA_DIRECTORY", testing::drive_path(data_)},
             {"OSTREL_DEVICE_ID", kDevice},
             {"OSTREL_ADMIN_SIGNING_KEY_ID", plane_->admin_signing_key_id()},
             {"OSTREL_ADMIN_SIGNING_PUBLIC_KEY", plane_->admin_signing_public_key()}}) {
      saved_.emplace_back(name, platform::get_env(name));
      platform::set_env(name, value);
    }
    // The capture helper: LocalSystem in the console session of a signed-in
    // user, whose desktop is an Xvfb display.
    auto xvfb = testing::XvfbServer::start();
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    xvfb_ = std::move(xvfb).value();
    testing::use_console_session(testing::signed_in_session(1, xvfb_->display()));
    testing::place_this_process(testing::console_system_identity(1));
    reset_runtime_for_testing();
    ASSERT_TRUE(init(data_, kDevice, plane_->admin_signing_key_id(), plane_->admin_signing_public_key(),
                     RuntimeHost::kCaptureHelper)
                    .ok());
    // The real window; only the executable differs, a test binary not being
    // the service executable.
    windows_ui::set_window_launcher_for_testing([this](const windows_ui::WindowLaunch& launch) {
      ++windows_;
      windows_ui::WindowLaunch real = launch;
      real.executable = std::filesystem::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
      return windows_ui::launch_support_window(real);
    });
  }
  void TearDown() override {
    windows_ui::set_window_launcher_for_testing({});
    reset_runtime_for_testing();
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        platform::set_env(it->first, *it->second);
      } else {
        platform::unset_env(it->first);
      }
    }
  }

  // The Admin's policy, fetched and cached the way the agent does it.
  void use_policy(const Json& options) {
    ASSERT_TRUE(plane_->control("POST", "/__test/agent-policy", options.dump()).ok());
    core::HttpHeartbeatTransport transport;
    rap::Runtime runtime({plane_->origin() + "/api/v2", kDevice, data_, plane_->admin_signing_key_id(),
                          plane_->admin_signing_public_key()},
                         *creds_, transport, core::system_clocks(), [](std::string_view) {});
    ASSERT_TRUE(runtime.run_pass().ok());
  }
  core::SignedEnvelope mint(const Json& grant) {
    auto answer = plane_->control("POST", "/__test/support/grant", Json{{"device_id", kDevice}, {"grant", grant}}.dump());
    EXPECT_TRUE(answer.ok()) << (answer.ok() ? "" : answer.error());
    auto envelope = core::SignedEnvelope::from_text(Json::parse(*answer)["envelope"].dump());
    EXPECT_TRUE(envelope.ok());
    return *envelope;
  }
  // Accepts a grant that asks the console user, who answers with `button`.
  Result<SupportGrant, std::string> accept_answering(const core::SignedEnvelope& envelope, int button) {
    auto user = std::async(std::launch::async, [this, button] {
      const auto window = testing::wait_for_support_window(u"Ostrel remote support approval");
      return window != platform::window::kNoWindow && testing::click_control(xvfb_->display(), window, button).ok();
    });
    auto accepted = accept_grant(envelope);
    EXPECT_TRUE(user.get()) << "the console user answered";
    return accepted;
  }
  LocalDecision decision() {
    auto room = read_state(data_ / "support-control.json");
    EXPECT_TRUE(room.ok() && room->has_value());
    return (*room)->decision;
  }

  testing::ScopedHostRoot host_;
  std::unique_ptr<testing::XvfbServer> xvfb_;
  testing::TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::unique_ptr<testing::ControlPlane> plane_;
  std::unique_ptr<core::AgentCredentials> creds_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  int windows_ = 0;
};

TEST_F(SupportRuntimeTest, TheAdminsGrantsOrderedConfirmedAndAskedByThePeerInputGate) {
  use_policy({{"revision", 5}, {"remote_support", {{"require_local_confirmation", true}}}});
  const core::SignedEnvelope first =
      mint({{"room_id", "room-a"}, {"media_session_id", "offer-session-1"}, {"operator_connection_id", 17}});
  EXPECT_TRUE(requires_input_fence(first));
  auto accepted = accept_answering(first, testing::kApproveSessionButton);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(windows_, 1);
  EXPECT_EQ(decision(), LocalDecision::kApproved);
  EXPECT_TRUE(room_view_allowed("room-a"));
  EXPECT_TRUE(allow_peer_input("offer-session-1", "17", 1));
  EXPECT_FALSE(allow_peer_input("room-a", "17", 1)) << "the room id is not the controller session";
  EXPECT_FALSE(requires_input_fence(first));

  // The same envelope again (a replay) is the grant in force: no question.
  ASSERT_TRUE(accept_grant(first).ok());
  EXPECT_EQ(windows_, 1);

  // A new epoch the console user refuses; the room then refuses newer ones.
  const core::SignedEnvelope next = mint({{"room_id", "room-a"}, {"epoch", "next"}, {"operator_connection_id", 18}});
  EXPECT_TRUE(requires_input_fence(next));
  EXPECT_EQ(accept_answering(next, testing::kDenyButton).error(), kConfirmationDenied);
  EXPECT_EQ(decision(), LocalDecision::kDenied);
  EXPECT_FALSE(allow_peer_input("offer-session-1", "18", 2));
  EXPECT_EQ(accept_grant(mint({{"room_id", "room-a"}, {"epoch", "next"}})).error(), kConfirmationDenied);
  EXPECT_EQ(accept_grant(mint({{"room_id", "room-b"}})).error(), kRoomActive);

  // The Admin ends the room; another room can follow.
  auto revoked = accept_grant(mint({{"room_id", "room-a"}, {"controller_kind", "none"}, {"epoch", "next"}}));
  ASSERT_TRUE(revoked.ok()) << revoked.error();
  EXPECT_EQ(decision(), LocalDecision::kRevoked);
  ASSERT_TRUE(accept_answering(mint({{"room_id", "room-b"}}), testing::kApproveSessionButton).ok());
  EXPECT_EQ(windows_, 3);
  EXPECT_EQ(decision(), LocalDecision::kApproved);
}

TEST_F(SupportRuntimeTest, AGrantOfAnotherPolicyRevisionIsRefused) {
  use_policy({{"revision", 5}});
  const core::SignedEnvelope old = mint({{"room_id", "room-a"}});
  use_policy({{"revision", 6}});
  EXPECT_EQ(accept_grant(old).error(), kPolicyMismatch);
  auto fresh = accept_grant(mint({{"room_id", "room-a"}}));
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(windows_, 0) << "no confirmation asked by this policy";
  EXPECT_TRUE(allow_peer_input("media-session-1", "1", 1));
}

}  // namespace
}  // namespace ostrel::service::support_runtime
