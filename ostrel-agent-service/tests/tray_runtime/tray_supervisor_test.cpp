#include "tray_runtime/supervisor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "policy/tray.hpp"
#include "tray_runtime/update_flag.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::tray_runtime {
namespace {

namespace fs = std::filesystem;
namespace rap = core::remote_agent_policy;
using namespace std::chrono_literals;
using testing::read_file;
using testing::ScopedHostRoot;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t kStart = 1'765'000'000'000;

class UpdateFlagTest : public ::testing::Test {
 protected:
  void SetUp() override { set_updating(false); }
  void TearDown() override { set_updating(false); }
  void at(std::uint64_t ms) { clock_.set_wall_ms(ms); }
  core::FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{kStart}}};
};

TEST_F(UpdateFlagTest, TheFirstRaiseHoldsForThirtyMinutes) {
  EXPECT_FALSE(updating_in_effect(kStart));
  set_updating(true, *clock_.clocks().wall);
  EXPECT_EQ(UPDATING_SINCE_MS.load(), kStart);
  at(kStart + 600'000);
  set_updating(true, *clock_.clocks().wall);
  EXPECT_EQ(UPDATING_SINCE_MS.load(), kStart) << "a raise 10 minutes later keeps the first start";
  EXPECT_TRUE(updating_in_effect(kStart + 1'800'000));
  EXPECT_FALSE(updating_in_effect(kStart + 1'800'001));
  EXPECT_FALSE(updating_in_effect(kStart - 1)) << "a start later than now reads as not set";
  at(kStart + 1'800'001);
  set_updating(true, *clock_.clocks().wall);
  EXPECT_EQ(UPDATING_SINCE_MS.load(), kStart + 1'800'001) << "past the window: a new one";
  set_updating(false);
  EXPECT_EQ(UPDATING_SINCE_MS.load(), 0u);
  EXPECT_FALSE(UPDATING.load());
  at(kStart + 2'000'000);
  set_updating(true, *clock_.clocks().wall);
  EXPECT_EQ(UPDATING_SINCE_MS.load(), kStart + 2'000'000);

  UPDATING_SINCE_MS.store(0);
  EXPECT_FALSE(updating_in_effect(kStart + 2'000'000)) << "set without a start is not raised";
}

TEST_F(UpdateFlagTest, ConcurrentRaisesKeepOneStart) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([this] { set_updating(true, *clock_.clocks().wall); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(UPDATING_SINCE_MS.load(), kStart);
  EXPECT_TRUE(UPDATING.load());
}

// A status publisher over a scripted policy and marker, in a host root
// whose ProgramData holds OstrelControl.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_updating(false);
    fs::create_directories(host_.program_data() / "OstrelControl");
    hooks_.configured_policy = [this]() -> Result<rap::ConfiguredPolicy, std::string> {
      if (!policy_) return rap::ConfiguredPolicy{};
      rap::ConfiguredPolicy active;
      active.state = rap::ConfiguredPolicyState::kActive;
      active.policy = *policy_;
      return active;
    };
    hooks_.mark_tray_component = [this](const Result<rap::ConfiguredPolicy, std::string>&, std::uint64_t revision,
                                        rap::AgentPolicyComponentState state,
                                        std::optional<rap::AgentPolicyComponentReason> reason) -> Status<std::string> {
      marks_.push_back({revision, state, reason});
      if (marker_fails_) return fail(std::string("marker store unavailable"));
      return {};
    };
    hooks_.log = [this](std::string_view line) { log_.emplace_back(line); };
  }
  void TearDown() override { set_updating(false); }

  StatusPublisher publisher() {
    return StatusPublisher(host_.program_data(), data_.path(), clock_.clocks(), hooks_);
  }
  fs::path status_file() const { return host_.program_data() / "OstrelControl" / "TrayStatus" / "status.json"; }
  void with_policy(std::uint64_t revision, rap::TrayMode mode) {
    rap::ResolvedAgentPolicy p;
    p.schema_version = 1;
    p.defaults_version = 1;
    p.revision = revision;
    p.effective.tray.mode = mode;
    policy_ = p;
  }

  struct Mark {
    std::uint64_t revision;
    rap::AgentPolicyComponentState state;
    std::optional<rap::AgentPolicyComponentReason> reason;
  };
  ScopedHostRoot host_;
  TempDir data_;
  core::FakeClock clock_{std::chrono::system_clock::time_point{std::chrono::milliseconds{kStart}}};
  SupervisorHooks hooks_;
  std::optional<rap::ResolvedAgentPolicy> policy_;
  bool marker_fails_ = false;
  std::vector<Mark> marks_;
  std::vector<std::string> log_;
};

