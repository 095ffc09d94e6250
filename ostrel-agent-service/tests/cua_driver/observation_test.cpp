// Driver answers turned into the windows and elements a result may carry,
// and which processes' windows the worker may see: this test process is
// the worker, recorded as the console user; sleeping children stand for
// the windows' owners.
#include "cua_driver/observation.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "console_session.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/tokens.hpp"
#include "ostrel/platform/utf16.hpp"
#include "temp_dir.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace cua = core::desktop_cua;
namespace tokens = platform::tokens;

json::Value parse(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value ? std::move(value).value() : json::Value();
}

std::string windows_text(const std::vector<cua::DesktopCuaWindow>& windows) {
  std::string out;
  for (const auto& w : windows) out += std::to_string(w.pid) + "/" + std::to_string(w.window_id) + "/" + w.title + ";";
  return out;
}

std::string elements_text(const cua::DesktopCuaObservation& o) {
  std::string out;
  for (const auto& e : o.elements) out += e.role + ":" + e.name + ";";
  return out;
}

TEST(ParseWindows, KeepsWellFormedEntriesOfEligibleProcessesInTheDriversOrder) {
  const auto not_13 = [](std::uint32_t pid) { return pid != 13; };
  struct Case {
    const char* what;
    std::string answer;
    std::string want;
  };
  const std::string long_title(300, 'T');
  const Case cases[] = {
      {"a null structuredContent reads the top level",
       R"({"structuredContent":null,"windows":[{"pid":1,"window_id":2,"title":"A"}]})", "1/2/A;"},
      {"structuredContent wins", R"({"structuredContent":{"windows":[]},"windows":[{"pid":1,"window_id":2,"title":"A"}]})",
       ""},
      {"a payload that is the list", R"({"structuredContent":[{"pid":1,"window_id":2,"title":"A"}]})", "1/2/A;"},
      {"an answer that is the list", R"([{"pid":1,"window_id":2,"title":"A"}])", "1/2/A;"},
      {"windows that are no array", R"({"windows":{"pid":1,"window_id":2,"title":"A"}})", ""},
      {"a null windows member", R"({"windows":null})", ""},
      {"no list at all", R"({"structuredContent":{"elements":[]}})", ""},
      {"pids of every shape",
       R"({"windows":[{"pid":-1,"window_id":2,"title":"neg"},{"pid":1.5,"window_id":2,"title":"frac"},)"
       R"({"pid":1.0,"window_id":2,"title":"float"},{"pid":4294967296,"window_id":2,"title":"big"},)"
       R"({"pid":"1","window_id":2,"title":"text"},{"window_id":2,"title":"none"},)"
       R"({"pid":4294967295,"window_id":2,"title":"max"}]})",
       "4294967295/2/max;"},
      {"an ineligible process", R"([{"pid":13,"window_id":2,"title":"A"},{"pid":14,"window_id":3,"title":"B"}])",
       "14/3/B;"},
      {"the window id and its fallback",
       R"([{"pid":1,"id":5,"title":"id"},{"pid":1,"window_id":null,"id":6,"title":"null"},)"
       R"({"pid":1,"window_id":18446744073709551615,"id":7,"title":"max"},{"pid":1,"window_id":-2,"title":"neg"},)"
       R"({"pid":1,"title":"none"}])",
       "1/5/id;1/18446744073709551615/max;"},
      {"titles", R"([{"pid":1,"window_id":2},{"pid":1,"window_id":3,"title":7},)"
                 R"({"pid":1,"window_id":4,"title":"\t\u0001\u0085"},{"pid":1,"window_id":5,"title":")" +
                     long_title + R"("}])",
       "1/4/;1/5/" + std::string(256, 'T') + ";"},
      {"entries that are no objects", R"([1,"x",null,[],{"pid":1,"window_id":2,"title":"A"}])", "1/2/A;"},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_text(parse_windows_with(parse(c.answer), not_13)), c.want) << c.what;
}

