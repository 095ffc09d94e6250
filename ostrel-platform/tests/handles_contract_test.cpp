// The handle facility's contract on both hosts: process handles opened,
// waited on, duplicated into a child and taken back, and closed. Windows
// lists every handle of a process, the stand-in only its broker's, so the
// cases look for the handles they made among the ones listed.
#include "ostrel/platform/handles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <optional>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_info.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform::handles {
namespace {

bool holds(std::uint32_t pid, HandleValue value) {
  const std::vector<HandleValue> values = open_handle_values(pid);
  return std::find(values.begin(), values.end(), value) != values.end();
}

// A child that only waits, and a handle to it with the right to duplicate.
// It has started up by the time a case runs: a child still making handles of
// its own could take the value of one a case has just closed there.
class HandleContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ProcessOptions o;
    o.executable = OSTREL_PROCESS_TEST_CHILD;
    o.arguments = {"close-output", "30000"};
    o.standard_output = StdioSpec::pipe();
    auto started = start_process(o);
    ASSERT_TRUE(started.ok()) << started.error().message;
    child_.emplace(std::move(started).value());
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (said.find('\n') == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never said it had started";
      auto available = child_->stdout_pipe.bytes_available();
      ASSERT_TRUE(available.ok()) << available.error().text();
      if (*available == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      char buffer[16];
      auto n = child_->stdout_pipe.read(buffer, std::min(sizeof buffer, *available));
      ASSERT_TRUE(n.ok() && *n > 0);
      said.append(buffer, *n);
    }
    ASSERT_EQ(said, "closing\n");
    auto h = open_process(kProcessDupHandle, child_->process.id());
    ASSERT_TRUE(h.ok()) << h.error();
    child_handle_ = *h;
  }
  void TearDown() override {
    faults::clear();
    if (child_ && !child_->process.exit_status()) {
      (void)child_->process.terminate(1);
      child_->process.wait();
    }
    if (child_handle_ != kNullHandle) (void)close_handle(child_handle_);
  }
  bool own(HandleValue value) const { return holds(current_process_id(), value); }
  bool theirs(HandleValue value) const { return holds(child_->process.id(), value); }

  ostrel::testing::ScopedHostRoot root_;
  std::optional<StartedProcess> child_;
  HandleValue child_handle_ = kNullHandle;
};

TEST_F(HandleContract, OpenAndCloseProcessHandles) {
  auto query = open_process(kProcessQueryLimitedInformation, child_->process.id());
  ASSERT_TRUE(query.ok());
  EXPECT_NE(*query, child_handle_);
  EXPECT_TRUE(own(child_handle_));
  EXPECT_TRUE(own(*query));
  EXPECT_TRUE(close_handle(*query).ok());
  EXPECT_FALSE(own(*query));
  EXPECT_EQ(close_handle(kNullHandle).error(), kErrorInvalidHandle);
  EXPECT_TRUE(close_handle(kCurrentProcess).ok());  // the pseudo handle
  EXPECT_EQ(open_process(kProcessDupHandle, 0).error(), kErrorInvalidParameter);
}

TEST_F(HandleContract, DuplicateIntoAnotherProcessAndCloseItThere) {
  auto there = duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess);
  ASSERT_TRUE(there.ok()) << there.error();
  EXPECT_NE(*there, kNullHandle);
  EXPECT_TRUE(theirs(*there));
  // Taken back with DUPLICATE_CLOSE_SOURCE: a copy here, none there.
  auto back = duplicate_handle(child_handle_, *there, kCurrentProcess, 0, false,
                               kDuplicateSameAccess | kDuplicateCloseSource);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_FALSE(theirs(*there));
  EXPECT_TRUE(own(*back));
  EXPECT_TRUE(close_handle(*back).ok());
}

TEST_F(HandleContract, ClosingInAnotherProcessWithNoTarget) {
  if (ostrel::platform::testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 refuses DUPLICATE_CLOSE_SOURCE without a target process (ERROR_INVALID_HANDLE)";
  }
  auto there = duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess);
  ASSERT_TRUE(there.ok());
  EXPECT_TRUE(theirs(*there));
  auto closed = duplicate_handle(child_handle_, *there, kNullHandle, 0, false, kDuplicateCloseSource);
  ASSERT_TRUE(closed.ok()) << closed.error();
  EXPECT_EQ(*closed, kNullHandle);
  EXPECT_FALSE(theirs(*there));
}

TEST_F(HandleContract, RefusedDuplications) {
  auto query_only = open_process(kProcessQueryLimitedInformation, child_->process.id());
  ASSERT_TRUE(query_only.ok());
  EXPECT_EQ(duplicate_handle(kCurrentProcess, child_handle_, *query_only, 0, false, kDuplicateSameAccess).error(),
            kErrorAccessDenied);
  EXPECT_EQ(duplicate_handle(kCurrentProcess, child_handle_, kNullHandle, 0, false, 0).error(), kErrorInvalidHandle);
  // A copy without SAME_ACCESS takes the access asked for.
  auto weak = duplicate_handle(kCurrentProcess, child_handle_, kCurrentProcess, kSynchronize, false, 0);
  ASSERT_TRUE(weak.ok());
  EXPECT_EQ(duplicate_handle(kCurrentProcess, child_handle_, *weak, 0, false, kDuplicateSameAccess).error(),
            kErrorAccessDenied);
  faults::inject("DuplicateHandle", kErrorAccessDenied);
  EXPECT_EQ(duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess).error(),
            kErrorAccessDenied);
  auto copy = duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess);
  EXPECT_TRUE(copy.ok());
  EXPECT_TRUE(close_handle(*query_only).ok());
  EXPECT_TRUE(close_handle(*weak).ok());
}

TEST_F(HandleContract, HandlesOfAProcessThatEndedAreGone) {
  auto there = duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess);
  ASSERT_TRUE(there.ok());
  EXPECT_TRUE(theirs(*there));
  const std::uint32_t pid = child_->process.id();
  ASSERT_TRUE(child_->process.terminate(1).ok());
  child_->process.wait();
  EXPECT_TRUE(open_handle_values(pid).empty());
  EXPECT_EQ(duplicate_handle(kCurrentProcess, child_handle_, child_handle_, 0, false, kDuplicateSameAccess).error(),
            kErrorAccessDenied);
}

TEST_F(HandleContract, WaitingOnAProcessHandleTellsWhetherItHasEnded) {
  auto sync = open_process(kSynchronize, child_->process.id());
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(wait_for_single_object(*sync, 0), kWaitTimeout);
  EXPECT_EQ(wait_for_single_object(*sync, 30), kWaitTimeout);
  EXPECT_EQ(wait_for_single_object(child_handle_, 0), kWaitFailed) << "opened without SYNCHRONIZE";
  ASSERT_TRUE(child_->process.terminate(3).ok());
  EXPECT_EQ(wait_for_single_object(*sync, 5000), kWaitObject0);
  child_->process.wait();
  EXPECT_EQ(wait_for_single_object(*sync, 0), kWaitObject0);
  EXPECT_TRUE(close_handle(*sync).ok());
}

}  // namespace
}  // namespace ostrel::platform::handles
