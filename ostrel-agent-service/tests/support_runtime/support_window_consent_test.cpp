// The consent road of the support runtime answered in the real support
// window on an Xvfb console: the console user clicks, and the grant or the
// screenshot is allowed or refused accordingly; and the session status
// window the manager keeps on that console while the room is live.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "console_session.hpp"
#include "support/real_support_window.hpp"
#include "support/support_world.hpp"
#include "support_runtime/acceptance.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/screenshot_consent.hpp"
#include "support_runtime/status_window.hpp"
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

// The manager's passes on a thread of their own, as in the service, with the
// service executable as the window.
class StatusWindowOnTheConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ostrel::testing::XvfbServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    xvfb_ = std::move(started).value();
    SupportWorld::Options options;
    options.show_session_window_when_tray_active = true;
    world_ = std::make_unique<SupportWorld>(options);
    auto console = world_->console();
    console.x_display = xvfb_->display();
    ostrel::testing::use_console_session(console);
  }
  void TearDown() override {
    core::request_stop(stop_);
    if (manager_.joinable()) manager_.join();
  }
  void start_manager() {
    manager_ = std::thread([this] {
      auto world = windows_ui::real_status_manager_world();
      world.start = [](const windows_ui::DesiredStatus& d) {
        return windows_ui::start_status_window(d, std::filesystem::path(OSTREL_SERVICE_HOST));
      };
      windows_ui::StatusManager manager(std::move(world));
      while (!stop_.load()) {
        manager.run_pass();
        std::this_thread::sleep_for(windows_ui::kStatusPassEvery);
      }
    });
  }

  std::unique_ptr<ostrel::testing::XvfbServer> xvfb_;
  std::unique_ptr<SupportWorld> world_;
  std::atomic<bool> stop_{false};
  std::thread manager_;
};

TEST_F(StatusWindowOnTheConsole, StopSessionEndsTheRoomAndPeerInputAndTheWindowGoes) {
  GrantSpec spec;
  spec.show_session_window_when_tray_active = true;
  auto accepted = accept_grant(world_->grant(spec));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  ASSERT_TRUE(allow_peer_input("media-session-1", "7", 1));
  start_manager();
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support session", std::chrono::seconds(90));
  ASSERT_NE(window, platform::window::kNoWindow);
  ASSERT_TRUE(ostrel::testing::click_control(xvfb_->display(), window, ostrel::testing::kStopSessionButton).ok());
  EXPECT_TRUE(ostrel::testing::eventually([&] {
    auto room = read_state(world_->room_path());
    return room.ok() && room->has_value() && (*room)->decision == LocalDecision::kStopped;
  }, std::chrono::seconds(30)));
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 1));
  EXPECT_TRUE(ostrel::testing::wait_until_closed(window, std::chrono::seconds(30)));
}

TEST_F(StatusWindowOnTheConsole, TheWindowGoesWhenTheRoomEndsElsewhere) {
  GrantSpec spec;
  spec.show_session_window_when_tray_active = true;
  ASSERT_TRUE(accept_grant(world_->grant(spec)).ok());
  start_manager();
  const auto window = ostrel::testing::wait_for_support_window(u"Ostrel remote support session", std::chrono::seconds(90));
  ASSERT_NE(window, platform::window::kNoWindow);
  ASSERT_TRUE(stop_room("room-1", 1).ok());
  EXPECT_TRUE(ostrel::testing::wait_until_closed(window, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace ostrel::service::support_runtime
