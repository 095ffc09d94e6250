#include "ostrel/platform/shell.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "console_session.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/platform/window.hpp"
#include "support/window_fixture.hpp"

namespace ostrel::platform::shell {
namespace {

namespace win = window;

TEST(ShellRecords, ReadBackWhatIsWrittenAndRefuseAnythingElse) {
  LaunchRecord r;
  r.time_ms = 1'700'000'000'123;
  r.caller_pid = 4242;
  r.verb = u"runas";
  r.file = u"/opt/ostrel/ostrel-agent-admin";
  r.parameters = u"--provision \"a b\" %";
  r.directory = u"C:\\Program Files\\Ostrel";
  r.consent = Consent::kWindowYes;
  r.pid = 99;
  r.elevated = true;
  r.user_sid = "S-1-5-21-1-2-3-1013";
  const std::string text = serialise_launch_record(r);
  ASSERT_EQ(parse_launch_record(text), r);
  for (std::string bad : {std::string(), text.substr(0, text.size() - 4), text + "x 1\n",
                          "ostrel-shell-launch 2" + text.substr(text.find('\n'))}) {
    EXPECT_FALSE(parse_launch_record(bad)) << bad;
  }
  std::string twice = text;
  twice.insert(twice.find("\nend"), "\npid 3");
  EXPECT_FALSE(parse_launch_record(twice));

  EXPECT_EQ(parse_consent_script("ostrel-consent 1\nanswer yes\n"), ScriptedAnswer::kYes);
  EXPECT_EQ(parse_consent_script("ostrel-consent 1\nanswer no"), ScriptedAnswer::kNo);
  for (std::string_view bad : {"", "ostrel-consent 1\n", "ostrel-consent 1\nanswer maybe\n",
                               "ostrel-consent 1\nanswer yes\nanswer no\n", "answer yes\n"}) {
    EXPECT_FALSE(parse_consent_script(bad)) << bad;
  }
}

class ShellTest : public win::testing::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    session_ = ostrel::testing::signed_in_session(1, display());
  }
  // The user as a program of the desktop runs: the limited half of a split token.
  void run_as_user(tokens::ElevationType type, bool elevated) {
    auto identity = ostrel::testing::console_user_identity(session_);
    identity.token.elevation_type = type;
    identity.token.elevated = elevated;
    identity.window_station = u"WinSta0";
    identity.desktop = u"Default";
    ostrel::testing::place_this_process(identity);
  }
  static std::u16string child() { return utf16::from_utf8_lossy(OSTREL_PROCESS_TEST_CHILD); }
  // ShellExecuteExW with "runas" on the test child, on a thread of its own.
  struct Call {
    std::atomic<bool> done{false};
    bool ok = false;
    std::uint32_t error = 0;
    std::uint32_t pid = 0;
    bool handle = false;  // SEE_MASK_NOCLOSEPROCESS gave the process
    std::thread thread;
    ~Call() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Call> execute(const char16_t* verb, std::u16string file = child()) {
    auto call = std::make_unique<Call>();
    Call* c = call.get();
    c->thread = std::thread([c, verb, file] {
      ShellExecuteInfo info;
      info.mask = kSeeMaskNoCloseProcess;
      info.verb = verb;
      info.file = file.c_str();
      info.parameters = u"sleep 3000";
      info.show = win::kSwShowNormal;
      c->ok = shell_execute_ex(&info);
      c->error = last_error();
      c->handle = info.process != nullptr;
      if (c->ok && !launch_records().empty()) c->pid = launch_records().back().pid;
      c->done = true;
    });
    return call;
  }
  sessions::Session session_;
};

TEST_F(ShellTest, RunasAsksTheConsentWindowNoStartsNothingAndYesStartsTheElevatedTwin) {
  run_as_user(tokens::ElevationType::kLimited, false);
  {
    auto call = execute(u"runas");
    win::Hwnd consent = win::kNoWindow;
    ASSERT_TRUE(soon([&] {
      consent = win::find_window(u"#32770", u"User Account Control");
      return consent != win::kNoWindow && win::is_window_visible(consent);
    }));
    EXPECT_EQ(win::get_window_long_ptr(consent, win::kGwlExStyle) & win::kWsExTopmost, win::kWsExTopmost);
    click(win::get_dlg_item(consent, win::kIdNo));
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->error, kErrorCancelled);
  }
  {
    auto call = execute(u"runas");
    win::Hwnd consent = win::kNoWindow;
    ASSERT_TRUE(soon([&] {
      consent = win::find_window(u"#32770", u"User Account Control");
      return consent != win::kNoWindow && win::is_window_visible(consent);
    }));
    click(win::get_dlg_item(consent, win::kIdYes));
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    ASSERT_TRUE(call->ok) << call->error;
    ASSERT_NE(call->pid, 0u);
    EXPECT_TRUE(call->handle);
    auto identity = tokens::process_identity(call->pid);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->token.elevated);
    EXPECT_EQ(identity->token.elevation_type, tokens::ElevationType::kFull);
    EXPECT_EQ(identity->token.user_sid, ostrel::testing::kConsoleUserSid);
    EXPECT_EQ(identity->token.session_id, session_.id);
    EXPECT_EQ(identity->desktop, u"Default");
  }
  const auto records = launch_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].consent, Consent::kWindowNo);
  EXPECT_EQ(records[0].error, kErrorCancelled);
  EXPECT_EQ(records[0].pid, 0u);
  EXPECT_EQ(records[1].consent, Consent::kWindowYes);
  EXPECT_EQ(records[1].error, 0u);
  EXPECT_TRUE(records[1].elevated);
  EXPECT_EQ(records[1].parameters, u"sleep 3000");
  EXPECT_EQ(records[1].caller_pid, static_cast<std::uint32_t>(::getpid()));
}

