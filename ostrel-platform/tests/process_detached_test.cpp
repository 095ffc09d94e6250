// Detached children and synchronize handles on processes that are no child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kChild = OSTREL_PROCESS_TEST_CHILD;

std::unique_ptr<DetachedProcess> start(std::vector<std::string> args, fs::path exe = kChild) {
  DetachedProcessOptions o;
  o.executable = std::move(exe);
  o.arguments = std::move(args);
  auto p = start_detached_process(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().text());
  return p ? std::move(p).value() : nullptr;
}

std::uint32_t wait_exit(DetachedProcess& p) {
  EXPECT_TRUE(*p.wait(30s));
  auto code = p.try_exit_code();
  EXPECT_TRUE(code && *code);
  return code && *code ? **code : 0xDEADu;
}

TEST(DetachedProcess, FullExitCodesArriveWhole) {
  for (const std::uint32_t code : {0u, 1603u, 0xC0000005u, 0xFFFFFFFFu}) {
    auto p = start({"exit", std::to_string(code)});
    ASSERT_TRUE(p);
    EXPECT_EQ(wait_exit(*p), code);
  }
}

TEST(DetachedProcess, OwnSessionAndIdentityReadableAfterTheEnd) {
  auto p = start({"sleep", "2000"});
  ASSERT_TRUE(p);
  auto running = p->try_exit_code();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_EQ(::getsid(static_cast<pid_t>(p->id())), static_cast<pid_t>(p->id())) << "a session of its own";
  EXPECT_NE(::getpgid(static_cast<pid_t>(p->id())), ::getpgid(0));
  auto created = p->times();
  ASSERT_TRUE(created);
  EXPECT_EQ(utf16::to_utf8_lossy(*p->image_path()), fs::canonical(kChild).string());
  EXPECT_EQ(wait_exit(*p), 0u);
  auto after = p->times();
  ASSERT_TRUE(after) << "the handle still answers once the child has ended";
  EXPECT_EQ(after->creation_100ns, created->creation_100ns);
}

TEST(DetachedProcess, EnvironmentIsPassedAndStartFailuresLeaveNothing) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "env";
  DetachedProcessOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", "printf '%s' \"$VALUE\" > \"$OUT\""};
  o.environment = std::vector<std::string>{"VALUE=a \"q\" $(x)\nline", "OUT=" + out.string()};
  auto p = start_detached_process(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(wait_exit(**p), 0u);
  std::ifstream in(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a \"q\" $(x)\nline");

  DetachedProcessOptions missing;
  missing.executable = dir.path() / "none";
  EXPECT_FALSE(start_detached_process(missing));
  DetachedProcessOptions relative;
  relative.executable = "sh";
  EXPECT_FALSE(start_detached_process(relative));
}

TEST(SynchronizeHandle, WaitsOnAProcessThatIsNoChild) {
  // A child of the spawn shim, not of this process.
  ProcessOptions o;
  o.executable = kChild;
  o.arguments = {"sleep", "300000"};
  auto started = start_process(o);
  ASSERT_TRUE(started);
  auto handle = system_process_table().open_synchronize(started->process.id());
  ASSERT_TRUE(handle);
  auto early = (*handle)->wait(50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_TRUE((*handle)->times());
  ASSERT_TRUE(started->process.terminate(1));
  auto ended = (*handle)->wait(30s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  const std::uint32_t gone = started->process.id();
  started->process.wait();
  auto reopened = system_process_table().open_synchronize(gone);
  if (!reopened) {
    EXPECT_EQ(reopened.error().code, kProcessErrorInvalidParameter);
  }
  EXPECT_EQ(system_process_table().open_synchronize(0).error().code, kProcessErrorInvalidParameter);
}

TEST(SynchronizeHandle, FakeTableEndsAndReusesIds) {
  FakeProcessTable table;
  FakeProcess first;
  first.times = ProcessTimes{100, 0, 0, 0};
  table.add(7, 1, u"a.exe", first);
  auto old = table.open_synchronize(7);
  ASSERT_TRUE(old);
  EXPECT_FALSE(*(*old)->wait(1ms));
  FakeProcess second;
  second.times = ProcessTimes{200, 0, 0, 0};
  table.reuse(7, second);
  EXPECT_TRUE(*(*old)->wait(1ms)) << "the first process ended";
  EXPECT_EQ((*old)->times()->creation_100ns, 100u);
  EXPECT_EQ((*table.open_synchronize(7))->times()->creation_100ns, 200u);
  table.remove(7);
  EXPECT_EQ(table.open_synchronize(7).error().code, kProcessErrorInvalidParameter);
}

}  // namespace
}  // namespace ostrel::platform