TEST(ParseWindows, AsksAboutAProcessOnlyForAWellShapedPidAndStopsAt128Kept) {
  std::vector<std::uint32_t> asked;
  const auto record = [&](std::uint32_t pid) {
    asked.push_back(pid);
    return pid >= 150;
  };
  std::string list = "[";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) list += ",";
    list += R"({"pid":)" + std::to_string(i) + R"(,"window_id":)" + std::to_string(i) + R"(,"title":"w"})";
  }
  list += R"(,{"pid":-5,"window_id":1,"title":"w"}])";
  const auto kept = parse_windows_with(parse(list), record);
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.front().pid, 150u);
  EXPECT_EQ(kept.back().pid, 277u);
  EXPECT_EQ(asked.size(), 278u) << "the scan stops at the 128th window kept";

  asked.clear();
  (void)parse_windows_with(parse(R"([{"pid":-5,"window_id":1,"title":"w"},{"pid":7}])"), record);
  EXPECT_EQ(asked, std::vector<std::uint32_t>{7}) << "before window id and title are looked at";

  const auto all = [](std::uint32_t) { return true; };
  EXPECT_EQ(parse_windows_with(parse(list), all).size(), 128u);
}

TEST(ParseObservation, ShowsOnlyElementsThatCannotHoldASecret) {
  const std::vector<cua::DesktopCuaWindow> windows{{7, 9, "Ostrel greeter"}};
  const SafeEditNames safe{"Name:", "Na\tme2:"};
  struct Case {
    const char* what;
    std::string elements;
    std::string want;
  };
  const Case cases[] = {
      {"a label that repeats the value", R"({"role":"Text","label":"Same","value":"Same"})", ""},
      {"a name that repeats the value", R"({"role":"Text","name":"Same","value":"Same"})", ""},
      {"a label that differs, the name aside", R"({"role":"Text","label":"Shown","name":"Same","value":"Same"})",
       "Text:Shown;"},
      {"a password", R"({"role":"Text","label":"x","is_password":true})", ""},
      {"a password flag as text", R"({"role":"Text","label":"x","is_password":"true"})", "Text:x;"},
      {"a safe Edit", R"({"role":"Edit","label":"Name:","value":""})", "Edit:Name:;"},
      {"an Edit not found safe", R"({"role":"Edit","label":"PIN:"})", ""},
      {"an edit in lower case is an edit field", R"({"role":"edit","label":"PIN:"})", ""},
      {"a safe edit in upper case", R"({"control_type":"EDIT","label":"Name:"})", "EDIT:Name:;"},
      {"the safe set holds raw names", R"({"role":"Edit","label":"Na\tme2:"})", "Edit:Name2:;"},
      {"the fallback members", R"({"control_type":"Button","name":"Greet"})", "Button:Greet;"},
      {"a null role is not passed over", R"({"role":null,"control_type":"Button","label":"x"})", ""},
      {"a null label is not passed over", R"({"role":"Button","label":null,"name":"x"})", ""},
      {"no label", R"({"role":"Button"})", ""},
      {"not an object", R"("Button")", ""},
      {"bounded texts", R"({"role":")" + std::string(70, 'R') + R"(","label":")" + std::string(130, 'N') + R"("})",
       std::string(64, 'R') + ":" + std::string(128, 'N') + ";"},
  };
  for (const Case& c : cases) {
    const auto o = parse_observation(parse(R"({"elements":[)" + c.elements + "]}"), windows, safe);
    EXPECT_EQ(elements_text(o), c.want) << c.what;
    EXPECT_EQ(o.windows, windows) << c.what;
    EXPECT_FALSE(o.truncated) << c.what;
  }
  EXPECT_EQ(elements_text(parse_observation(parse(R"({"elements":[{"role":"Edit","label":"Name:"}]})"), {}, {})), "")
      << "an empty set hides every edit";

  struct Flag {
    const char* answer;
    bool truncated;
  };
  const Flag flags[] = {
      {R"({"structuredContent":{"elements":[],"truncated":true}})", true},
      {R"({"structuredContent":null,"truncated":true})", true},
      {R"({"elements":[],"truncated":"true"})", false},
      {R"({"elements":[],"truncated":1})", false},
      {R"([])", false},
  };
  for (const Flag& f : flags) EXPECT_EQ(parse_observation(parse(f.answer), {}, {}).truncated, f.truncated) << f.answer;

  std::string many = R"({"elements":[)";
  for (int i = 0; i < 200; ++i) many += std::string(i ? "," : "") + R"({"role":"Text","label":"e)" + std::to_string(i) + R"("})";
  many += "]}";
  const auto bounded = parse_observation(parse(many), {}, {});
  ASSERT_EQ(bounded.elements.size(), 128u);
  EXPECT_EQ(bounded.elements.back().name, "e127");
  EXPECT_FALSE(bounded.truncated) << "dropping the rest does not claim the driver truncated";
}