TEST_F(PublisherTest, TheStatusCarriesPolicyPreferenceFlagAndLease) {
  StatusPublisher p = publisher();
  ASSERT_TRUE(p.publish());
  EXPECT_EQ(read_file(status_file()),
            R"({"schema_version":1,"policy":"inherit_local","local_enabled":false,"updating":false,)"
            R"("active_until_ms":null,"updated_at_ms":1765000000000})");
  EXPECT_TRUE(marks_.empty()) << "no policy, no marker";

  with_policy(4, rap::TrayMode::kDisabled);
  ASSERT_TRUE(core::tray::save_local_enabled(data_.path(), true));
  write_file(data_.path() / "tray-session.json", R"({"active_until_ms":1765000010000,"schema_version":1})");
  set_updating(true, *clock_.clocks().wall);
  clock_.advance(2s);
  ASSERT_TRUE(p.publish());
  auto read = core::tray::read_public_status(host_.program_data());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->policy, rap::TrayMode::kDisabled);
  EXPECT_TRUE(read->local_enabled);
  EXPECT_TRUE(read->updating);
  EXPECT_EQ(read->active_until_ms, 1'765'000'010'000u);
  EXPECT_EQ(read->updated_at_ms, kStart + 2000);

  clock_.advance(30min);
  ASSERT_TRUE(p.publish());
  EXPECT_FALSE(core::tray::read_public_status(host_.program_data())->updating) << "past its 30-minute window";
  EXPECT_FALSE(core::tray::read_public_status(host_.program_data())->active_until_ms) << "the lease ran out";
}

TEST_F(PublisherTest, TheTrayMarkerIsReportedOncePerOutcome) {
  with_policy(4, rap::TrayMode::kEnabled);
  StatusPublisher p = publisher();
  ASSERT_TRUE(p.publish());
  ASSERT_TRUE(p.publish());
  ASSERT_EQ(marks_.size(), 1u);
  EXPECT_EQ(marks_[0].revision, 4u);
  EXPECT_EQ(marks_[0].state, rap::AgentPolicyComponentState::kApplied);
  EXPECT_FALSE(marks_[0].reason);

  // A link in place of TrayStatus stops the write: the marker says so, once.
  const fs::path folder = host_.program_data() / "OstrelControl" / "TrayStatus";
  fs::remove_all(folder);
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), folder);
  EXPECT_FALSE(p.publish());
  EXPECT_FALSE(p.publish());
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  ASSERT_EQ(marks_.size(), 2u);
  EXPECT_EQ(marks_[1].state, rap::AgentPolicyComponentState::kError);
  EXPECT_EQ(marks_[1].reason, rap::AgentPolicyComponentReason::kApplyFailed);
  fs::remove(folder);
  ASSERT_TRUE(p.publish());
  with_policy(5, rap::TrayMode::kEnabled);
  ASSERT_TRUE(p.publish());
  ASSERT_EQ(marks_.size(), 4u);
  EXPECT_EQ(marks_[2].state, rap::AgentPolicyComponentState::kApplied);
  EXPECT_EQ(marks_[3].revision, 5u);
}

TEST_F(PublisherTest, AFailedMarkIsRetriedEveryPassAndLoggedAtMostEvery30s) {
  with_policy(4, rap::TrayMode::kEnabled);
  marker_fails_ = true;
  StatusPublisher p = publisher();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(p.publish());
    clock_.advance(2s);
  }
  EXPECT_EQ(marks_.size(), 3u);
  EXPECT_EQ(log_, std::vector<std::string>{"Tray policy application marker could not be updated"});
  clock_.advance(30s);
  ASSERT_TRUE(p.publish());
  EXPECT_EQ(log_.size(), 2u);
  marker_fails_ = false;
  ASSERT_TRUE(p.publish());
  ASSERT_TRUE(p.publish());
  EXPECT_EQ(marks_.size(), 5u) << "accepted once, then quiet";
}

TEST_F(PublisherTest, RunPublishesUntilStoppedThenRemovesTheStatus) {
  std::atomic<bool> stop{false};
  // Real clocks: the loop's 2 s pause is cut short by the stop flag.
  const core::Clocks real = core::system_clocks();
  std::thread supervisor([&] { run(stop, data_.path(), real, hooks_); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(status_file()) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(status_file()));
  const auto asked = std::chrono::steady_clock::now();
  core::request_stop(stop);
  supervisor.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_FALSE(fs::exists(status_file()));
}

TEST_F(PublisherTest, WithoutProgramDataTheSupervisorEndsAtOnce) {
  platform::faults::inject("SHGetKnownFolderPath", 0x80004005);
  std::atomic<bool> stop{false};
  run(stop, data_.path(), clock_.clocks(), hooks_);
  EXPECT_EQ(log_, std::vector<std::string>{"Tray launch failure session=0 stage=program_data_directory"});
  EXPECT_FALSE(fs::exists(status_file()));
}

}  // namespace
}  // namespace ostrel::service::tray_runtime
