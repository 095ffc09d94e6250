// The computer-use worker: the real service executable with "--cua-worker"
// fed over pipes, and its permission client against a scripted service side
// on pipes of this process.
#include "cua_driver/worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "delay_loaded.hpp"
#include "cua_driver/scripted_service.hpp"
#include "cua_driver/interactive_desktop.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "eventually.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::cua_driver {
namespace {

using namespace std::chrono_literals;
namespace platform = ostrel::platform;
using core::desktop_cua::DesktopCuaResult;
using scripted::continue_line;
using scripted::now_ms;
using scripted::ScriptedService;
using scripted::test_world;

const std::string kRequest =
    R"({"bridge_id":"3f2c1a9e-5b7d-4c2e-9a1f-0123456789ab","target":null,"context_id":null,"steps":[],)"
    R"("delivery_mode":"background","max_elements":128,"timeout_ms":10000})";

std::string start_line(const std::string& members) { return "{" + members + "}\n"; }

// A start line padded with blanks before its last brace to `size` bytes,
// its line feed counted.
std::string start_line_of_size(std::size_t size) {
  std::string line = start_line(R"("control_epoch":3,"kind":"start","request":)" + kRequest);
  line.insert(line.size() - 2, size - line.size(), ' ');
  return line;
}

class CuaWorkerProcess : public ::testing::Test {
 protected:
  void SetUp() override { ostrel::testing::use_console_session(session_); }

  struct Ran {
    std::string output;
    std::uint32_t code = 0;
  };

  // The worker as the console user on the interactive desktop, with pipes
  // for its standard input and output.
  auto start_worker(platform::Job& job) {
    platform::ProcessOptions o;
    o.executable = OSTREL_SERVICE_HOST;
    o.arguments = {"--cua-worker"};
    o.standard_input = platform::StdioSpec::pipe();
    o.standard_output = platform::StdioSpec::pipe();
    o.identity = ostrel::testing::console_user_identity(session_);
    // This test's host root, which lives in this process only.
    o.environment = platform::child_environment({});
    return platform::start_process(o, &job);
  }