// ------------------------------------------------------------------ eligibility

class Eligibility : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = ostrel::testing::signed_in_session(1);
    ostrel::testing::use_console_session(session_);
    user_ = ostrel::testing::console_user_identity(session_);
    ostrel::testing::place_this_process(user_);
  }
  void TearDown() override {
    for (pid_t child : children_) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }

  // A sleeping program, recorded with `identity` when there is one.
  std::uint32_t sleeper(const std::optional<tokens::ProcessIdentity>& identity) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_GT(child, 0);
    children_.push_back(child);
    const auto pid = static_cast<std::uint32_t>(child);
    // Recorded once its image is the sleep program's.
    EXPECT_TRUE(eventually_exec(pid));
    if (identity) {
      EXPECT_TRUE(tokens::record_process_identity(pid, *identity).ok());
    }
    return pid;
  }

  // A second instance of this executable.
  std::uint32_t twin(const tokens::ProcessIdentity& identity) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    EXPECT_GT(child, 0);
    children_.push_back(child);
    const auto pid = static_cast<std::uint32_t>(child);
    EXPECT_TRUE(tokens::record_process_identity(pid, identity).ok());
    return pid;
  }

  static bool eventually_exec(std::uint32_t pid) {
    for (int i = 0; i < 3000; ++i) {
      auto process = platform::system_process_table().open_limited(pid);
      if (process) {
        auto path = (*process)->image_path();
        if (path && platform::utf16::to_utf8_lossy(*path).ends_with("sleep")) return true;
      }
      ::usleep(10'000);
    }
    return false;
  }

  ostrel::testing::ScopedHostRoot host_;
  platform::sessions::Session session_;
  tokens::ProcessIdentity user_;
  std::vector<pid_t> children_;
};

