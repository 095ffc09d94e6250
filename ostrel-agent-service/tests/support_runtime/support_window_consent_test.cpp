// The consent road of the support runtime answered in the real support
// window on an Xvfb console: the console user clicks, and the grant or the
// screenshot is allowed or refused accordingly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "console_session.hpp"
#include "support/real_support_window.hpp"
#include "support/support_world.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/windows_ui.hpp"
#include "support_window_driver.hpp"
#include "xvfb.hpp"

namespace ostrel::service::support_runtime {
namespace {

using testing::GrantSpec;
using testing::SupportWorld;

class ConsentInTheSupportWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    SupportWorld::Options options;
    options.require_local_confirmation = true;
    world_ = std::make_unique<SupportWorld>(options);
    auto console = world_->console();
    console.x_display = xvfb_->display();
    ostrel::testing::use_console_session(console);
    window_ = std::make_unique<ostrel::testing::RealSupportWindow>();
  }

  void answer(int button) {
    const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval");
    ASSERT_NE(window, platform::window::kNoWindow);
    ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, button).ok());
  }

  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::unique_ptr<SupportWorld> world_;
  std::unique_ptr<ostrel::testing::RealSupportWindow> window_;
};

TEST_F(ConsentInTheSupportWindow, AGrantIsApprovedByAClickAndStoredWithTheUsersBinding) {
  GrantSpec spec;
  spec.require_local_confirmation = true;
  const auto envelope = world_->grant(spec);
  auto accepted = std::async(std::launch::async, [&] { return accept_grant(envelope); });
  answer(ostrel::testing::kApproveSessionButton);
  auto grant = accepted.get();
  ASSERT_TRUE(grant.ok()) << grant.error();
  auto room = read_state(world_->room_path());
  ASSERT_TRUE(room.ok() && room->has_value());
  EXPECT_EQ((*room)->decision, LocalDecision::kApproved);
  EXPECT_EQ((*room)->user_binding, world_->binding());
}

TEST_F(ConsentInTheSupportWindow, ADeniedGrantIsRefused) {
  GrantSpec spec;
  spec.require_local_confirmation = true;
  const auto envelope = world_->grant(spec);
  auto accepted = std::async(std::launch::async, [&] { return accept_grant(envelope); });
  answer(ostrel::testing::kDenyButton);
  auto grant = accepted.get();
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error(), kConfirmationDenied);
}

TEST_F(ConsentInTheSupportWindow, AnApprovalAfterTheUserLoggedOnAgainCountsForNobody) {
  GrantSpec spec;
  spec.require_local_confirmation = true;
  const auto envelope = world_->grant(spec);
  auto accepted = std::async(std::launch::async, [&] { return accept_grant(envelope); });
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support approval");
  ASSERT_NE(window, platform::window::kNoWindow);
  // The same user at the same console, but a new logon: another binding.
  auto console = world_->console();
  console.x_display = xvfb_->display();
  console.logon_id = {0x9999, 0};
  ostrel::testing::use_console_session(console);
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, ostrel::testing::kApproveSessionButton).ok());
  auto grant = accepted.get();
  ASSERT_FALSE(grant.ok());
  EXPECT_EQ(grant.error(), windows_ui::kConfirmationUnavailable);
  auto room = read_state(world_->room_path());
  ASSERT_TRUE(room.ok() && room->has_value());
  EXPECT_NE((*room)->decision, LocalDecision::kApproved);
}

TEST_F(ConsentInTheSupportWindow, AScreenshotIsAllowedByAClick) {
  const std::uint64_t expires = now_ms() + 600'000;
  auto authorised = std::async(std::launch::async, [&] { return authorize_screenshot("shot-9", expires); });
  answer(ostrel::testing::kApproveSessionButton);
  auto result = authorised.get();
  EXPECT_TRUE(result.ok()) << result.error();
}

}  // namespace
}  // namespace ostrel::service::support_runtime
