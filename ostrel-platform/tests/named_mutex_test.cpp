#include "ostrel/platform/named_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/security.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

NamedMutex make(std::string_view name) {
  auto m = NamedMutex::create(name, kSddl);
  EXPECT_TRUE(m.ok()) << (m.ok() ? 0u : m.error());
  return m.ok() ? std::move(m).value() : NamedMutex();
}

// Runs `body` on a thread of its own and waits for it.
template <typename F>
void on_other_thread(F body) {
  std::thread t(body);
  t.join();
}

class NamedMutexTest : public ::testing::Test {
 protected:
  void TearDown() override { faults::clear(); }
  ostrel::testing::ScopedHostRoot root_;
};

TEST_F(NamedMutexTest, OwnershipBelongsToTheAcquiringThread) {
  NamedMutex mine = make("Global\\Ostrel-Test-Owner");
  ASSERT_EQ(mine.wait(0ms), MutexWait::kAcquired);
  // The owner may take it again; every acquisition needs its release.
  ASSERT_EQ(mine.wait(0ms), MutexWait::kAcquired);

  NamedMutex theirs = make("Global\\Ostrel-Test-Owner");
  on_other_thread([&] {
    EXPECT_EQ(theirs.wait(0ms), MutexWait::kTimedOut);
    auto released = theirs.release();
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error(), kMutexErrorNotOwner);
  });

  ASSERT_TRUE(mine.release().ok());
  on_other_thread([&] { EXPECT_EQ(theirs.wait(0ms), MutexWait::kTimedOut); });
  ASSERT_TRUE(mine.release().ok());
  EXPECT_FALSE(mine.release().ok());

  // Closing a handle leaves ownership alone.
  on_other_thread([&] {
    EXPECT_EQ(theirs.wait(0ms), MutexWait::kAcquired);
    theirs.close();
  });
  EXPECT_FALSE(theirs.valid());
}

TEST_F(NamedMutexTest, TimedWaitsEndAtTheTimeOutOrWhenReleased) {
  NamedMutex holder = make("Global\\Ostrel-Test-Timed");
  NamedMutex waiter = make("Global\\Ostrel-Test-Timed");
  std::atomic<bool> held{false};
  std::atomic<bool> let_go{false};
  std::thread owner([&] {
    ASSERT_EQ(holder.wait(0ms), MutexWait::kAcquired);
    held = true;
    while (!let_go) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(holder.release().ok());
  });
  while (!held) std::this_thread::sleep_for(1ms);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waiter.wait(60ms), MutexWait::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);

  let_go = true;
  EXPECT_EQ(waiter.wait(5000ms), MutexWait::kAcquired);
  owner.join();
  EXPECT_TRUE(waiter.release().ok());
}

TEST_F(NamedMutexTest, AThreadThatEndsOwningTheMutexAbandonsItOnce) {
  NamedMutex m = make("Global\\Ostrel-Test-Thread-End");
  on_other_thread([&] { ASSERT_EQ(m.wait(0ms), MutexWait::kAcquired); });
  EXPECT_EQ(m.wait(1000ms), MutexWait::kAbandoned);
  ASSERT_TRUE(m.release().ok());
  EXPECT_EQ(m.wait(0ms), MutexWait::kAcquired);
  ASSERT_TRUE(m.release().ok());
}

TEST_F(NamedMutexTest, AProcessThatEndsOrIsKilledOwningTheMutexAbandonsIt) {
  for (const char* then : {"exit", "sleep"}) {
    SCOPED_TRACE(then);
    const std::string name = std::string("Global\\Ostrel-Test-Process-") + then;
    const fs::path ready = root_.root() / (std::string("held-") + then);
    NamedMutex m = make(name);

    auto job = Job::create();
    ASSERT_TRUE(job.ok());
    ProcessOptions o;
    o.executable = OSTREL_PROCESS_TEST_CHILD;
    o.arguments = {"hold-mutex", name, ready.string(), then};
    o.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + root_.root().string()};
    auto child = start_process(o, &*job);
    ASSERT_TRUE(child.ok()) << child.error().message;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(ready));

    if (std::string_view(then) == "sleep") {
      EXPECT_EQ(m.wait(0ms), MutexWait::kTimedOut);
      job->close();
    } else {
      EXPECT_EQ(child->process.wait().code, 0u);
    }
    EXPECT_EQ(m.wait(5000ms), MutexWait::kAbandoned);
    ASSERT_TRUE(m.release().ok());
    EXPECT_EQ(m.wait(0ms), MutexWait::kAcquired);
    ASSERT_TRUE(m.release().ok());
  }
}