TEST_F(Eligibility, OnlyTheSameUsersUnelevatedProgramsInTheSameLogonAndConsoleSession) {
  tokens::ProcessIdentity elevated = user_;
  elevated.token.elevated = true;
  elevated.token.elevation_type = tokens::ElevationType::kFull;
  tokens::ProcessIdentity other_user = user_;
  other_user.token.user_sid = "S-1-5-21-1-2-3-1001";
  tokens::ProcessIdentity other_logon = user_;
  other_logon.token.logon_id.low += 1;
  tokens::ProcessIdentity other_logon_high = user_;
  other_logon_high.token.logon_id.high = 1;
  tokens::ProcessIdentity other_session = user_;
  other_session.token.session_id = 2;
  struct Case {
    const char* what;
    std::optional<tokens::ProcessIdentity> identity;
    bool eligible;
  };
  const Case cases[] = {
      {"the user's own program", user_, true},
      {"an elevated program", elevated, false},
      {"another user's program", other_user, false},
      {"the same user in another logon session", other_logon, false},
      {"another logon session by its high half", other_logon_high, false},
      {"a program in another session", other_session, false},
      {"LocalSystem in the console session", ostrel::testing::console_system_identity(session_.id), false},
      {"a program without a token record", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_user_unprivileged_process(sleeper(c.identity)), c.eligible) << c.what;

  const std::uint32_t program = sleeper(user_);
  EXPECT_FALSE(same_user_unprivileged_process(twin(user_))) << "another instance of this executable";
  EXPECT_FALSE(same_user_unprivileged_process(platform::current_process_id())) << "the worker itself";
  EXPECT_FALSE(same_user_unprivileged_process(0));
  EXPECT_FALSE(same_user_unprivileged_process(UINT32_MAX)) << "no such process";

  ostrel::testing::place_this_process(elevated);
  EXPECT_FALSE(same_user_unprivileged_process(program)) << "an elevated worker sees nothing";
  tokens::ProcessIdentity worker_elsewhere = user_;
  worker_elsewhere.token.session_id = 2;
  ostrel::testing::place_this_process(worker_elsewhere);
  EXPECT_FALSE(same_user_unprivileged_process(program)) << "a worker outside the console session";
  ostrel::testing::place_this_process(user_);
  EXPECT_TRUE(same_user_unprivileged_process(program));

  // The console session moved on.
  platform::sessions::Session later = ostrel::testing::signed_in_session(3);
  ostrel::testing::use_console_session(later);
  EXPECT_FALSE(same_user_unprivileged_process(program)) << "neither runs in the active console session";
}

TEST_F(Eligibility, TheServiceExecutableIsKnownByItsImagePathInAnyLetterCase) {
  const std::uint32_t self = platform::current_process_id();
  const std::uint32_t program = sleeper(user_);
  struct Case {
    const char* what;
    std::optional<std::u16string> own;
    std::optional<std::u16string> target;
    bool openable;
    bool eligible;
  };
  const Case cases[] = {
      {"another program", u"C:\\Program Files\\Ostrel\\ostrel-agent.exe", u"C:\\Windows\\notepad.exe", true, true},
      {"the same path", u"C:\\Program Files\\Ostrel\\ostrel-agent.exe", u"C:\\Program Files\\Ostrel\\ostrel-agent.exe",
       true, false},
      {"the same path in other letter case", u"C:\\Program Files\\Ostrel\\ostrel-agent.exe",
       u"c:\\PROGRAM FILES\\ostrel\\Ostrel-Agent.EXE", true, false},
      {"non-ASCII letters are not folded", u"C:\\\u00c9\\a.exe", u"C:\\\u00e9\\a.exe", true, true},
      {"a target path that cannot be read", u"C:\\a.exe", std::nullopt, true, false},
      {"an empty target path", u"C:\\a.exe", u"", true, false},
      {"the worker's own path unreadable", std::nullopt, u"C:\\b.exe", true, false},
      {"a target that cannot be opened", u"C:\\a.exe", u"C:\\b.exe", false, false},
  };
  for (const Case& c : cases) {
    platform::FakeProcessTable table;
    table.add(self, 1, u"ostrel-agent.exe", {.image_path = c.own});
    table.add(program, self, u"b.exe", {.image_path = c.target, .openable = c.openable});
    EXPECT_EQ(window_eligibility::same_user_unprivileged_process_in(table, program), c.eligible) << c.what;
    EXPECT_EQ(table.open_handles(), 0) << c.what;
  }
}

TEST_F(Eligibility, TokenFactsCarryTheUserTheElevationAndTheLogonSession) {
  const auto own = window_eligibility::token_sid(platform::current_process_id());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(tokens::sid_to_string(own->sid), std::optional<std::string>(ostrel::testing::kConsoleUserSid));
  EXPECT_FALSE(own->elevated);
  EXPECT_EQ(own->logon_id, session_.logon_id);
  EXPECT_FALSE(window_eligibility::token_sid(sleeper(std::nullopt)).has_value()) << "no token record";
}

}  // namespace
}  // namespace ostrel::service::cua_driver
