// Processes and jobs on Windows: kill-on-close jobs, full exit codes, the
// standard handles and the bounded readers. The stand-in's cases are in
// process_test.cpp.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include "ostrel/platform/process.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;

// Wine keeps job objects' kill-on-close and termination but not every limit.
using testing::under_wine;

Result<StartedProcess, IoError> start_child(std::vector<std::string> arguments, Job* job,
                                            StdioSpec out = StdioSpec::null(), StdioSpec in = StdioSpec::null()) {
  ProcessOptions o;
  o.executable = kChild;
  o.arguments = std::move(arguments);
  o.standard_output = out;
  o.standard_input = in;
  return start_process(o, job);
}

TEST(ProcessJobWin32, AChildInAKillOnCloseJobEndsWithTheJob) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto child = start_child({"sleep", "600000"}, &*job);
  ASSERT_TRUE(child.ok()) << child.error().text();
  EXPECT_EQ(child->process.wait_for(200ms), WaitOutcome::kTimedOut);
  job->close();
  EXPECT_EQ(child->process.wait_for(60s), WaitOutcome::kExited);
  EXPECT_TRUE(child->process.exit_status().has_value());
}

TEST(ProcessJobWin32, TerminateEndsTheJobsChildrenWithTheCode) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto first = start_child({"sleep", "600000"}, &*job);
  auto second = start_child({"sleep", "600000"}, &*job);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(job->terminate(77).ok());
  EXPECT_EQ(first->process.wait().code, 77u);
  EXPECT_EQ(second->process.wait().code, 77u);
  auto after = start_child({"exit", "3"}, &*job);
  ASSERT_TRUE(after.ok()) << "the job stays usable";
  EXPECT_EQ(after->process.wait().code, 3u);
}

TEST(ProcessJobWin32, ALimitOfOneProcessRefusesTheSecond) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(job->set_limits({.active_processes = 1}).ok());
  if (under_wine()) GTEST_SKIP() << "Wine 8 accepts a job's active-process limit but does not enforce it";
  auto first = start_child({"sleep", "600000"}, &*job);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(start_child({"sleep", "600000"}, &*job).ok());
}

TEST(ProcessWin32, TheFullThirtyTwoBitExitCodeAndSuspendedStarts) {
  auto wide = start_child({"exit", "0xC0000409"}, nullptr);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->process.wait().code, 0xC0000409u);

  ProcessOptions o;
  o.executable = kChild;
  o.arguments = {"exit", "5"};
  o.suspended = true;
  auto suspended = start_process(o);
  ASSERT_TRUE(suspended.ok());
  EXPECT_EQ(suspended->process.wait_for(300ms), WaitOutcome::kTimedOut);
  ASSERT_TRUE(suspended->process.resume().ok());
  EXPECT_EQ(suspended->process.wait().code, 5u);

  std::atomic<bool> cancel{true};
  auto sleeper = start_child({"sleep", "600000"}, nullptr);
  ASSERT_TRUE(sleeper.ok());
  EXPECT_EQ(sleeper->process.wait_for(Process::kInfinite, &cancel), WaitOutcome::kCancelled);
  ASSERT_TRUE(sleeper->process.terminate(9).ok());
  EXPECT_EQ(sleeper->process.wait().code, 9u);
}

TEST(ProcessWin32, OutputIsBoundedAndInputIsWrittenThenClosed) {
  auto spew = start_child({"spew", "100000"}, nullptr, StdioSpec::pipe());
  ASSERT_TRUE(spew.ok());
  auto out = BoundedPipeReader::start(std::move(spew->stdout_pipe), 1000);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(spew->process.wait().code, 0u);
  const CapturedOutput captured = out->join_for(60s);
  EXPECT_EQ(captured.bytes, std::string(1000, 'o'));
  EXPECT_TRUE(captured.truncated);
  EXPECT_FALSE(captured.error.has_value());

  auto cat = start_child({"cat"}, nullptr, StdioSpec::pipe(), StdioSpec::pipe());
  ASSERT_TRUE(cat.ok());
  auto reader = BoundedPipeReader::start(std::move(cat->stdout_pipe), 1 << 20);
  auto writer = PipeWriter::start(std::move(cat->stdin_pipe), std::string(200000, 'z'));
  ASSERT_TRUE(reader.ok() && writer.ok());
  EXPECT_TRUE(writer->join_for(60s).ok());
  EXPECT_EQ(cat->process.wait().code, 0u);
  EXPECT_EQ(reader->join_for(60s).bytes, std::string(200000, 'z'));
}

TEST(ProcessWin32, AReaderGivesUpOnAPipeThatStaysOpen) {
  auto pipe = create_pipe();
  ASSERT_TRUE(pipe.ok());
  auto reader = BoundedPipeReader::start(std::move(pipe->read), 100);
  ASSERT_TRUE(reader.ok());
  const CapturedOutput captured = reader->join_for(200ms);
  EXPECT_TRUE(captured.cut_off);
  EXPECT_TRUE(captured.bytes.empty());
}

TEST(ProcessWin32, WhatCannotBeStartedIsRefused) {
  ProcessOptions o;
  o.executable = "C:\\no\\such\\program.exe";
  auto missing = start_process(o);
  ASSERT_FALSE(missing.ok());
  const std::uint32_t code = win32_error_of(missing.error());
  EXPECT_TRUE(code == 2 || code == 3) << code;
  o.executable = "relative.exe";
  EXPECT_EQ(start_process(o).error().kind, IoErrorKind::kInvalidInput);
}

}  // namespace
}  // namespace ostrel::platform

#endif
