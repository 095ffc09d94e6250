#include "ostrel/platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/file_system.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kChild = OSTREL_PROCESS_TEST_CHILD;
const std::filesystem::path kShell = "/bin/sh";

ProcessOptions child(std::vector<std::string> args) {
  ProcessOptions o;
  o.executable = kChild;
  o.arguments = std::move(args);
  return o;
}

ProcessOptions shell(const std::string& script) {
  ProcessOptions o;
  o.executable = kShell;
  o.arguments = {"-c", script};
  return o;
}

struct Finished {
  ExitStatus status;
  CapturedOutput out;
  CapturedOutput err;
};

// Starts with both outputs on bounded readers and waits for the end.
Finished run_to_end(ProcessOptions o, std::size_t limit = 1 << 20, Job* job = nullptr) {
  o.standard_output = StdioSpec::pipe();
  o.standard_error = StdioSpec::pipe();
  auto started = start_process(o, job);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
  if (!started.ok()) return {};
  auto out = BoundedPipeReader::start(std::move(started->stdout_pipe), limit);
  auto err = BoundedPipeReader::start(std::move(started->stderr_pipe), limit);
  EXPECT_TRUE(out.ok() && err.ok());
  Finished r;
  r.status = started->process.wait();
  r.out = out->join();
  r.err = err->join();
  return r;
}

bool wait_for_file(const std::filesystem::path& p) {
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(p)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

long read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  long pid = 0;
  in >> pid;
  return pid;
}

bool process_exists(long pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(ProcessExitCode, FullThirtyTwoBitCodeAndSignalMapping) {
  struct Case {
    const char* name;
    ProcessOptions options;
    std::uint32_t code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"zero", child({"exit", "0"}), 0, std::nullopt},
      {"above 255", child({"exit", "0x00C0FFEE"}), 0x00C0FFEEu, std::nullopt},
      {"low byte zero", child({"exit", "256"}), 256, std::nullopt},
      {"media watchdog", child({"exit", "44096"}), 44096, std::nullopt},
      {"all ones", child({"exit", "0xFFFFFFFF"}), 0xFFFFFFFFu, std::nullopt},
      {"plain 8-bit exit", shell("exit 7"), 7, std::nullopt},
      // A recorded wide code that disagrees with the real exit status is ignored.
      {"side channel must agree", shell("echo \"$$ 70000\" > \"$OSTREL_EXIT_CODE_FILE\"; exit 3"), 3,
       std::nullopt},
      {"killed by a signal", shell("kill -TERM $$"), 128 + 15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finished r = run_to_end(c.options);
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
  }
}

TEST(ProcessExitCode, TerminateGivesTheRequestedCode) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto a = start_process(child({"sleep", "30000"}), &*job);
  auto b = start_process(child({"sleep", "30000"}), &*job);
  ASSERT_TRUE(a.ok() && b.ok());

  ASSERT_TRUE(a->process.terminate(0).ok());
  EXPECT_EQ(a->process.wait_for(10s), WaitOutcome::kExited);
  EXPECT_EQ(a->process.exit_status()->code, 0u);
  EXPECT_FALSE(a->process.exit_status()->signal);
  EXPECT_EQ(b->process.exit_status(), std::nullopt);  // TerminateProcess hits one process

  ASSERT_TRUE(job->terminate(1).ok());
  EXPECT_EQ(b->process.wait_for(10s), WaitOutcome::kExited);
  EXPECT_EQ(b->process.exit_status()->code, 1u);
  EXPECT_FALSE(b->process.exit_status()->signal);
}

// A start from a sealed image runs the bytes that were put there, whatever
// becomes of the file they came from, and hands the child nothing more.
TEST(ProcessStart, ASealedImageRunsWhatWasReadAndNothingElse) {
  auto bytes = read_whole_file(OSTREL_PROCESS_TEST_CHILD);
  ASSERT_TRUE(bytes.ok());
  auto image = ExecutableImage::create();
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(image->append(*bytes).ok());

  ProcessOptions o = child({"list-fds"});
  o.executable = "/nonexistent/replaced-program";
  o.image = &*image;
  EXPECT_FALSE(start_process(o).ok()) << "an image that can still change is refused";
  ASSERT_TRUE(image->seal().ok());
  EXPECT_FALSE(image->append("more").ok());
  Finished ran = run_to_end(o);
  EXPECT_EQ(ran.status.code, 0u);
  EXPECT_EQ(ran.out.bytes, "0 1 2\n") << "the image's own handle is not inherited";

  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  ProcessOptions exits = child({"exit", "7"});
  exits.executable = "/nonexistent/replaced-program";
  exits.image = &*image;
  auto started = start_process(exits, &*job);
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(started->process.wait().code, 7u) << "in a job too";
}

