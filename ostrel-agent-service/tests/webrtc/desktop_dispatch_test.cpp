#include "webrtc/data_channels/desktop_dispatch.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "console_session.hpp"
#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/threads.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::desktop_dispatch {
namespace {

namespace pd = platform::desktop;
namespace sessions = platform::sessions;
using testing::console_system_identity;
using testing::place_this_process;
using testing::signed_in_session;
using testing::use_console_session;

// This process as the capture helper: LocalSystem in the console session
// 1 on "WinSta0", whose input desktop is "Default".
class DesktopDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_console_session(signed_in_session(1));
    place_this_process(console_system_identity(1));
    handles_before_ = pd::open_desktop_handles();
  }
  void TearDown() override {
    platform::faults::clear();
    EXPECT_EQ(pd::open_desktop_handles(), handles_before_) << "every desktop handle was closed";
  }
  void set_input_desktop(std::optional<std::u16string> name) {
    ASSERT_TRUE(sessions::update_session_table([&](sessions::SessionTable& t) { t.find(1)->input_desktop = name; }).ok());
  }

  testing::ScopedHostRoot host_;
  std::size_t handles_before_ = 0;
};

TEST_F(DesktopDispatchTest, AnOperationRunsOnItsOwnThreadAttachedToTheInputDesktop) {
  const std::u16string caller_desktop = pd::thread_desktop().name();
  auto result = run_on_fresh_desktop(std::string("Default"), []() -> Result<std::string, std::string> {
    const auto desktop = user_object_name(pd::thread_desktop());
    return platform::current_thread_name() + " on " + desktop.value_or("?") + " with " +
           std::to_string(pd::open_desktop_handles()) + " handle";
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "ostrel-active-desktop-operation on Default with " + std::to_string(handles_before_ + 1) +
                         " handle");
  EXPECT_EQ(pd::thread_desktop().name(), caller_desktop) << "the caller never moves";

  set_input_desktop(u"Winlogon");
  std::string seen;
  auto status = with_expected_desktop(std::string("WINLOGON"), [&]() -> Status<std::string> {
    seen = user_object_name(pd::thread_desktop()).value_or("?");
    return {};
  });
  EXPECT_TRUE(status) << "letter case does not matter";
  EXPECT_EQ(seen, "Winlogon");

  seen.clear();
  EXPECT_TRUE(run_on_fresh_desktop(std::nullopt, [&]() -> Status<std::string> {
    seen = "ran";
    return {};
  })) << "no expected name: no comparison";
  EXPECT_EQ(seen, "ran");

  for (const char* other : {"Winlogon2", "Default"}) {
    auto refused = run_on_fresh_desktop(std::string(other), [&]() -> Status<std::string> {
      ADD_FAILURE() << "must not run";
      return {};
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kExpectedDesktopMismatch);
  }
}

TEST_F(DesktopDispatchTest, EachRefusalOfTheAttachKeepsTheOperationFromRunning) {
  const struct {
    const char* why;
    std::function<void()> arrange;
    std::string_view text;
  } cases[] = {
      {"no console session",
       [] { ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) { t.console = sessions::kNoConsoleSession; }).ok()); },
       kNotInActiveSession},
      {"a process of session 0", [] { place_this_process(platform::tokens::service_identity()); }, kNotInActiveSession},
      {"another window station",
       [] {
         auto id = console_system_identity(1);
         id.window_station = u"WinSta01";
         place_this_process(id);
       },
       kNotInWinSta0},
      {"the input desktop cannot be opened", [this] { set_input_desktop(std::nullopt); }, kCannotOpenInputDesktop},
      {"a name over 512 bytes", [this] { set_input_desktop(std::u16string(256, u'x')); }, kCannotNameInputDesktop},
      {"a name of unpaired UTF-16", [this] { set_input_desktop(std::u16string(u"De\xD800")); }, kCannotNameInputDesktop},
      {"the thread's own desktop unknown", [] { platform::faults::inject("GetThreadDesktop", 6); }, kNoOriginalDesktop},
      {"SetThreadDesktop fails", [] { platform::faults::inject("SetThreadDesktop", 5); }, kCannotAttach},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    use_console_session(signed_in_session(1));
    place_this_process(console_system_identity(1));
    c.arrange();
    bool ran = false;
    auto result = run_on_fresh_desktop(std::nullopt, [&]() -> Status<std::string> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pd::open_desktop_handles(), handles_before_);
    platform::faults::clear();
  }
  use_console_session(signed_in_session(1));
  place_this_process(console_system_identity(1));
  set_input_desktop(std::u16string(255, u'x'));
  EXPECT_TRUE(run_on_fresh_desktop(std::nullopt, [] { return Status<std::string>(); })) << "255 units fit";
}

