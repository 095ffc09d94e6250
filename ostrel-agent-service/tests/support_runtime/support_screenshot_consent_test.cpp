#include "support_runtime/screenshot_consent.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ostrel/platform/security.hpp"
#include "support/support_world.hpp"
#include "support_runtime/room_queries.hpp"
#include "support_runtime/runtime_config.hpp"
#include "support_runtime/windows_ui.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::ReplyLineWindow;
using testing::SupportWorld;
using testing::TestServices;

class ScreenshotConsentTest : public ::testing::Test {
 protected:
  ScreenshotConsentTest() : world_(SupportWorld::Options{.require_local_confirmation = true}) {}
  fs::path marker() const { return world_.data_dir() / "support-screenshot-prompt.pending"; }
  void write_marker(const std::string& id, std::uint64_t expires) {
    testing::write_file(marker(), screenshot_prompt_marker_text({id, expires}));
  }
  void age(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  std::uint64_t soon() const { return now_ms() + 60'000; }

  SupportWorld world_;
  TestServices services_;
};

TEST(ScreenshotPromptDigest, BindsTheRequestAndItsExpiry) {
  EXPECT_EQ(kScreenshotDigestDomain.size(), 27u);
  // SHA-256 of the 27 domain bytes, 0x00, "abc", 0x00 and eight 0x00 bytes.
  EXPECT_EQ(screenshot_prompt_digest("abc", 0), "f366973e11dfbf4d3385e72224649c71d8ffb1301badf8202a09b85ca8558e05");
  EXPECT_NE(screenshot_prompt_digest("abc", 1), screenshot_prompt_digest("abc", 0));
  EXPECT_NE(screenshot_prompt_digest("abd", 0), screenshot_prompt_digest("abc", 0));
  EXPECT_EQ(screenshot_prompt_marker_text({"shot-1", 42}), R"({"request_id":"shot-1","expires_at_ms":42})");
  EXPECT_TRUE(parse_screenshot_prompt_marker(R"( {"expires_at_ms":42,"request_id":"x"} )").ok());
  for (const char* bad : {R"({"request_id":"x"})", R"({"request_id":"x","expires_at_ms":1,"more":1})",
                          R"({"request_id":"x","request_id":"y","expires_at_ms":1})", R"({"request_id":"x","expires_at_ms":-1})",
                          ""}) {
    EXPECT_FALSE(parse_screenshot_prompt_marker(bad).ok()) << bad;
  }
}

TEST_F(ScreenshotConsentTest, TheRequestIsCheckedBeforeAnything) {
  const std::uint64_t now = 1'700'000'000'000;
  services_.now = [now] { return now; };
  const struct {
    const char* name;
    std::string id;
    std::uint64_t expiry;
    std::string_view code;
  } cases[] = {
      {"an empty id", "", now + 1000, kScreenshotGrantInvalid},
      {"a slash", "shot/1", now + 1000, kScreenshotGrantInvalid},
      {"129 bytes", std::string(129, 's'), now + 1000, kScreenshotGrantInvalid},
      {"more than 8 hours", "shot-1", now + 28'800'001, kScreenshotGrantInvalid},
      {"expired", "shot-1", now, kScreenshotSuperseded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(authorize_screenshot(c.id, c.expiry, services_).error(), c.code);
  }
  world_.write_policy(testing::kPolicyRevision, false, false);
  EXPECT_TRUE(authorize_screenshot("a.b:c_d-1", now + 28'800'000, services_).ok());
  EXPECT_EQ(services_.barrier_calls, 0);
  EXPECT_EQ(services_.questions, 0);
  EXPECT_FALSE(fs::exists(marker()));
  world_.remove_policy();
  EXPECT_EQ(authorize_screenshot("shot-1", now + 1000, services_).error(), kPolicyUnavailable);
}

TEST_F(ScreenshotConsentTest, TheConsoleUserIsAskedWithOneMarkerOnTheMachine) {
  ReplyLineWindow window;
  bool active_while_shown = false;
  bool peer_input_while_shown = true;
  window.while_shown = [&] {
    active_while_shown = screenshot_prompt_is_active(world_.data_dir());
    peer_input_while_shown = allow_peer_input("media-session-1", "7", 1);
    EXPECT_EQ(*platform::read_sddl(marker()), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    EXPECT_EQ(authorize_screenshot("shot-2", soon()).error(), kScreenshotBusy) << "a second question at once";
  };
  window.install();
  const std::uint64_t expiry = soon();
  ASSERT_TRUE(authorize_screenshot("shot-1", expiry).ok());
  EXPECT_TRUE(active_while_shown);
  EXPECT_FALSE(peer_input_while_shown);
  EXPECT_FALSE(fs::exists(marker())) << "released afterwards";
  EXPECT_FALSE(screenshot_prompt_is_active(world_.data_dir()));
  const Json request = Json::parse(window.last_request_line);
  EXPECT_EQ(request["kind"], "confirm");
  EXPECT_EQ(request["scope"], (Json{{"scope", "screenshot"}, {"request_id", "shot-1"}, {"expires_at_ms", expiry}}));
  EXPECT_EQ(request["grant_digest"], screenshot_prompt_digest("shot-1", expiry));
  EXPECT_EQ(request["user_binding"], *world_.binding());

  window.decision = "deny";
  window.while_shown = {};
  EXPECT_EQ(authorize_screenshot("shot-3", soon()).error(), kConfirmationDenied);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(ScreenshotConsentTest, ChangesWhileTheQuestionIsShownSupersedeIt) {
  ReplyLineWindow window;
  window.install();
  std::uint64_t shift = 0;
  services_.now = [&] { return now_ms() + shift; };
  window.while_shown = [&] { shift = 120'000; };
  EXPECT_EQ(authorize_screenshot("late", soon(), services_).error(), kScreenshotSuperseded) << "approved too late";
  shift = 0;
  window.while_shown = [&] { world_.write_policy(testing::kPolicyRevision + 1, true, false); };
  EXPECT_EQ(authorize_screenshot("policy", soon(), services_).error(), kScreenshotSuperseded);
  world_.write_policy(testing::kPolicyRevision, true, false);
  window.while_shown = {};
  world_.sign_out();
  EXPECT_EQ(authorize_screenshot("nobody", soon(), services_).error(), windows_ui::kConfirmationUnavailable);
  world_.restore_console();
  services_.barrier = [](std::chrono::milliseconds) -> Result<BarrierHold, std::string> {
    return fail(std::string(kHandoffBusy));
  };
  EXPECT_EQ(authorize_screenshot("busy", soon(), services_).error(), kHandoffBusy);
  EXPECT_FALSE(fs::exists(marker())) << "the lease went with the failure";
  reset_runtime_for_testing();
  EXPECT_EQ(authorize_screenshot("uninitialised", soon(), services_).error(), kNotInitialized);
}

TEST_F(ScreenshotConsentTest, StaleFreshAndBrokenMarkers) {
  // A fresh marker of another request: busy, and it counts as active.
  write_marker("other", soon());
  EXPECT_EQ(acquire_screenshot_prompt("shot-1", soon(), now_ms()).error(), kScreenshotBusy);
  EXPECT_TRUE(screenshot_prompt_is_active(world_.data_dir()));
  // Once expired it is removed and the acquisition goes on.
  write_marker("other", now_ms() - 1);
  EXPECT_TRUE(screenshot_prompt_is_active(world_.data_dir())) << "stale but readable";
  {
    auto lease = acquire_screenshot_prompt("shot-1", soon(), now_ms());
    ASSERT_TRUE(lease.ok()) << lease.error();
    EXPECT_EQ(read_screenshot_prompt_marker(marker()).marker.request_id, "shot-1");
  }
  EXPECT_FALSE(fs::exists(marker()));

  // An empty marker, as a crash between creating and writing leaves it.
  testing::write_file(marker(), "");
  EXPECT_EQ(acquire_screenshot_prompt("shot-1", soon(), now_ms()).error(), kScreenshotBusy);
  EXPECT_TRUE(screenshot_prompt_is_active(world_.data_dir()));
  EXPECT_FALSE(allow_peer_input("media-session-1", "7", 1));
  age(marker());
  EXPECT_FALSE(screenshot_prompt_is_active(world_.data_dir())) << "older than any question";
  EXPECT_TRUE(acquire_screenshot_prompt("shot-1", soon(), now_ms()).ok());

  testing::write_file(marker(), std::string(1025, ' '));
  EXPECT_EQ(read_screenshot_prompt_marker(marker()).kind, MarkerRead::Kind::kInvalid);
  fs::remove(marker());
  fs::create_symlink(world_.data_dir() / "elsewhere", marker());
  EXPECT_EQ(read_screenshot_prompt_marker(marker()).kind, MarkerRead::Kind::kInvalid);
  EXPECT_EQ(acquire_screenshot_prompt("shot-1", soon(), now_ms()).error(), kScreenshotStateInvalid);
}

TEST_F(ScreenshotConsentTest, ALeaseRemovesOnlyItsOwnMarker) {
  auto a = acquire_screenshot_prompt("shot-a", now_ms() + 10, now_ms());
  ASSERT_TRUE(a.ok());
  // A's marker goes stale and B takes the place.
  auto b = acquire_screenshot_prompt("shot-b", soon(), now_ms() + 20);
  ASSERT_TRUE(b.ok()) << b.error();
  { auto gone = std::move(a).value(); }
  EXPECT_EQ(read_screenshot_prompt_marker(marker()).marker.request_id, "shot-b");
}

TEST_F(ScreenshotConsentTest, InitialisationClearsExpiredAndBrokenMarkers) {
  const RuntimeConfig config = **support_runtime::config();
  write_marker("old", now_ms() - 1);
  EXPECT_EQ(clear_expired_screenshot_prompt(config), PromptClearing::kRemovedExpired);
  EXPECT_FALSE(fs::exists(marker()));
  write_marker("fresh", soon());
  EXPECT_EQ(clear_expired_screenshot_prompt(config), PromptClearing::kNothing);
  EXPECT_TRUE(fs::exists(marker()));
  testing::write_file(marker(), "{");
  EXPECT_EQ(clear_expired_screenshot_prompt(config), PromptClearing::kNothing) << "broken but young";
  age(marker());
  reset_runtime_for_testing();
  ASSERT_TRUE(init(world_.data_dir(), testing::kSupportDevice, testing::kSupportSigningKeyId,
                   world_.signer().public_key_b64(), RuntimeHost::kCaptureHelper)
                  .ok());
  EXPECT_FALSE(fs::exists(marker()));
  const std::string log = testing::read_file(world_.program_data() / "Ostrel" / "agent.log");
  EXPECT_NE(log.find("Removed an unreadable screenshot prompt marker"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::service::support_runtime