TEST(ProcessStart, ChildSeesOnlyItsStandardHandles) {
  // Descriptors the parent leaks on purpose (fopen opens without close-on-exec).
  std::vector<FILE*> leaks;
  for (int i = 0; i < 3; ++i) leaks.push_back(std::fopen("/dev/null", "r"));
  auto pipe = create_pipe();
  ASSERT_TRUE(pipe.ok());

  Finished plain = run_to_end(child({"list-fds"}));
  EXPECT_EQ(plain.out.bytes, "0 1 2\n");

  // An extra handle on the list is inherited under its own number.
  auto extra = pipe->write.native();
  ProcessOptions o = child({"write-fd", std::to_string(extra), "via extra handle"});
  o.inherited_handles = {extra};
  Finished wrote = run_to_end(o);
  EXPECT_EQ(wrote.status.code, 0u);
  pipe->write.close();
  auto got = BoundedPipeReader::start(std::move(pipe->read), 1024);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->join().bytes, "via extra handle");

  auto second = create_pipe();
  ASSERT_TRUE(second.ok());
  ProcessOptions listed = child({"list-fds"});
  listed.inherited_handles = {second->read.native()};
  Finished l = run_to_end(listed);
  EXPECT_EQ(l.out.bytes, "0 1 2 " + std::to_string(second->read.native()) + "\n");

  for (FILE* f : leaks) std::fclose(f);
}

TEST(ProcessStart, RefusesWhatCannotBeStarted) {
  ostrel::testing::TempDir dir;
  ostrel::testing::write_file(dir.path() / "plain.txt", "not a program");
  struct Case {
    const char* name;
    std::filesystem::path executable;
    IoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"relative path", "sh", IoErrorKind::kInvalidInput},
      {"missing", dir.path() / "absent", IoErrorKind::kNotFound},
      {"directory", dir.path(), IoErrorKind::kNotRegularFile},
      {"not executable", dir.path() / "plain.txt", IoErrorKind::kPermissionDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions o;
    o.executable = c.executable;
    auto started = start_process(o);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind, c.kind);
  }
  ProcessOptions bad_handle = child({"exit", "0"});
  bad_handle.inherited_handles = {1};
  EXPECT_FALSE(start_process(bad_handle).ok());
}

TEST(ProcessStart, EnvironmentAndWorkingDirectory) {
  ostrel::testing::TempDir dir;
  ProcessOptions o = shell("printf '%s|%s|' \"$OSTREL_T\" \"${HOME-unset}\"; pwd");
  o.environment = std::vector<std::string>{"OSTREL_T=hello world"};
  o.working_directory = dir.path();
  Finished r = run_to_end(o);
  EXPECT_EQ(r.out.bytes, "hello world|unset|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessStart, AChildEnvironmentKeepsTheHostRootOfTheStandIn) {
  ostrel::testing::ScopedHostRoot host;
  const auto env = child_environment({"PATH=/bin", "TMPDIR=/elsewhere"});
  EXPECT_EQ(env[0], "PATH=/bin");
  EXPECT_EQ(env[1], "TMPDIR=/elsewhere") << "the block's own entry wins";
  EXPECT_EQ(std::count(env.begin(), env.end(), "OSTREL_HOST_ROOT=" + host.root().string()), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.rfind("TMPDIR=", 0) == 0; }), 1);
  const auto kept = child_environment({"OSTREL_HOST_ROOT=/other"});
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "OSTREL_HOST_ROOT=/other"), 1);
  EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                          [](const std::string& e) { return e.rfind("OSTREL_HOST_ROOT=", 0) == 0; }),
            1);
}

