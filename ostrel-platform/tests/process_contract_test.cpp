// The process facility as both hosts give it, in the Linux and the Windows
// test programs: what a child does to its pipes while it runs reaches the
// reader then.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "ostrel/platform/process.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;

// A child that closes its output, its error output and an inherited pipe
// while it runs: each reader sees its pipe end at once, not when the child
// has gone. Nothing but the child holds them.
TEST(ProcessContract, PipesAChildClosesWhileItRunsEndThen) {
  if (testing::under_wine()) {
    GTEST_SKIP() << "Wine 8 gives the readers no end of a pipe the child closes while it runs, though the "
                    "starter holds none of the child's ends";
  }
  auto extra = create_pipe();
  ASSERT_TRUE(extra.ok()) << extra.error().text();
  ProcessOptions options;
  options.executable = kChild;
  options.arguments = {"close-output", "120000", std::to_string(extra->write.native())};
  options.standard_output = StdioSpec::pipe();
  options.standard_error = StdioSpec::pipe();
  options.inherited_handles = {extra->write.native()};
  auto started = start_process(options);
  ASSERT_TRUE(started.ok()) << started.error().text();
  extra->write.close();
  auto out = BoundedPipeReader::start(std::move(started->stdout_pipe), 1024);
  auto err = BoundedPipeReader::start(std::move(started->stderr_pipe), 1024);
  auto inherited = BoundedPipeReader::start(std::move(extra->read), 1024);
  ASSERT_TRUE(out.ok() && err.ok() && inherited.ok());

  const CapturedOutput output = out->join_for(20s);
  EXPECT_FALSE(output.cut_off) << "the output ended while the child ran";
  EXPECT_EQ(output.bytes, "closing\n");
  EXPECT_FALSE(err->join_for(20s).cut_off) << "the error output too";
  EXPECT_FALSE(inherited->join_for(20s).cut_off) << "and the inherited pipe";
  EXPECT_EQ(started->process.wait_for(0ms), WaitOutcome::kTimedOut) << "the child still runs";

  ASSERT_TRUE(started->process.terminate(7).ok());
  EXPECT_EQ(started->process.wait().code, 7u);
}

}  // namespace
}  // namespace ostrel::platform
