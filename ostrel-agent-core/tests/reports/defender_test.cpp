// Defender exclusion coverage: the strict report reader, coverage and the
// summaries over a table of reports, the path rules, and the query through
// the PowerShell stand-in (state file and registry) and scripted programs.
#include "reports/defender.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::defender {
namespace {

namespace platform = ostrel::platform;
using Json = nlohmann::ordered_json;
using C = ExclusionCoverage;

constexpr const char* kRoot = "C:\\Program Files\\Ostrel";

Json base_report() {
  return Json{{"schema", 1},
              {"installRoot", kRoot},
              {"preferenceState", "available"},
              {"exclusions", Json::array()},
              {"exclusionsHidden", false},
              {"antivirusEnabled", true},
              {"realtimeProtectionEnabled", true},
              {"passiveMode", false},
              {"tamperProtected", true},
              {"installerState", "missing"},
              {"installerStatus", nullptr},
              {"installerUpdatedUtc", nullptr},
              {"installerOwned", Json::array()}};
}

std::vector<C> coverage(const DefenderStatus& s) {
  std::vector<C> out;
  for (const auto& t : s.targets) out.push_back(t.coverage);
  return out;
}

std::vector<std::optional<bool>> owned(const DefenderStatus& s) {
  std::vector<std::optional<bool>> out;
  for (const auto& t : s.targets) out.push_back(t.installer_owned);
  return out;
}

TEST(DefenderReport, CoverageTable) {
  struct Case {
    const char* name;
    void (*change)(Json&);
    std::vector<C> coverage;
    const char* summary;
  };
  const Case cases[] = {
      {"no exclusions, visible", [](Json&) {}, {C::kNone, C::kNone, C::kNone},
       "0 configured Defender exclusion path(s) are visible."},
      {"the install folder", [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ostrel"}; },
       {C::kBroad, C::kBroad, C::kBroad}, "1 configured Defender exclusion path(s) are visible."},
      {"the service host only",
       [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ostrel\\ostrel-agent-service-host.exe", "D:\\x"}; },
       {C::kExact, C::kNone, C::kNone}, "2 configured Defender exclusion path(s) are visible."},
      {"case, slashes and a trailing backslash",
       [](Json& r) { r["exclusions"] = {"  c:/PROGRAM FILES/ostrel/ostrel-agent-ADMIN.exe\\ "}; },
       {C::kNone, C::kNone, C::kExact}, nullptr},
      {"a wildcard for every .exe", [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ostrel\\*.exe"}; },
       {C::kBroad, C::kBroad, C::kBroad}, nullptr},
      {"a wildcard that does not match", [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ostrel\\*.dll"}; },
       {C::kNone, C::kNone, C::kNone}, nullptr},
      {"a folder that only starts the same", [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ost"}; },
       {C::kNone, C::kNone, C::kNone}, nullptr},
      {"a control character makes the rest unknown",
       [](Json& r) { r["exclusions"] = {"C:\\Program Files\\Ostrel\\ostrel-agent-provision.exe", "C:\\a\tb"}; },
       {C::kUnknown, C::kExact, C::kUnknown}, "2 configured Defender exclusion path(s) are visible."},
      {"more than 256 entries", [](Json& r) { r["exclusions"] = Json(std::vector<std::string>(257, "D:\\x")); },
       {C::kUnknown, C::kUnknown, C::kUnknown}, "257 configured Defender exclusion path(s) are visible."},
      {"hidden: a match still counts",
       [](Json& r) { r["exclusionsHidden"] = true; r["exclusions"] = {"C:\\Program Files\\Ostrel\\ostrel-agent-admin.exe"}; },
       {C::kUnknown, C::kUnknown, C::kExact}, "Defender preference details are unavailable."},
      {"visibility unknown", [](Json& r) { r["exclusionsHidden"] = nullptr; },
       {C::kUnknown, C::kUnknown, C::kUnknown}, "Defender preference details are unavailable."},
      {"preferences unavailable", [](Json& r) { r["preferenceState"] = "unavailable"; r["exclusions"] = nullptr; },
       {C::kUnknown, C::kUnknown, C::kUnknown}, "Defender preference details are unavailable."},
      {"no list", [](Json& r) { r["exclusions"] = nullptr; },
       {C::kUnknown, C::kUnknown, C::kUnknown}, "Defender preference details are unavailable."},
      {"passive mode", [](Json& r) { r["passiveMode"] = true; r["exclusions"] = {"D:\\x"}; },
       {C::kNone, C::kNone, C::kNone}, "Defender reports passive mode; 1 configured exclusion path(s) are visible."},
      {"empty install root", [](Json& r) { r["installRoot"] = ""; r["exclusions"] = {"C:\\"}; },
       {C::kUnknown, C::kUnknown, C::kUnknown}, nullptr},
      {"relative install root", [](Json& r) { r["installRoot"] = "Ostrel"; r["exclusions"] = {"Ostrel"}; },
       {C::kUnknown, C::kUnknown, C::kUnknown}, nullptr},
      {"UNC install root", [](Json& r) { r["installRoot"] = "\\\\srv\\share"; r["exclusions"] = {"\\\\SRV\\Share"}; },
       {C::kBroad, C::kBroad, C::kBroad}, nullptr},
  };
  for (const Case& c : cases) {
    Json r = base_report();
    c.change(r);
    const DefenderStatus s = parse_defender_report(r.dump());
    EXPECT_EQ(s.query_state, DefenderQueryState::kRead) << c.name;
    EXPECT_EQ(coverage(s), c.coverage) << c.name;
    // Cut only by the count; a refused entry makes the list incomplete, not truncated.
    EXPECT_EQ(s.exclusion_list_truncated, r["exclusions"].is_array() && r["exclusions"].size() > kMaxExclusions)
        << c.name;
    if (c.summary) {
      EXPECT_EQ(s.display_summary(), c.summary) << c.name;
    }
  }
}

TEST(DefenderReport, InstallerRecord) {
  Json r = base_report();
  r["installerState"] = "available";
  r["installerStatus"] = "Applied";
  r["installerUpdatedUtc"] = std::string(129, 'x');
  r["installerOwned"] = {"c:\\program files\\OSTREL\\OSTREL-AGENT-PROVISION.EXE", "D:\\other.exe",
                         "C:\\Program Files\\Ostrel\\ostrel-agent-provision.exe"};
  DefenderStatus s = parse_defender_report(r.dump());
  EXPECT_EQ(s.installer.state, InstallerRecordState::kAvailable);
  EXPECT_EQ(s.installer.status, "Applied");
  EXPECT_EQ(s.installer.updated_utc, std::nullopt);
  EXPECT_EQ(s.installer.owned, std::vector<DefenderTarget>{DefenderTarget::kProvisioningTool});
  EXPECT_EQ(owned(s), (std::vector<std::optional<bool>>{false, true, false}));

  r["installRoot"] = "relative";
  EXPECT_EQ(owned(parse_defender_report(r.dump())),
            (std::vector<std::optional<bool>>{std::nullopt, std::nullopt, std::nullopt}));
  for (const auto& [text, state] : std::vector<std::pair<const char*, InstallerRecordState>>{
           {"missing", InstallerRecordState::kMissing},
           {"ownership_unavailable", InstallerRecordState::kOwnershipUnavailable},
           {"unavailable", InstallerRecordState::kUnavailable},
           {"Available", InstallerRecordState::kInvalid}}) {
    Json other = base_report();
    other["installerState"] = text;
    EXPECT_EQ(parse_defender_report(other.dump()).installer.state, state) << text;
  }
}

TEST(DefenderReport, UnreadableReports) {
  const DefenderStatus unreadable = DefenderStatus::empty();
  auto with = [](void (*change)(Json&)) {
    Json r = base_report();
    change(r);
    return r.dump();
  };
  const std::string cases[] = {
      with([](Json& r) { r["extra"] = 1; }),
      with([](Json& r) { r["schema"] = 2; }),
      with([](Json& r) { r["schema"] = 256; }),
      with([](Json& r) { r.erase("installerState"); }),
      with([](Json& r) { r["exclusions"] = {1}; }),
      with([](Json& r) { r["passiveMode"] = "yes"; }),
      R"({"schema":1,"schema":1,"preferenceState":"available","installerState":"missing"})",
      "not json",
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(parse_defender_report(text), unreadable) << text;
    EXPECT_EQ(parse_defender_report(text).display_summary(), "Defender returned status that could not be safely read.");
  }
  // The smallest report: only the required keys.
  EXPECT_EQ(parse_defender_report(R"({"schema":1,"preferenceState":"x","installerState":"missing"})").query_state,
            DefenderQueryState::kRead);
  const DefenderStatus big = parse_defender_report(std::string(65537, ' '));
  EXPECT_EQ(big.query_state, DefenderQueryState::kOutputTooLarge);
  EXPECT_EQ(big.display_summary(), "Defender returned status that could not be safely read.");
  EXPECT_EQ(coverage(big), (std::vector<C>{C::kUnknown, C::kUnknown, C::kUnknown}));
}

TEST(DefenderPaths, Rules) {
  EXPECT_EQ(normalize_path(" \tC:/Program Files/\xC3\x96STREL\\\\ "), "c:\\program files\\\xC3\xB6strel");
  EXPECT_EQ(normalize_path("\xC4\xB0NSTALL"), "i\xCC\x87nstall");  // full lower-casing, no locale
  const struct {
    const char* exclusion;
    const char* target;
    C expected;
  } covers[] = {
      {"c:\\a\\b.exe", "c:\\a\\b.exe", C::kExact},  {"c:\\a", "c:\\a\\b.exe", C::kBroad},
      {"c:\\a\\", "c:\\a\\b.exe", C::kNone},        {"c:\\ab", "c:\\a\\b.exe", C::kNone},
      {"c:\\*", "c:\\a\\b.exe", C::kBroad},         {"c:\\a\\?.exe", "c:\\a\\b.exe", C::kBroad},
      {"c:\\a\\??.exe", "c:\\a\\b.exe", C::kNone},  {"*b*e", "c:\\a\\b.exe", C::kBroad},
      {"c:\\a\\*.ex", "c:\\a\\b.exe", C::kNone},    {"c:\\a\\b.exe\\c", "c:\\a\\b.exe", C::kNone},
  };
  for (const auto& c : covers) EXPECT_EQ(path_covers(c.exclusion, c.target), c.expected) << c.exclusion;
  EXPECT_EQ(safe_display_value("", 5), std::nullopt);
  EXPECT_EQ(safe_display_value("\xC3\xA4\xC3\xA4\xC3\xA4", 3), "\xC3\xA4\xC3\xA4\xC3\xA4");  // characters, not bytes
  EXPECT_EQ(safe_display_value("abcd", 3), std::nullopt);
  EXPECT_EQ(safe_display_value("a\xC2\x9F", 5), std::nullopt);
  EXPECT_EQ(safe_display_value("a\x7F", 5), std::nullopt);
  for (const auto& [path, absolute] : std::vector<std::pair<const char*, bool>>{
           {"C:", true}, {"c:x", true}, {"//srv", true}, {"\\\\srv", true}, {"\\x", false}, {"1:\\", false}, {"C", false}}) {
    EXPECT_EQ(is_absolute_windows_path(path), absolute) << path;
  }
}

class DefenderQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine with Defender whose cmdlets fail.
    testing::write_file(platform::standin_facts::defender_state_file(), "{}");
    clock_.set_real_pause(std::chrono::microseconds(200));
    options_.clocks = clock_.clocks();
    options_.install_root = kRoot;
  }
  void install_standin() {
    ASSERT_TRUE(platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN).ok());
  }
  void install_script(const std::string& body) {
    const auto script = scratch_.path() / "powershell.sh";
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    ASSERT_TRUE(platform::install_system_program(platform::SystemProgram::kPowerShell, script).ok());
  }

  testing::ScopedHostRoot root_;
  testing::TempDir scratch_;
  FakeClock clock_;
  DefenderRunOptions options_;
};

TEST_F(DefenderQuery, ThroughTheStandInFromTheStateFileAndTheRegistry) {
  namespace reg = platform::registry;
  // The real clock: the stand-in is a real program, and on a loaded machine
  // it can take longer than the fake clock's compressed 15 s.
  options_.clocks = system_clocks();
  EXPECT_EQ(read_windows_status(options_).display_summary(), "Defender status is unavailable on this device.");
  install_standin();
  // No Defender on the machine at all: PowerShell is not asked.
  std::filesystem::remove(platform::standin_facts::defender_state_file());
  DefenderStatus s = read_windows_status(options_);
  EXPECT_EQ(s, DefenderStatus::not_read(DefenderQueryState::kNotOffered));
  EXPECT_EQ(s.display_summary(), "Defender status is available on Windows.");
  // Defender there, nothing known: the cmdlets fail, no record.
  testing::write_file(platform::standin_facts::defender_state_file(), "{}");
  s = read_windows_status(options_);
  EXPECT_EQ(s.query_state, DefenderQueryState::kRead);
  EXPECT_EQ(s.preference_state, DefenderPreferenceState::kUnavailable);
  EXPECT_EQ(s.installer.state, InstallerRecordState::kMissing);

  testing::write_file(platform::standin_facts::defender_state_file(),
                      R"({"preferences":{"ExclusionPath":["C:\\Program Files\\Ostrel\\*.exe"],
                          "HideExclusionsFromLocalAdmins":false,"HideExclusionsFromLocalUsers":false},
                          "status":{"AntivirusEnabled":true,"RealTimeProtectionEnabled":false,
                                    "AMRunningMode":"Passive Mode","IsTamperProtected":true}})");
  const std::string record = "SOFTWARE\\Fernwick\\OstrelControl\\InstallerDefenderExclusions";
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, record, "Status", "Applied").ok());
  ASSERT_TRUE(reg::seed::multi_sz_value(reg::RootKey::kLocalMachine, record, "Owned",
                                        {"C:\\Program Files\\Ostrel\\ostrel-agent-service-host.exe"})
                  .ok());
  s = read_windows_status(options_);
  EXPECT_EQ(s.query_state, DefenderQueryState::kRead);
  EXPECT_EQ(s.display_summary(), "Defender reports passive mode; 1 configured exclusion path(s) are visible.");
  EXPECT_EQ(coverage(s), (std::vector<C>{C::kBroad, C::kBroad, C::kBroad}));
  EXPECT_EQ(owned(s), (std::vector<std::optional<bool>>{true, false, false}));
  EXPECT_EQ(s.installer.status, "Applied");
  EXPECT_EQ(s.realtime_protection_enabled, false);

  // The policy key hides the exclusions whatever the preferences say.
  ASSERT_TRUE(reg::seed::dword_value(reg::RootKey::kLocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows Defender",
                                     "HideExclusionsFromLocalAdmins", 1)
                  .ok());
  s = read_windows_status(options_);
  EXPECT_EQ(s.exclusions_hidden, true);
  EXPECT_EQ(s.display_summary(), "Defender preference details are unavailable.");
}