TEST(ProcessStart, SuspendedChildRunsOnlyAfterResume) {
  ostrel::testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  ProcessOptions o = child({"touch", marker.string()});
  o.suspended = true;
  auto started = start_process(o);
  ASSERT_TRUE(started.ok());
  EXPECT_NE(started->process.id(), 0u);
  EXPECT_EQ(started->process.wait_for(100ms), WaitOutcome::kTimedOut);
  EXPECT_FALSE(std::filesystem::exists(marker));

  ASSERT_TRUE(started->process.resume().ok());
  EXPECT_EQ(started->process.wait().code, 0u);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessStart, ClosingTheJobOfAnUnresumedChildKillsIt) {
  ostrel::testing::TempDir dir;
  const auto marker = dir.path() / "ran";
  ProcessOptions o = child({"touch", marker.string()});
  o.suspended = true;
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto started = start_process(o, &*job);
  ASSERT_TRUE(started.ok());
  job->close();
  ASSERT_EQ(started->process.wait_for(10s), WaitOutcome::kExited);
  EXPECT_EQ(started->process.exit_status()->signal, 9);
  EXPECT_FALSE(started->process.resume().ok());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessStart, ExecFailureAfterResumeIsAnError) {
  // The file passes the checks at start but is gone when the gate opens.
  ostrel::testing::TempDir dir;
  const auto program = dir.path() / "prog";
  std::filesystem::copy_file(kChild, program);
  ProcessOptions o;
  o.executable = program;
  o.suspended = true;
  auto started = start_process(o);
  ASSERT_TRUE(started.ok());
  std::filesystem::remove(program);
  auto resumed = started->process.resume();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().kind, IoErrorKind::kNotFound);
  EXPECT_EQ(started->process.wait_for(10s), WaitOutcome::kExited);
}

TEST(ProcessJob, ClosingTheJobKillsTheWholeTree) {
  struct Case {
    const char* name;
    const char* stay;  // whether the direct child keeps running
  };
  for (const Case c : {Case{"child exited first", "0"}, Case{"child still running", "1"}}) {
    SCOPED_TRACE(c.name);
    ostrel::testing::TempDir dir;
    const auto pidfile = dir.path() / "grandchild.pid";
    auto job = Job::create();
    ASSERT_TRUE(job.ok());
    auto started = start_process(child({"orphan", pidfile.string(), c.stay}), &*job);
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(wait_for_file(pidfile));
    const long grandchild = read_pid(pidfile);
    ASSERT_GT(grandchild, 0);
    if (std::string(c.stay) == "0") {
      EXPECT_EQ(started->process.wait_for(10s), WaitOutcome::kExited);
      EXPECT_EQ(started->process.exit_status()->code, 0u);
    }
    EXPECT_TRUE(process_exists(grandchild));

    job->close();
    EXPECT_FALSE(process_exists(grandchild));
    EXPECT_FALSE(process_exists(started->process.id()));
    EXPECT_EQ(started->process.wait_for(10s), WaitOutcome::kExited);
  }
}

TEST(ProcessJob, TheTreeDiesWithTheProcessHoldingTheJob) {
  ostrel::testing::TempDir dir;
  const auto pidfile = dir.path() / "grandchild.pid";
  auto holder = start_process(child({"nested-job", pidfile.string()}));
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(wait_for_file(pidfile));
  const long grandchild = read_pid(pidfile);
  ASSERT_TRUE(process_exists(grandchild));

  ASSERT_TRUE(holder->process.terminate(9).ok());  // SIGKILL: no clean-up of its own
  EXPECT_EQ(holder->process.wait().code, 9u);
  const auto deadline = Clock::now() + 10s;
  while (process_exists(grandchild) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(process_exists(grandchild));
}

TEST(ProcessJob, TerminateKillsTheTreeAndTheJobStaysUsable) {
  ostrel::testing::TempDir dir;
  const auto pidfile = dir.path() / "grandchild.pid";
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto started = start_process(child({"orphan", pidfile.string(), "1"}), &*job);
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(wait_for_file(pidfile));
  const long grandchild = read_pid(pidfile);

  ASSERT_TRUE(job->terminate(1).ok());
  EXPECT_FALSE(process_exists(grandchild));
  EXPECT_EQ(started->process.wait().code, 1u);

  Finished later = run_to_end(child({"exit", "5"}), 1024, &*job);
  EXPECT_EQ(later.status.code, 5u);

  job->close();
  EXPECT_FALSE(start_process(child({"exit", "0"}), &*job).ok());
}

TEST(ProcessJob, LimitsComeBeforeTheFirstProcessAndRefuseAStartPastThem) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  ASSERT_TRUE(job->set_limits({}).ok()) << "no limit asks nothing of the host";
  JobLimits one;
  one.active_processes = 1;
  if (auto set = job->set_limits(one); !set.ok()) {
    GTEST_SKIP() << "this host has no writable pids cgroup for a job's limit: " << set.error().text();
  }
  auto first = start_process(child({"sleep", "30000"}), &*job);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(start_process(child({"exit", "0"}), &*job).ok()) << "a second active process";
  auto late = job->set_limits(one);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, IoErrorKind::kInvalidInput);
  job->close();
  EXPECT_EQ(first->process.wait_for(10s), WaitOutcome::kExited);
}