TEST_F(NamedMutexTest, NamesAreExactAndChecked) {
  NamedMutex upper = make("Global\\Ostrel-Test-Case");
  NamedMutex lower = make("Global\\ostrel-test-case");
  ASSERT_EQ(upper.wait(0ms), MutexWait::kAcquired);
  on_other_thread([&] { EXPECT_EQ(lower.wait(0ms), MutexWait::kAcquired); });
  ASSERT_TRUE(upper.release().ok());

  struct Bad {
    std::string name;
    std::string sddl;
    std::uint32_t code;
  };
  const Bad bad[] = {
      {"", std::string(kSddl), kMutexErrorInvalidName},
      {"Global\\", std::string(kSddl), kMutexErrorInvalidName},
      {"Global\\a\\b", std::string(kSddl), kMutexErrorInvalidName},
      {"Global\\" + std::string(kMaxMutexNameBytes, 'x'), std::string(kSddl), kMutexErrorInvalidName},
      {"Global\\Ostrel-Test-Sddl", "D:P(Z;;GA;;;SY)", kMutexErrorInvalidParameter},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto m = NamedMutex::create(b.name, b.sddl);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), b.code);
  }
  // The longest name is fine, and a long name gets a file of its own.
  NamedMutex longest = make("Global\\" + std::string(kMaxMutexNameBytes - 7, 'y'));
  EXPECT_EQ(longest.wait(0ms), MutexWait::kAcquired);
  ASSERT_TRUE(longest.release().ok());
}

TEST_F(NamedMutexTest, LocalNamesAreTheCallersSessionsAndExistWhileAHandleIsOpen) {
  auto in_session = [](std::uint32_t session) {
    tokens::ProcessIdentity identity;
    identity.token.user_sid = "S-1-5-21-1-2-3-1001";
    identity.token.session_id = session;
    ASSERT_TRUE(tokens::record_process_identity(current_process_id(), identity).ok());
  };
  in_session(2);
  auto first = NamedMutex::create_owned("Local\\OstrelAgentTray", kSddl);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->already_existed());
  on_other_thread([&] { EXPECT_EQ(first->wait(0ms), MutexWait::kTimedOut) << "the creator owns it"; });
  auto second = NamedMutex::create_owned("Local\\OstrelAgentTray", kSddl);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->already_existed());
  in_session(3);
  auto elsewhere = NamedMutex::create_owned("Local\\OstrelAgentTray", kSddl);
  ASSERT_TRUE(elsewhere.ok());
  EXPECT_FALSE(elsewhere->already_existed()) << "another session's object";
  in_session(2);
  second->close();
  ASSERT_TRUE(first->release().ok());
  first->close();
  // The last handle closed: the object is gone, whatever its file says.
  auto again = NamedMutex::create_owned("Local\\OstrelAgentTray", kSddl);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->already_existed());
  ASSERT_TRUE(again->release().ok());
}

TEST_F(NamedMutexTest, TheCreatorAppliesTheDescriptor) {
  NamedMutex m = make("Global\\Ostrel-Test-Descriptor");
  auto recorded = read_sddl(root_.root() / "kernel" / "mutexes" / "global" / "Ostrel-Test-Descriptor");
  ASSERT_TRUE(recorded.ok()) << recorded.error().message;
  EXPECT_EQ(*recorded, kSddl);
  // Opening it again with another descriptor changes nothing.
  auto again = NamedMutex::create("Global\\Ostrel-Test-Descriptor", "D:P(A;;GA;;;WD)");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*read_sddl(root_.root() / "kernel" / "mutexes" / "global" / "Ostrel-Test-Descriptor"), kSddl);
}

TEST_F(NamedMutexTest, InjectedFailuresOfCreateAndWait) {
  faults::inject("CreateMutexW", 1450);
  auto refused = NamedMutex::create("Global\\Ostrel-Test-Faults", kSddl);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), 1450u);
  NamedMutex m = make("Global\\Ostrel-Test-Faults");
  faults::inject("WaitForSingleObject", 6);
  EXPECT_EQ(m.wait(0ms), MutexWait::kFailed);
  EXPECT_EQ(m.wait(0ms), MutexWait::kAcquired);
  ASSERT_TRUE(m.release().ok());
}

}  // namespace
}  // namespace ostrel::platform