TEST_F(DesktopDispatchTest, RevalidationSeesEveryChangeSinceTheAttach) {
  std::thread([&] {
    const struct {
      const char* why;
      std::function<void()> change;
      std::string_view text;
    } cases[] = {
        {"the input desktop changed", [this] { set_input_desktop(u"Winlogon"); }, kInputDesktopChanged},
        {"the input desktop cannot be opened again", [this] { set_input_desktop(std::nullopt); }, kCannotReopen},
        {"the thread moved", [] { pd::set_thread_desktop(u"Other"); }, kNoLongerAttached},
        {"the console session switched",
         [] { ASSERT_TRUE(sessions::update_session_table([](sessions::SessionTable& t) { t.console = 2; }).ok()); },
         kNotInActiveSession},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      use_console_session(signed_in_session(1));
      auto handle = attach_to_active_desktop();
      ASSERT_TRUE(handle) << handle.error();
      EXPECT_TRUE(handle->attached());
      EXPECT_TRUE(revalidate_active_desktop(*handle));
      c.change();
      auto revalidated = revalidate_active_desktop(*handle);
      ASSERT_FALSE(revalidated);
      EXPECT_EQ(revalidated.error(), c.text);
    }
  }).join();
}

TEST_F(DesktopDispatchTest, TheOperationsOwnResultOrAFailedDetachComesBack) {
  auto refused = run_on_fresh_desktop(std::nullopt, []() -> Result<int, std::string> { return fail(std::string("nope")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nope");

  const struct {
    const char* fault;
    std::string_view text;
  } detaches[] = {{"SetThreadDesktop", kCannotRestore}, {"CloseDesktop", kCannotClose}};
  for (const auto& d : detaches) {
    SCOPED_TRACE(d.fault);
    auto result = run_on_fresh_desktop(std::nullopt, [&]() -> Result<int, std::string> {
      platform::faults::inject(d.fault, 5);
      return 42;
    });
    ASSERT_FALSE(result) << "the detach error replaces a success";
    EXPECT_EQ(result.error(), d.text);
    EXPECT_EQ(pd::open_desktop_handles(), handles_before_) << "destroying the handle closed the desktop";
  }

  auto panicked = run_on_fresh_desktop(std::nullopt, []() -> Status<std::string> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error(), kThreadPanicked);
}

TEST(DesktopStreamSnapshot, TelemetryIsClearedUnlessMediaIsReadyAndDemanded) {
  const DesktopStreamSnapshot full{"Default", "dxgi", "cpu", 9, true};
  DesktopStreamSnapshot cleared = full;
  cleared.clear_media_telemetry();
  EXPECT_EQ(cleared, (DesktopStreamSnapshot{"Default", std::nullopt, std::nullopt, 9, false}));
  for (const bool ready : {false, true}) {
    for (const bool demanded : {false, true}) {
      DesktopStreamSnapshot s = full.clone();
      s.clear_media_telemetry_without_live_media(ready, demanded);
      EXPECT_EQ(s, ready && demanded ? full : cleared) << ready << demanded;
    }
  }
}

TEST(DesktopStreamSnapshot, OneWriterKeepsTheRecordReadersCopy) {
  auto lock = std::make_shared<DesktopStreamSnapshotLock>();
  EXPECT_EQ(lock->read(), DesktopStreamSnapshot{});
  auto writer = DesktopStreamSnapshotWriter::claim(lock);
  ASSERT_TRUE(writer);
  EXPECT_FALSE(DesktopStreamSnapshotWriter::claim(lock)) << "one writer";

  writer->worker_replaced(4, std::string("Default"));
  EXPECT_EQ(lock->read(), (DesktopStreamSnapshot{"Default", std::nullopt, std::nullopt, 4, false}));
  writer->frame_published("Default", "gdi", std::string("cpu"));
  EXPECT_EQ(lock->read(), (DesktopStreamSnapshot{"Default", "gdi", "cpu", 4, true}));
  writer->clear_media_telemetry_without_live_media(true, true);
  EXPECT_TRUE(lock->read().live_media);
  writer->worker_replaced(5, std::string("Winlogon"));
  EXPECT_EQ(lock->read(), (DesktopStreamSnapshot{"Winlogon", std::nullopt, std::nullopt, 5, false}));
  writer->worker_start_failed();
  EXPECT_FALSE(lock->read().desktop_name);
  EXPECT_TRUE(lock->with_read_lock([](const DesktopStreamSnapshot& s) { return s.generation == 5; }));

  writer.reset();
  EXPECT_TRUE(DesktopStreamSnapshotWriter::claim(lock)) << "free again once the writer went";
}

}  // namespace
}  // namespace ostrel::service::desktop_dispatch