TEST(ProcessWait, TimeOutAndCancellationAtTheirMoment) {
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto started = start_process(child({"sleep", "30000"}), &*job);
  ASSERT_TRUE(started.ok());
  Process& p = started->process;

  EXPECT_EQ(p.wait_for(0ms), WaitOutcome::kTimedOut);
  auto t0 = Clock::now();
  EXPECT_EQ(p.wait_for(200ms), WaitOutcome::kTimedOut);
  long waited = elapsed_ms(t0);
  EXPECT_GE(waited, 200);
  EXPECT_LT(waited, 5000);

  std::atomic<bool> stop{false};
  t0 = Clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(150ms);
    stop = true;
  });
  EXPECT_EQ(p.wait_for(Process::kInfinite, &stop), WaitOutcome::kCancelled);
  waited = elapsed_ms(t0);
  setter.join();
  EXPECT_GE(waited, 150);
  EXPECT_LT(waited, 5000);

  // A flag already set is seen before any waiting.
  EXPECT_EQ(p.wait_for(10s, &stop), WaitOutcome::kCancelled);
  EXPECT_EQ(p.exit_status(), std::nullopt);
}

TEST(ProcessPipes, OutputIsBoundedAndFullyDrained) {
  struct Case {
    long bytes;
    std::size_t limit;
    bool truncated;
  };
  for (const Case c : {Case{100000, 4096, true}, Case{4096, 4096, false}, Case{4097, 4096, true},
                       Case{0, 4096, false}}) {
    SCOPED_TRACE(c.bytes);
    Finished r = run_to_end(child({"spew", std::to_string(c.bytes)}), c.limit);
    EXPECT_EQ(r.status.code, 0u);
    const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(c.bytes), c.limit);
    EXPECT_EQ(r.out.bytes, std::string(kept, 'o'));
    EXPECT_EQ(r.err.bytes, std::string(kept, 'e'));
    EXPECT_EQ(r.out.truncated, c.truncated);
    EXPECT_EQ(r.err.truncated, c.truncated);
    EXPECT_FALSE(r.out.error);
  }
}

TEST(ProcessPipes, StandardInputIsWrittenThenClosed) {
  ProcessOptions o = child({"cat"});
  o.standard_input = StdioSpec::pipe();
  o.standard_output = StdioSpec::pipe();
  auto started = start_process(o);
  ASSERT_TRUE(started.ok());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  auto writer = PipeWriter::start(std::move(started->stdin_pipe), text);
  auto reader = BoundedPipeReader::start(std::move(started->stdout_pipe), 1 << 20);
  ASSERT_TRUE(writer.ok() && reader.ok());
  EXPECT_TRUE(writer->join().ok());
  EXPECT_EQ(reader->join().bytes, text);
  EXPECT_EQ(started->process.wait().code, 0u);
}

TEST(ProcessPipes, WritingToAChildThatLeftIsAnErrorNotASignal) {
  ProcessOptions o = child({"exit", "0"});
  o.standard_input = StdioSpec::pipe();
  auto started = start_process(o);
  ASSERT_TRUE(started.ok());
  started->process.wait();
  auto writer = PipeWriter::start(std::move(started->stdin_pipe), std::string(1 << 20, 'x'));
  ASSERT_TRUE(writer.ok());
  auto written = writer->join();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().os_code, 32);  // EPIPE
}