TEST_F(ShellTest, AScriptedAnswerIsTakenInsteadOfTheWindow) {
  run_as_user(tokens::ElevationType::kLimited, false);
  ASSERT_TRUE(set_consent_script(ScriptedAnswer::kNo).ok());
  {
    auto call = execute(u"runas");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    EXPECT_FALSE(call->ok);
    EXPECT_EQ(call->error, kErrorCancelled);
  }
  EXPECT_EQ(win::find_window(u"#32770", u"User Account Control"), win::kNoWindow);
  ASSERT_TRUE(set_consent_script(ScriptedAnswer::kYes).ok());
  {
    auto call = execute(u"runas");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    ASSERT_TRUE(call->ok);
    auto identity = tokens::process_identity(call->pid);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->token.elevated);
  }
  // A script that cannot be read answers No.
  std::ofstream(consent_script_file()) << "answer yes\n";
  {
    auto call = execute(u"runas");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    EXPECT_EQ(call->error, kErrorCancelled);
  }
  const auto records = launch_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].consent, Consent::kScriptedNo);
  EXPECT_EQ(records[1].consent, Consent::kScriptedYes);
  EXPECT_EQ(records[2].consent, Consent::kScriptedNo);
}

TEST_F(ShellTest, WhoIsAskedAndWhatStarts) {
  ASSERT_TRUE(set_consent_script(ScriptedAnswer::kYes).ok());
  // An elevated caller is not asked; "open" runs under a copy of the caller's token.
  run_as_user(tokens::ElevationType::kFull, true);
  {
    auto call = execute(u"runas");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    ASSERT_TRUE(call->ok);
    EXPECT_EQ(launch_records().back().consent, Consent::kNotAsked);
  }
  run_as_user(tokens::ElevationType::kLimited, false);
  {
    auto call = execute(u"open");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    ASSERT_TRUE(call->ok);
    auto identity = tokens::process_identity(call->pid);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->token.elevated);
    EXPECT_EQ(launch_records().back().consent, Consent::kNotAsked);
  }
  // A standard user's token has no elevated twin: no credential prompt here.
  run_as_user(tokens::ElevationType::kDefault, false);
  {
    auto call = execute(u"runas");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    EXPECT_EQ(call->error, kErrorAccessDenied);
  }
  run_as_user(tokens::ElevationType::kLimited, false);
  {
    auto call = execute(u"runas", u"/nonexistent/folder/program");
    ASSERT_TRUE(soon([&] { return call->done.load(); }));
    EXPECT_EQ(call->error, kErrorPathNotFound);
  }
  EXPECT_EQ(shell_execute(win::kNoWindow, u"edit", child().c_str(), nullptr, nullptr, win::kSwShowNormal),
            kSeErrNoAssociation);
  EXPECT_GT(shell_execute(win::kNoWindow, nullptr, child().c_str(), u"exit 0", nullptr, win::kSwShowNormal), 32u);
}