  Ran run(const std::string& input) {
    auto job = platform::Job::create();
    auto started = start_worker(*job);
    EXPECT_TRUE(started.ok());
    if (!started) return {};
    auto writer = platform::PipeWriter::start(std::move(started->stdin_pipe), input);
    auto reader = platform::BoundedPipeReader::start(std::move(started->stdout_pipe), 200'000);
    (void)writer->join_for(60s);
    Ran ran;
    ran.output = reader->join_for(60s).bytes;
    EXPECT_EQ(started->process.wait_for(60s), platform::WaitOutcome::kExited);
    ran.code = started->process.wait().code;
    return ran;
  }

  ostrel::testing::ScopedHostRoot host_;
  platform::sessions::Session session_ = ostrel::testing::signed_in_session(1);
};

TEST_F(CuaWorkerProcess, StartLinesTheirLimitAndTheResultLine) {
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t code;
    const char* error;  // of the one result line; nullptr: nothing written
  };
  const Case cases[] = {
      {"valid", start_line(R"("control_epoch":7,"kind":"start","request":)" + kRequest), 0, "driver_unavailable"},
      {"epoch 0 is accepted", start_line(R"("control_epoch":0,"kind":"start","request":)" + kRequest), 0,
       "driver_unavailable"},
      {"no epoch", start_line(R"("kind":"start","request":)" + kRequest), 0, "invalid_request"},
      {"null epoch", start_line(R"("control_epoch":null,"kind":"start","request":)" + kRequest), 0, "invalid_request"},
      {"another kind", start_line(R"("control_epoch":1,"kind":"begin","request":)" + kRequest), 0, "invalid_request"},
      {"invalid request",
       start_line(R"("control_epoch":1,"kind":"start","request":{"bridge_id":"not-a-uuid"})"), 0,
       "invalid_request"},
      {"extra member", start_line(R"("control_epoch":1,"extra":1,"kind":"start","request":)" + kRequest), 1, nullptr},
      {"no kind", start_line(R"("control_epoch":1,"request":)" + kRequest), 1, nullptr},
      {"repeated member", start_line(R"("control_epoch":1,"control_epoch":2,"kind":"start","request":)" + kRequest),
       1, nullptr},
      {"at the limit", start_line_of_size(kWorkerLineLimit), 0, "driver_unavailable"},
      {"past the limit", start_line_of_size(kWorkerLineLimit + 1), 1, nullptr},
      {"no final line feed",
       R"({"control_epoch":7,"kind":"start","request":)" + kRequest + "}", 0, "driver_unavailable"},
      {"empty input", "", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran ran = run(c.input);
    EXPECT_EQ(ran.code, c.code);
    if (c.error == nullptr) {
      EXPECT_EQ(ran.output, "");
      continue;
    }
    ASSERT_FALSE(ran.output.empty());
    EXPECT_EQ(ran.output.back(), '\n');
    EXPECT_EQ(ran.output.find('\n'), ran.output.size() - 1) << "one line";
    EXPECT_LE(ran.output.size(), 71'680u);
    const std::string expected =
        result_line(DesktopCuaResult::fallback(c.error)).value();
    EXPECT_EQ(ran.output, expected);
  }
}

// Waiting for its start line the worker has none of the delay-loaded
// libraries (media, drawing, Windows Installer, X) loaded.
TEST_F(CuaWorkerProcess, AStartedWorkerHasNoneOfTheDelayLoadedLibrariesMapped) {
  auto job = platform::Job::create();
  auto started = start_worker(*job);
  ASSERT_TRUE(started.ok());
  const std::uint32_t pid = started->process.id();
  ASSERT_TRUE(ostrel::testing::eventually([&] { return ostrel::testing::waiting_on_standard_input(pid); }));
  const auto libraries = ostrel::testing::delay_loaded_libraries();
  ASSERT_FALSE(libraries.empty());
  EXPECT_EQ(ostrel::testing::mapped_libraries(pid, libraries), std::vector<std::string>{});
  started->stdin_pipe.close();
  EXPECT_EQ(started->process.wait_for(60s), platform::WaitOutcome::kExited);
}

TEST_F(CuaWorkerProcess, AWorkerAwayFromTheInteractiveDesktopSaysSo) {
  session_.input_desktop = u"Winlogon";
  ostrel::testing::use_console_session(session_);
  const Ran ran = run(start_line(R"("control_epoch":7,"kind":"start","request":)" + kRequest));
  EXPECT_EQ(ran.code, 0u);
  EXPECT_EQ(ran.output, result_line(DesktopCuaResult::fallback("desktop_context_unavailable")).value());
}

TEST(ParentAuthorization, AuthorizeLinesInSequenceAndTheMutatingMark) {
  ScriptedService service;
  service.serve([](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n); });
  const WorkerWorld world = test_world();
  ParentAuthorization permit(std::nullopt, 7, service.io(world));
  ASSERT_TRUE(permit.call(false).ok());
  EXPECT_FALSE(permit.mutating_permitted()) << "a granted read";
  ASSERT_TRUE(permit.call(true).ok());
  EXPECT_TRUE(permit.mutating_permitted()) << "a granted mutating call";
  const std::vector<std::string> expected = {R"({"kind":"authorize","mutating":false,"sequence":1})"
                                             "\n",
                                             R"({"kind":"authorize","mutating":true,"sequence":2})"
                                             "\n"};
  EXPECT_EQ(service.lines(), expected);
}

TEST(ParentAuthorization, RefusedAnswersClearTheMark) {
  // The first call is granted (mutating); the second gets the case's answer.
  struct Case {
    const char* name;
    std::function<std::string(std::uint64_t n)> second;
  };
  const Case cases[] = {
      {"an answer after 1.2 s",
       [](std::uint64_t n) {
         std::this_thread::sleep_for(1200ms);
         return continue_line(true, now_ms() + 60'000, n);
       }},
      {"an earlier sequence", [](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n - 1); }},
      {"not allowed", [](std::uint64_t n) { return continue_line(false, now_ms() + 1000, n); }},
      {"expired", [](std::uint64_t n) { return continue_line(true, now_ms() - 1, n); }},
      {"another kind", [](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n, "start"); }},
      {"an extra member",
       [](std::uint64_t n) {
         return R"({"allowed":true,"expires_at_ms":)" + std::to_string(now_ms() + 1000) +
                R"(,"extra":0,"kind":"continue","sequence":)" + std::to_string(n) + "}\n";
       }},
      {"not JSON", [](std::uint64_t) { return std::string("continue\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService service;
    service.serve([&](std::uint64_t n) { return n == 1 ? continue_line(true, now_ms() + 1000, n) : c.second(n); });
    const WorkerWorld world = test_world();
    ParentAuthorization permit(std::nullopt, 7, service.io(world));
    ASSERT_TRUE(permit.call(true).ok());
    ASSERT_TRUE(permit.mutating_permitted());
    auto refused = permit.call(true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), core::kAuthorizationLost);
    EXPECT_FALSE(permit.mutating_permitted());
  }
}

TEST(ParentAuthorization, TheAnswerWindowIsOneSecondOfTheMonotonicClock) {
  for (const auto& [delay, granted] : {std::pair{1000ms, true}, std::pair{1001ms, false}}) {
    SCOPED_TRACE(delay.count());
    core::FakeClock clock;
    ScriptedService service;
    service.serve([&](std::uint64_t n) {
      clock.advance(delay);
      return continue_line(true, clock.wall_ms() + 1000, n);
    });
    WorkerWorld world = test_world();
    world.clocks = clock.clocks();
    ParentAuthorization permit(std::nullopt, 7, service.io(world));
    EXPECT_EQ(permit.call(false).ok(), granted);
  }
}

TEST(ParentAuthorization, TheDesktopAndTheExpectedContextAreCheckedAfterTheAnswer) {
  ostrel::testing::ScopedHostRoot host;
  platform::sessions::Session session = ostrel::testing::signed_in_session(1);
  ostrel::testing::use_console_session(session);
  ostrel::testing::place_this_process(ostrel::testing::console_user_identity(session));

  ScriptedService service;
  service.serve([](std::uint64_t n) { return continue_line(true, now_ms() + 1000, n); });
  WorkerWorld world = test_world([] { return interactive_desktop_current(); });
  std::optional<std::string> context = "ctx";
  world.context_id = [&](std::uint32_t pid, std::uint64_t window, std::uint64_t epoch) {
    EXPECT_EQ(pid, 41u);
    EXPECT_EQ(window, 42u);
    EXPECT_EQ(epoch, 7u);
    return context;
  };
  ParentAuthorization permit(core::desktop_cua::DesktopCuaTarget{41, 42}, 7, service.io(world));
  ASSERT_TRUE(permit.call(true).ok());

  permit.set_expected_context("ctx");
  ASSERT_TRUE(permit.call(true).ok());
  context = "other";
  EXPECT_EQ(permit.call(true).error(), kContextChanged);
  EXPECT_FALSE(permit.mutating_permitted());
  context.reset();
  EXPECT_EQ(permit.call(true).error(), kContextChanged);
  context = "ctx";
  ASSERT_TRUE(permit.call(true).ok());

  session.input_desktop = u"Winlogon";
  ostrel::testing::use_console_session(session);
  EXPECT_EQ(permit.call(true).error(), kContextChanged);
  EXPECT_FALSE(permit.mutating_permitted());
  EXPECT_EQ(service.lines().size(), 6u) << "every call asked the service first";
}

}  // namespace
}  // namespace ostrel::service::cua_driver