TEST(ProcessPipes, AReaderOrWriterGivesUpOnAPipeThatStaysOpen) {
  // Our own ends stay open: nothing else would ever end these pipes.
  auto out = create_pipe();
  auto in = create_pipe();
  ASSERT_TRUE(out.ok() && in.ok());
  ASSERT_TRUE(out->write.write_all("so far").ok());
  auto reader = BoundedPipeReader::start(std::move(out->read), 1024);
  auto writer = PipeWriter::start(std::move(in->write), std::string(4 << 20, 'x'));
  ASSERT_TRUE(reader.ok() && writer.ok());

  auto t0 = Clock::now();
  const CapturedOutput got = reader->join_for(200ms);
  EXPECT_EQ(got.bytes, "so far");
  EXPECT_TRUE(got.cut_off);
  EXPECT_FALSE(got.error);
  EXPECT_FALSE(writer->join_for(200ms).ok()) << "a write nobody reads";
  EXPECT_LT(elapsed_ms(t0), 5000);

  // A pipe that ends in time is read whole; so is one dropped unjoined.
  auto ended = create_pipe();
  ASSERT_TRUE(ended.ok());
  auto whole = BoundedPipeReader::start(std::move(ended->read), 1024);
  ASSERT_TRUE(whole.ok());
  ASSERT_TRUE(ended->write.write_all("all").ok());
  ended->write.close();
  const CapturedOutput all = whole->join_for(10s);
  EXPECT_EQ(all.bytes, "all");
  EXPECT_FALSE(all.cut_off);
  auto held = create_pipe();
  ASSERT_TRUE(held.ok());
  t0 = Clock::now();
  { auto dropped = BoundedPipeReader::start(std::move(held->read), 1024); }
  EXPECT_LT(elapsed_ms(t0), 5000);
}

TEST(ProcessExitCode, NoExitCodeFileIsLeftBehindWhoeverIsKilled) {
  ostrel::testing::TempDir dir;
  ostrel::testing::TempDir temp;
  const ostrel::testing::ScopedEnvironment tmpdir({{"TMPDIR", temp.path().string()}});
  const auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  // A shim of a nested job, killed with the outer job's tree.
  const auto orphan = dir.path() / "orphan.pid";
  auto job = Job::create();
  ASSERT_TRUE(job.ok());
  auto holder = start_process(child({"nested-job", orphan.string()}), &*job);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(wait_for_file(orphan));
  job->close();

  // A starter of a detached child, killed while the child runs on.
  const auto detached_pid = dir.path() / "detached.pid";
  auto starter = start_process(child({"detach", detached_pid.string()}));
  ASSERT_TRUE(starter.ok());
  ASSERT_TRUE(wait_for_file(detached_pid));
  ASSERT_TRUE(starter->process.terminate(9).ok());
  EXPECT_EQ(starter->process.wait_for(10s), WaitOutcome::kExited);
  const long detached = read_pid(detached_pid);
  ASSERT_TRUE(process_exists(detached));
  Finished killed = run_to_end(shell("kill -KILL " + std::to_string(detached)));
  EXPECT_EQ(killed.status.code, 0u);

  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // The wide code still arrives whole.
  EXPECT_EQ(run_to_end(child({"exit", "0x00C0FFEE"})).status.code, 0x00C0FFEEu);
}

TEST(ProcessExitCode, TheWideCodeIsWrittenOnlyIntoAnExitCodeFile) {
  // A program that inherited the variable naming some other file leaves
  // that file as it is.
  ostrel::testing::TempDir dir;
  const auto other = dir.path() / "other";
  ostrel::testing::write_file(other, "keep me");
  ProcessOptions o = shell("OSTREL_EXIT_CODE_FILE='" + other.string() + "' exec '" + kChild.string() + "' exit 70000");
  Finished r = run_to_end(o);
  EXPECT_EQ(r.status.code, 70000u & 0xFFu);
  std::ifstream in(other);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

}  // namespace
}  // namespace ostrel::platform
