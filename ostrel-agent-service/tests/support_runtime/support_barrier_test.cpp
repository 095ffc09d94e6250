#include "support_runtime/cua_barrier.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <thread>

#include "eventually.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/security.hpp"
#include "support/support_world.hpp"
#include "support_runtime/runtime_config.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::SupportWorld;

// The error of a result, or nothing: a result that unexpectedly succeeded
// fails the expectation instead of aborting the test binary.
template <typename R>
auto error_of(const R& result) -> std::optional<std::decay_t<decltype(result.error())>> {
  if (result.ok()) return std::nullopt;
  return result.error();
}

class BarrierTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::faults::clear(); }
  fs::path marker() const { return world_.data_dir() / "cua-worker-in-flight.json"; }
  SupportWorld world_;
};

TEST_F(BarrierTest, OneHolderAtATimeAcrossThreads) {
  auto held = acquire_cua_barrier(0ms);
  ASSERT_TRUE(held.ok()) << held.error();
  std::atomic<bool> second_has_it{false};
  std::atomic<bool> tried{false};
  std::thread other([&] {
    EXPECT_EQ(error_of(acquire_cua_barrier(0ms)), kHandoffBusy);
    tried = true;
    auto later = acquire_cua_barrier(5000ms);
    EXPECT_TRUE(later.ok());
    second_has_it = true;
  });
  // Held until the other thread has been refused, however late it starts.
  for (int i = 0; i < 3000 && !tried; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(tried);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_has_it);
  { auto released = std::move(held).value(); }
  other.join();
  EXPECT_TRUE(second_has_it);
  EXPECT_TRUE(acquire_cua_barrier(0ms).ok()) << "the second thread's guard released it";
}

TEST_F(BarrierTest, NoWaitLastsLongerThanFiveSeconds) {
  auto held = acquire_cua_barrier(0ms);
  ASSERT_TRUE(held.ok());
  std::thread other([] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(acquire_cua_barrier(10s)), kHandoffBusy);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 8s);
  });
  other.join();
}

TEST_F(BarrierTest, AnAbandonedBarrierIsBusyOnceThenWorks) {
  for (const char* then : {"exit", "sleep"}) {
    SCOPED_TRACE(then);
    const fs::path ready = world_.host_root() / (std::string("ready-") + then);
    auto job = platform::Job::create();
    ASSERT_TRUE(job.ok());
    auto peer = world_.start_peer({"hold-barrier", ready.string(), then}, *job);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(ready); }));
    if (std::string_view(then) == "sleep") {
      EXPECT_EQ(error_of(acquire_cua_barrier(0ms)), kHandoffBusy) << "held, not yet abandoned";
      job->close();
    } else {
      EXPECT_EQ(peer->process.wait().code, 0u);
    }
    EXPECT_EQ(error_of(acquire_cua_barrier(1000ms)), kHandoffBusy);
    EXPECT_TRUE(acquire_cua_barrier(0ms).ok());
  }
}

TEST_F(BarrierTest, AnyMarkerBlocksTheBarrier) {
  fs::create_directory(marker());
  EXPECT_EQ(error_of(acquire_cua_barrier(0ms)), kWorkerCleanupUnconfirmed);
  fs::remove(marker());
  fs::create_symlink(world_.data_dir() / "nowhere", marker());
  EXPECT_EQ(error_of(acquire_cua_barrier(0ms)), kWorkerCleanupUnconfirmed);
  fs::remove(marker());
  // The refusal released the mutex again.
  std::thread([] { EXPECT_TRUE(acquire_cua_barrier(0ms).ok()); }).join();

  reset_runtime_for_testing();
  EXPECT_EQ(error_of(acquire_cua_barrier(0ms)), kNotInitialized);
  EXPECT_EQ(error_of(begin_cua_worker()), kNotInitialized);
}

