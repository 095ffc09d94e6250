#include "ostrel/platform/desktop.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ostrel/platform/fault_injection.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform::desktop {
namespace {

using ostrel::testing::ScopedHostRoot;

std::u16string name_of(const UserObject& object) {
  std::uint32_t needed = 0;
  std::uint32_t error = 0;
  EXPECT_FALSE(get_user_object_name(object, {}, &needed, &error));
  EXPECT_EQ(error, kErrorInsufficientBuffer);
  std::vector<std::uint8_t> buffer(needed);
  EXPECT_TRUE(get_user_object_name(object, buffer, &needed, &error));
  std::u16string out;
  for (std::size_t i = 0; 2 * i + 1 < buffer.size(); ++i) {
    const char16_t u = static_cast<char16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    if (u == 0) break;
    out.push_back(u);
  }
  return out;
}

void place_self(std::uint32_t session, std::u16string station = u"WinSta0") {
  tokens::ProcessIdentity id;
  id.token = tokens::local_system_token(session);
  id.window_station = std::move(station);
  ASSERT_TRUE(tokens::record_process_identity(static_cast<std::uint32_t>(::getpid()), id).ok());
}

TEST(Desktop, WithoutAnIdentityNothingCanBeOpened) {
  ScopedHostRoot host;
  EXPECT_FALSE(process_window_station().valid());
  EXPECT_FALSE(thread_desktop().valid());
  EXPECT_EQ(open_input_desktop(kDesktopReadObjects).second, kErrorAccessDenied);
  std::uint32_t error = 0;
  EXPECT_FALSE(get_user_object_name(UserObject(), {}, nullptr, &error));
  EXPECT_EQ(error, kErrorInvalidHandle);
}

TEST(Desktop, NamesComeFromTheIdentityTheThreadAndTheSession) {
  ScopedHostRoot host;
  place_self(1);
  EXPECT_EQ(name_of(process_window_station()), u"WinSta0");
  EXPECT_EQ(name_of(thread_desktop()), u"Default");
  auto [input, error] = open_input_desktop(kDesktopReadObjects);
  ASSERT_TRUE(input.valid()) << error;
  EXPECT_EQ(name_of(input), u"Winlogon") << "nobody signed in";

  std::thread([] {
    set_thread_desktop(u"Winlogon");
    EXPECT_EQ(thread_desktop().name(), u"Winlogon");
  }).join();
  EXPECT_EQ(thread_desktop().name(), u"Default") << "only that thread moved";

  place_self(0, std::u16string(tokens::kServiceWindowStation));
  EXPECT_EQ(open_input_desktop(kDesktopReadObjects).second, kErrorAccessDenied) << "not interactive";
}

TEST(Desktop, LockWorkstationLocksTheCallersSignedInSession) {
  ScopedHostRoot host;
  place_self(1);
  EXPECT_FALSE(lock_workstation()) << "nobody signed in";
  sessions::Session s;
  s.id = 1;
  s.user_name = u"alice";
  s.input_desktop = u"Default";
  ASSERT_TRUE(sessions::put_session(s).ok());
  EXPECT_TRUE(lock_workstation());
  const sessions::SessionTable table = sessions::read_session_table();
  const auto* after = table.find(1);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->lock_flags, sessions::kSessionStateLock);
  EXPECT_EQ(after->input_desktop, std::u16string(u"Winlogon"));
}

TEST(Desktop, OpenedInputDesktopsAreCountedUntilClosedAndThreadsMoveOnlyToValidHandles) {
  ScopedHostRoot host;
  place_self(1);
  const std::size_t before = open_desktop_handles();
  {
    auto [input, error] = open_input_desktop(kDesktopReadObjects);
    ASSERT_TRUE(input.valid()) << error;
    UserObject copy = input;
    EXPECT_EQ(open_desktop_handles(), before + 1) << "a copy is the same handle";
    std::thread([&] {
      EXPECT_TRUE(set_thread_desktop(copy));
      EXPECT_EQ(thread_desktop().name(), u"Winlogon");
      faults::inject("SetThreadDesktop", 5);
      EXPECT_FALSE(set_thread_desktop(UserObject(u"Default")));
      EXPECT_EQ(thread_desktop().name(), u"Winlogon") << "a failed call moves nothing";
    }).join();

    faults::inject("CloseDesktop", 6);
    EXPECT_FALSE(close_desktop(input));
    EXPECT_TRUE(copy.valid());
    EXPECT_TRUE(close_desktop(input));
    EXPECT_FALSE(copy.valid()) << "closed in every copy";
    EXPECT_FALSE(close_desktop(copy));
    EXPECT_FALSE(set_thread_desktop(copy));
    EXPECT_EQ(open_desktop_handles(), before);
    std::uint32_t error_code = 0;
    EXPECT_FALSE(get_user_object_name(copy, {}, nullptr, &error_code));
    EXPECT_EQ(error_code, kErrorInvalidHandle);
  }
  {
    auto [input, error] = open_input_desktop(kDesktopReadObjects);
    ASSERT_TRUE(input.valid()) << error;
    EXPECT_EQ(open_desktop_handles(), before + 1);
  }
  EXPECT_EQ(open_desktop_handles(), before) << "the last copy closes it";
  UserObject station = process_window_station();
  EXPECT_FALSE(close_desktop(station)) << "not an opened desktop";

  faults::inject("GetThreadDesktop", 6);
  EXPECT_FALSE(thread_desktop().valid());
  EXPECT_TRUE(thread_desktop().valid());
}

// GetThreadDesktop by thread id: the caller's own answer, or the startup
// desktop of the process the thread belongs to.
TEST(Desktop, ThreadDesktopOfAnyThread) {
  ScopedHostRoot host;
  place_self(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  const auto child_pid = static_cast<std::uint32_t>(child);
  EXPECT_FALSE(thread_desktop(child_pid).valid()) << "no identity recorded";
  tokens::ProcessIdentity id;
  id.token = tokens::local_system_token(1);
  id.desktop = u"Screen-saver";
  ASSERT_TRUE(tokens::record_process_identity(child_pid, id).ok());
  EXPECT_EQ(thread_desktop(child_pid).name(), u"Screen-saver");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(thread_desktop(child_pid).valid()) << "no such thread";

  set_thread_desktop(u"Winlogon");
  EXPECT_EQ(thread_desktop(current_thread_id()).name(), u"Winlogon") << "the caller as GetThreadDesktop(self)";
  const std::uint32_t self_tid = current_thread_id();
  std::thread([self_tid] {
    EXPECT_EQ(thread_desktop(self_tid).name(), u"Default") << "another thread: its process's startup desktop";
  }).join();
  set_thread_desktop(u"Default");
}

TEST(Desktop, PathsAreSplitAndCanonicalisedWithoutCase) {
  const DesktopPath a = canonical_desktop_path(u"winsta0\\default");
  EXPECT_EQ(a.window_station, u"WinSta0");
  EXPECT_EQ(a.desktop, u"Default");
  const DesktopPath b = canonical_desktop_path(u"WINSTA0\\WINLOGON");
  EXPECT_EQ(b.desktop, u"Winlogon");
  const DesktopPath c = canonical_desktop_path(u"Other");
  EXPECT_EQ(c.window_station, u"WinSta0");
  EXPECT_EQ(c.desktop, u"Other");
  EXPECT_TRUE(names_equal_ignoring_ascii_case(u"dEfAuLt", u"Default"));
  EXPECT_FALSE(names_equal_ignoring_ascii_case(u"Defaul", u"Default"));
}

}  // namespace
}  // namespace ostrel::platform::desktop