TEST_F(DefenderQuery, ScriptedFailures) {
  // Real time while the script has to end: the fake clock's compressed 15 s
  // can pass before a real child on a loaded machine exits.
  options_.clocks = system_clocks();
  install_script("head -c 65537 /dev/zero | tr '\\0' ' '");
  EXPECT_EQ(read_windows_status(options_).query_state, DefenderQueryState::kOutputTooLarge);
  install_script(R"(echo '{"schema":1,"preferenceState":"x","installerState":"missing"}'; exit 3)");
  EXPECT_EQ(read_windows_status(options_).query_state, DefenderQueryState::kUnreadable);
  // A script that never ends is killed at the deadline, its children with it.
  options_.clocks = clock_.clocks();
  install_script("sleep 60 & exec sleep 60");
  const auto started = clock_.monotonic_now();
  const DefenderStatus s = read_windows_status(options_);
  EXPECT_EQ(s.display_summary(), "Defender status query timed out.");
  EXPECT_GE(clock_.monotonic_now() - started, kDeadline);
  EXPECT_EQ(coverage(s), (std::vector<C>{C::kUnknown, C::kUnknown, C::kUnknown}));
}

TEST_F(DefenderQuery, EveryScriptedPowerShellReturnsWithinItsDeadline) {
  options_.clocks = system_clocks();
  options_.deadline = std::chrono::seconds(8);
  struct Case {
    const char* name;
    const char* body;
    DefenderQueryState state;
  };
  const Case cases[] = {
      {"prints and exits", "echo '{}'", DefenderQueryState::kUnreadable},
      {"exits leaving a background child on the pipe", "sleep 60 & echo '{}'", DefenderQueryState::kUnreadable},
      {"never exits", "exec sleep 60", DefenderQueryState::kTimedOut},
      {"floods the pipe", "head -c 40000000 /dev/zero", DefenderQueryState::kOutputTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_script(c.body);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(read_windows_status(options_).query_state, c.state);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(25));
  }
}

}  // namespace
}  // namespace ostrel::core::defender