TEST_F(BarrierTest, TheWorkerMarkerIsCreatedNewAndRemovedOnlyWhenUnchanged) {
  auto held = acquire_cua_barrier(0ms);
  ASSERT_TRUE(held.ok());
  auto lease = begin_cua_worker();
  ASSERT_TRUE(lease.ok()) << lease.error();
  EXPECT_EQ(lease->path, marker());
  const std::string text = testing::read_file(marker());
  EXPECT_EQ(text, lease->text);
  EXPECT_EQ(text.rfind(R"({"schema_version":1,"pid":)" + std::to_string(::getpid()) + R"(,"sequence":)", 0), 0u);
  EXPECT_NE(text.find(R"(,"started_at_ms":)"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(*platform::read_sddl(marker()), "O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(error_of(begin_cua_worker()), kWorkerMarkerCreateFailed);

  // A changed marker is not ours to remove.
  testing::write_file(marker(), text + "\n");
  EXPECT_EQ(error_of(finish_cua_worker(*lease)), kWorkerCleanupUnconfirmed);
  EXPECT_TRUE(fs::exists(marker()));
  std::string other_sequence = text;
  other_sequence.replace(other_sequence.find(R"("sequence":)") + 11, 1, "9");
  testing::write_file(marker(), other_sequence);
  EXPECT_EQ(error_of(finish_cua_worker(*lease)), kWorkerCleanupUnconfirmed);
  testing::write_file(marker(), text);
  EXPECT_TRUE(finish_cua_worker(*lease).ok());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_EQ(error_of(finish_cua_worker(*lease)), kWorkerCleanupUnconfirmed) << "already gone";
  std::thread([] {
    auto elsewhere = acquire_cua_barrier(0ms);
    ASSERT_FALSE(elsewhere.ok());
    EXPECT_EQ(error_of(elsewhere), kHandoffBusy) << "still held above";
  }).join();
}

TEST_F(BarrierTest, AMarkerThatCouldNotBeFinishedIsRemovedAgain) {
  platform::faults::inject("SetNamedSecurityInfoW", 5);
  EXPECT_EQ(error_of(begin_cua_worker()), "support_state_acl_failed");
  EXPECT_FALSE(fs::exists(marker()));
  fs::create_symlink(world_.data_dir() / "nowhere", marker());
  EXPECT_EQ(error_of(begin_cua_worker()), "support_state_reparse_refused");
}

TEST_F(BarrierTest, TheServiceRemovesStaleMarkersAtStart) {
  const RuntimeConfig config = **support_runtime::config();
  const std::uint64_t now = now_ms();
  // A live process of another program.
  auto job = platform::Job::create();
  ASSERT_TRUE(job.ok());
  platform::ProcessOptions sleeper;
  sleeper.executable = "/bin/sleep";
  sleeper.arguments = {"30"};
  auto other = platform::start_process(sleeper, &*job);
  ASSERT_TRUE(other.ok());
  // A live process of this executable: a run of another agent process.
  const pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::sleep(30);
    ::_exit(0);
  }
  struct Reaped {
    pid_t pid;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaped{agent};
  const struct {
    const char* name;
    std::string text;
    bool old_file;
    bool removed;
  } cases[] = {
      {"a process that has ended", cua_marker_text(999'999'999, 1, now), false, true},
      {"a live run of this executable", cua_marker_text(agent, 1, now), false, false},
      {"a run older than the longest", cua_marker_text(agent, 1, now - 61'000), false, true},
      // At start no run of this process exists yet: its pid was an earlier
      // process's.
      {"this process's pid", cua_marker_text(::getpid(), 1, now), false, true},
      {"this process's pid, started in the future", cua_marker_text(::getpid(), 1, now + 600'000), false, true},
      {"another program's pid", cua_marker_text(other->process.id(), 1, now), false, true},
      {"unreadable and fresh", "", false, false},
      {"unreadable and old", "{\"schema", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(marker(), c.text);
    if (c.old_file) fs::last_write_time(marker(), fs::file_time_type::clock::now() - std::chrono::minutes(5));
    const MarkerRecovery recovery = recover_stale_cua_marker(config, now);
    EXPECT_EQ(recovery.removed, c.removed);
    EXPECT_EQ(fs::exists(marker()), !c.removed);
    fs::remove(marker());
  }

  // At the service's init, and logged once.
  testing::write_file(marker(), cua_marker_text(999'999'999, 1, now));
  reset_runtime_for_testing();
  ASSERT_TRUE(init(world_.data_dir(), testing::kSupportDevice, testing::kSupportSigningKeyId,
                   world_.signer().public_key_b64(), RuntimeHost::kService)
                  .ok());
  EXPECT_FALSE(fs::exists(marker()));
  const std::string log = testing::read_file(world_.program_data() / "Ostrel" / "agent.log");
  EXPECT_NE(log.find("Removed the computer-use worker marker left by process 999999999"), std::string::npos);

  // The capture helper leaves markers alone.
  testing::write_file(marker(), cua_marker_text(999'999'999, 1, now));
  reset_runtime_for_testing();
  ASSERT_TRUE(init(world_.data_dir(), testing::kSupportDevice, testing::kSupportSigningKeyId,
                   world_.signer().public_key_b64(), RuntimeHost::kCaptureHelper)
                  .ok());
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace ostrel::service::support_runtime