TEST_F(ShellTest, TheConsoleSessionStartsAProgramAsTheSignedInUserUnelevated) {
  ProcessOptions options;
  options.executable = OSTREL_CONSOLE_SESSION;
  options.arguments = {"--host-root", host_root().string(), "start", "1", OSTREL_PROCESS_TEST_CHILD, "sleep", "3000"};
  options.standard_output = StdioSpec::pipe();
  auto started = start_process(options);
  ASSERT_TRUE(started.ok());
  auto reader = BoundedPipeReader::start(std::move(started->stdout_pipe), 4096);
  ASSERT_TRUE(reader.ok());
  const std::string out = reader->join().bytes;
  ASSERT_EQ(started->process.wait().code, 0u) << out;
  const std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(out));
  auto identity = tokens::process_identity(pid);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->token.user_sid, ostrel::testing::kConsoleUserSid);
  EXPECT_FALSE(identity->token.elevated);
  EXPECT_EQ(identity->token.elevation_type, tokens::ElevationType::kLimited);
  EXPECT_EQ(identity->token.session_id, 1u);
  EXPECT_EQ(identity->window_station, u"WinSta0");
  EXPECT_EQ(identity->desktop, u"Default");
}

TEST_F(ShellTest, AProgramOfTheDesktopRelaunchesItselfElevatedWithTheUsersConsent) {
  // The sampler as the signed-in user starts it from the desktop.
  ProcessOptions options;
  options.executable = OSTREL_CONSOLE_SESSION;
  options.arguments = {"--host-root", host_root().string(), "start", "1", OSTREL_WINDOW_SAMPLER};
  auto started = start_process(options);
  ASSERT_TRUE(started.ok());
  ASSERT_EQ(started->process.wait().code, 0u);
  const auto window_titled = [&](const char16_t* title) {
    win::Hwnd found = win::kNoWindow;
    EXPECT_TRUE(soon([&] {
      found = win::find_window(u"OstrelWindowSampler", title);
      return found != win::kNoWindow && win::is_window_visible(found);
    })) << utf16::to_utf8_lossy(title);
    return found;
  };
  const win::Hwnd plain = window_titled(u"Ostrel window sampler");
  ASSERT_NE(plain, win::kNoWindow);
  const auto consent = [&] {
    win::Hwnd box = win::kNoWindow;
    EXPECT_TRUE(soon([&] {
      box = win::find_window(u"#32770", u"User Account Control");
      return box != win::kNoWindow && win::is_window_visible(box);
    }));
    return box;
  };
  click(win::get_dlg_item(plain, 114));
  const win::Hwnd refused = consent();
  click(win::get_dlg_item(refused, win::kIdNo));
  ASSERT_TRUE(soon([&] { return launch_records().size() == 1; }));
  EXPECT_EQ(launch_records()[0].error, kErrorCancelled);
  EXPECT_EQ(launch_records()[0].pid, 0u);
  // The answer is recorded before its window has gone: the next ask must not
  // find the old window (or the click lands on what is left behind it).
  ASSERT_TRUE(soon([&] { return !win::is_window_visible(refused); }));

  click(win::get_dlg_item(plain, 114));
  click(win::get_dlg_item(consent(), win::kIdYes));
  const win::Hwnd elevated = window_titled(u"Ostrel window sampler (elevated)");
  ASSERT_NE(elevated, win::kNoWindow);
  std::uint32_t pid = 0;
  win::get_window_thread_process_id(elevated, &pid);
  auto identity = tokens::process_identity(pid);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->token.elevated);
  EXPECT_EQ(identity->token.user_sid, ostrel::testing::kConsoleUserSid);
  const auto records = launch_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].consent, Consent::kWindowYes);
  EXPECT_EQ(records[1].pid, pid);
  win::post_message(elevated, win::kWmClose, 0, 0);
  win::post_message(plain, win::kWmClose, 0, 0);
  EXPECT_TRUE(soon([&] { return !win::is_window(plain) && !win::is_window(elevated); }));
}

}  // namespace
}  // namespace ostrel::platform::shell
