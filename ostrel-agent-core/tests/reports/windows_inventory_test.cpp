// The cached Windows reports (readers, caches, runner), the BIOS labels and
// the processor-load meter.
#include "reports/inventory/windows_inventory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/threads.hpp"
#include "temp_dir.hpp"
#include "ostrel/script_texts/windows_report_scripts.hpp"

namespace ostrel::core::inventory::windows_inventory {
namespace {

namespace platform = ostrel::platform;
using namespace std::chrono_literals;

// ---- Readers ------------------------------------------------------------------

TEST(WindowsReportReaders, SystemReport) {
  const WindowsReportMetadata full{"Intel(R) Core(TM) i7", "Microsoft Windows 11 Pro", "10.0.22631", "64-bit",
                                   "Professional", true};
  struct Case {
    const char* name;
    const char* output;
    std::optional<WindowsReportMetadata> expected;
  } cases[] = {
      {"complete with PowerShell's line break",
       "{\"cpu_name\":\"Intel(R) Core(TM) i7\",\"caption\":\"Microsoft Windows 11 Pro\",\"version\":\"10.0.22631\","
       "\"architecture\":\"64-bit\",\"edition\":\"Professional\",\"reboot_required\":true}\r\n",
       full},
      {"optional keys missing or null, extra keys ignored",
       " {\"caption\":\"C\",\"version\":\"V\",\"architecture\":\"A\",\"edition\":null,\"reboot_required\":null,"
       "\"extra\":[1,{}]} ",
       WindowsReportMetadata{std::nullopt, "C", "V", "A", std::nullopt, std::nullopt}},
      {"caption missing", "{\"version\":\"V\",\"architecture\":\"A\"}", std::nullopt},
      {"caption null", "{\"caption\":null,\"version\":\"V\",\"architecture\":\"A\"}", std::nullopt},
      {"version a number", "{\"caption\":\"C\",\"version\":10,\"architecture\":\"A\"}", std::nullopt},
      {"key given twice", "{\"caption\":\"C\",\"caption\":\"D\",\"version\":\"V\",\"architecture\":\"A\"}",
       std::nullopt},
      {"reboot_required a string", "{\"caption\":\"C\",\"version\":\"V\",\"architecture\":\"A\",\"reboot_required\":\"no\"}",
       std::nullopt},
      {"cpu_name an object", "{\"cpu_name\":{},\"caption\":\"C\",\"version\":\"V\",\"architecture\":\"A\"}",
       std::nullopt},
      {"two values", "{\"caption\":\"C\",\"version\":\"V\",\"architecture\":\"A\"} {}", std::nullopt},
      {"array", "[\"C\",\"V\",\"A\"]", std::nullopt},
      {"empty", "\r\n", std::nullopt},
      {"invalid UTF-8", "{\"caption\":\"\xFF\",\"version\":\"V\",\"architecture\":\"A\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_report_metadata(c.output), c.expected) << c.name;
}

TEST(WindowsReportReaders, LicenceSnapshotAndUpdateScan) {
  EXPECT_EQ(read_license_snapshot("{\"activation_state\":\"licensed\",\"license_name\":\"Windows(R), Professional "
                                  "edition\"}\r\n"),
            (WindowsLicenseSnapshot{"licensed", "Windows(R), Professional edition"}));
  EXPECT_EQ(read_license_snapshot("{\"activation_state\":\"unknown\",\"license_name\":null}"),
            (WindowsLicenseSnapshot{"unknown", std::nullopt}));
  EXPECT_EQ(read_license_snapshot("{\"license_name\":\"x\"}"), std::nullopt);
  EXPECT_EQ(read_license_snapshot("{\"activation_state\":1}"), std::nullopt);
  EXPECT_EQ(read_license_snapshot("{\"activation_state\":\"a\",\"activation_state\":\"b\"}"), std::nullopt);

  struct Case {
    const char* output;
    std::optional<std::uint32_t> pending;
  } cases[] = {
      {"{\"pending_count\":3}\r\n", 3u},         {"{\"pending_count\":0,\"more\":true}", 0u},
      {"{\"pending_count\":4294967295}", 4294967295u}, {"{\"pending_count\":4294967296}", std::nullopt},
      {"{\"pending_count\":-1}", std::nullopt},   {"{\"pending_count\":1.0}", std::nullopt},
      {"{\"pending_count\":\"3\"}", std::nullopt}, {"{\"pending_count\":null}", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto scan = read_update_scan(c.output);
    EXPECT_EQ(scan ? std::optional<std::uint32_t>(scan->pending_count) : std::nullopt, c.pending) << c.output;
  }
}

// ---- Caches with a fake clock, runner and thread starter --------------------------

constexpr const char* kSystemOutput =
    "{\"cpu_name\":null,\"caption\":\"Microsoft Windows 11 Pro\",\"version\":\"10.0.22631\","
    "\"architecture\":\"64-bit\",\"edition\":\"Professional\",\"reboot_required\":false}\r\n";

class ReportCachesTest : public ::testing::Test {
 protected:
  // What the fake runner answers per script; nullopt is a failed run.
  std::optional<std::string> system_output_ = kSystemOutput;
  std::optional<std::string> license_output_ = "{\"activation_state\":\"licensed\",\"license_name\":\"L\"}\r\n";
  std::optional<std::string> update_output_ = "{\"pending_count\":2}\r\n";
  std::vector<std::string> ran_;
  std::vector<std::chrono::milliseconds> timeouts_;
  // Refresh bodies waiting to run; starting fails while `refuse_threads_`.
  std::vector<std::function<void()>> threads_;
  bool refuse_threads_ = false;
  FakeClock clock_;

  ReportCaches make() {
    ReportCachesOptions o;
    o.clocks = clock_.clocks();
    o.runner = [this](std::string_view script, std::chrono::milliseconds timeout) -> std::optional<std::string> {
      timeouts_.push_back(timeout);
      if (script == script_texts::kSystemReport) {
        ran_.push_back("system");
        return system_output_;
      }
      if (script == script_texts::kLicenseSnapshot) {
        ran_.push_back("license");
        return license_output_;
      }
      if (script == script_texts::kUpdateScan) {
        ran_.push_back("update");
        return update_output_;
      }
      ran_.push_back("other");
      return std::nullopt;
    };
    o.start_thread = [this](std::function<void()> body) {
      if (refuse_threads_) return false;
      threads_.push_back(std::move(body));
      return true;
    };
    return ReportCaches(std::move(o));
  }

  void run_threads() {
    auto bodies = std::move(threads_);
    threads_.clear();
    for (auto& b : bodies) b();
  }
};

TEST_F(ReportCachesTest, SystemReportFreshnessAndAttemptThrottling) {
  ReportCaches caches = make();
  auto first = caches.system_report();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->caption, "Microsoft Windows 11 Pro");
  EXPECT_EQ(ran_, std::vector<std::string>{"system"});
  EXPECT_EQ(timeouts_.at(0), 5000ms);

  // Fresh for just under 1800 s: no second run.
  clock_.advance(1799s);
  EXPECT_EQ(caches.system_report(), first);
  EXPECT_EQ(ran_.size(), 1u);

  // Stale at 1800 s: a failed refresh keeps the stale entry...
  clock_.advance(1s);
  system_output_ = "{\"version\":\"unusable\"}";
  EXPECT_EQ(caches.system_report(), first);
  EXPECT_EQ(ran_.size(), 2u);

  // ...and no attempt follows for 1800 s after it, whatever the outcome.
  system_output_ = kSystemOutput;
  clock_.advance(1799s);
  EXPECT_EQ(caches.system_report(), first);
  EXPECT_EQ(ran_.size(), 2u);
  clock_.advance(1s);
  system_output_ = "{\"caption\":\"New\",\"version\":\"V\",\"architecture\":\"A\"}";
  auto refreshed = caches.system_report();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_EQ(refreshed->caption, "New");
  EXPECT_EQ(ran_.size(), 3u);
}

TEST_F(ReportCachesTest, SystemReportThatNeverSucceeded) {
  system_output_ = std::nullopt;
  ReportCaches caches = make();
  EXPECT_EQ(caches.system_report(), std::nullopt);
  clock_.advance(10min);
  EXPECT_EQ(caches.system_report(), std::nullopt);
  EXPECT_EQ(ran_.size(), 1u) << "an empty cache is throttled too";
}

TEST_F(ReportCachesTest, BackgroundRefreshLifecycle) {
  ReportCaches caches = make();
  // First collection: nothing cached, one refresh per report started.
  EXPECT_EQ(caches.license_snapshot(), std::nullopt);
  EXPECT_EQ(caches.update_scan(), std::nullopt);
  EXPECT_EQ(threads_.size(), 2u);
  EXPECT_TRUE(ran_.empty()) << "the collection never runs them itself";

  // Still in flight: no second thread, the previous (absent) value.
  clock_.advance(10min);
  EXPECT_EQ(caches.update_scan(), std::nullopt);
  EXPECT_EQ(threads_.size(), 2u);

  const std::uint64_t finished_ms = clock_.wall_ms();
  run_threads();
  EXPECT_EQ(ran_, (std::vector<std::string>{"license", "update"}));
  EXPECT_EQ(timeouts_, (std::vector<std::chrono::milliseconds>{30s, 30s}));
  auto scan = caches.update_scan();
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->record.pending_count, 2u);
  EXPECT_EQ(scan->stored_at_ms, finished_ms);
  auto licence = caches.license_snapshot();
  ASSERT_TRUE(licence.has_value());
  EXPECT_EQ(licence->record.activation_state, "licensed");

  EXPECT_TRUE(threads_.empty());

  // The attempt time is the start of the successful refresh (ten minutes ago).
  clock_.advance(1799s - 10min);
  EXPECT_EQ(caches.update_scan(), scan);
  EXPECT_TRUE(threads_.empty());
  clock_.advance(1s);
  update_output_ = "{\"pending_count\":5}";
  EXPECT_EQ(caches.update_scan(), scan) << "the value before this call";
  ASSERT_EQ(threads_.size(), 1u);
  run_threads();
  EXPECT_EQ(caches.update_scan()->record.pending_count, 5u);
}

TEST_F(ReportCachesTest, FailedBackgroundRefreshKeepsValueAndWaitsFromItsEnd) {
  ReportCaches caches = make();
  (void)caches.update_scan();
  run_threads();
  const auto before = caches.update_scan();
  ASSERT_TRUE(before.has_value());

  clock_.advance(1800s);
  (void)caches.update_scan();
  ASSERT_EQ(threads_.size(), 1u);
  update_output_ = std::nullopt;  // e.g. killed after 30 s
  clock_.advance(30s);            // the failure is stamped at the end of the run
  run_threads();
  EXPECT_EQ(caches.update_scan(), before);

  clock_.advance(1799s);
  (void)caches.update_scan();
  EXPECT_TRUE(threads_.empty()) << "1800 s count from the failure";
  clock_.advance(1s);
  (void)caches.update_scan();
  EXPECT_EQ(threads_.size(), 1u);
}

TEST_F(ReportCachesTest, ThreadThatCannotStartLeavesNoMark) {
  ReportCaches caches = make();
  refuse_threads_ = true;
  EXPECT_EQ(caches.license_snapshot(), std::nullopt);
  refuse_threads_ = false;
  EXPECT_EQ(caches.license_snapshot(), std::nullopt);
  EXPECT_EQ(threads_.size(), 1u) << "the next call tries again at once";
}

TEST(ReportCachesThreads, RefreshRunsOnANamedThread) {
  std::mutex mutex;
  std::vector<std::string> names;
  ReportCachesOptions o;
  o.runner = [&](std::string_view, std::chrono::milliseconds) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    names.push_back(platform::current_thread_name());
    return "{\"pending_count\":1,\"activation_state\":\"licensed\"}";
  };
  ReportCaches caches(std::move(o));
  (void)caches.license_snapshot();
  (void)caches.update_scan();
  ASSERT_TRUE(caches.wait_until_idle(5s));
  EXPECT_EQ(names, (std::vector<std::string>{"ostrel-system-report", "ostrel-system-report"}));
  EXPECT_EQ(caches.update_scan()->record.pending_count, 1u);
}

// ---- The real runner against the PowerShell stand-in -------------------------------

class PowerShellReports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto installed = platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
    ASSERT_TRUE(installed.ok()) << installed.error().message;
  }
  testing::ScopedHostRoot host_;
};

TEST_F(PowerShellReports, FixedScriptsGiveTheirRecords) {
  testing::write_file(platform::standin_facts::os_identity_file(),
                      R"({"caption":"Microsoft Windows 10 Enterprise","version":"10.0.19045","cpu_name":null,)"
                      R"("edition":"Enterprise"})");
  testing::write_file(platform::standin_facts::windows_update_file(), R"({"pending_count":7})");
  auto report = run_powershell_report_metadata(script_texts::kSystemReport, kSystemReportTimeout);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (WindowsReportMetadata{std::nullopt, "Microsoft Windows 10 Enterprise", "10.0.19045", "64-bit",
                                            "Enterprise", false}));
  auto licence = run_powershell_license_snapshot(script_texts::kLicenseSnapshot, kBackgroundReportTimeout);
  ASSERT_TRUE(licence.has_value());
  EXPECT_EQ(licence->license_name, "Windows(R), Enterprise edition");
  auto scan = run_powershell_update_scan(script_texts::kUpdateScan, kBackgroundReportTimeout);
  ASSERT_TRUE(scan.has_value());
  EXPECT_EQ(scan->pending_count, 7u);
}

TEST_F(PowerShellReports, FailuresGiveNothing) {
  EXPECT_EQ(run_powershell_script("exit 2", 5s), std::nullopt);
  EXPECT_EQ(run_powershell_script("printf '\\377'", 5s), std::nullopt) << "not UTF-8";
  EXPECT_EQ(run_powershell_script("echo only-error >&2", 5s), std::optional<std::string>("")) << "stderr dropped";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_powershell_script("sleep 5; echo late", 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "well before the script's own end";

  std::filesystem::remove(platform::system_program_path(platform::SystemProgram::kPowerShell));
  EXPECT_EQ(run_powershell_script("echo hi", 5s), std::nullopt);
}

TEST_F(PowerShellReports, EveryScriptReturnsWithinItsTimeOut) {
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"prints and exits", "echo '{}'", "{}\n"},
      // Its standard output once ran into the end of the background child.
      {"exits leaving a background child on the pipe", "sleep 60 & echo '{}'", "{}\n"},
      {"never exits", "exec sleep 60", std::nullopt},
      // More than a report; it no longer waits for a reader that comes after the exit.
      {"floods the pipe", "head -c 5000000 /dev/zero | tr '\\000' ' '", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_powershell_script(c.script, 8s), c.output);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  }
}

// ---- BIOS labels --------------------------------------------------------------

TEST(SystemBiosLabel, ReadsTrimmedTextOrNothing) {
  testing::ScopedHostRoot host;
  namespace reg = platform::registry;
  constexpr const char* kBios = "HARDWARE\\DESCRIPTION\\System\\BIOS";
  const std::string u256(256, 'x');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t type;
    std::optional<std::string> expected;
  } cases[] = {
      {"plain", reg::sz_bytes("LENOVO"), reg::kRegSz, "LENOVO"},
      {"trimmed", reg::sz_bytes(" \t20XW0055GE\u3000 "), reg::kRegSz, "20XW0055GE"},
      {"only white space", reg::sz_bytes("   "), reg::kRegSz, std::nullopt},
      {"empty", reg::sz_bytes(""), reg::kRegSz, std::nullopt},
      {"control character", reg::sz_bytes("Dell\x01 Inc."), reg::kRegSz, std::nullopt},
      {"C1 control character", reg::sz_bytes("Dell\u0090Inc."), reg::kRegSz, std::nullopt},
      {"DEL", reg::sz_bytes("Dell\x7F"), reg::kRegSz, std::nullopt},
      {"256 units", reg::sz_bytes(u256), reg::kRegSz, u256},
      {"257 units", reg::sz_bytes(u256 + "y"), reg::kRegSz, std::nullopt},
      {"NUL inside", {'A', 0, 0, 0, 'B', 0, 0, 0}, reg::kRegSz, "A"},
      {"no NUL at all", {'A', 0, 'B', 0}, reg::kRegSz, "AB"},
      {"unpaired surrogate", {0x00, 0xD8, 'A', 0, 0, 0}, reg::kRegSz, std::nullopt},
      {"not REG_SZ", reg::sz_bytes("LENOVO"), reg::kRegExpandSz, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(reg::seed::value(reg::RootKey::kLocalMachine, kBios, "SystemManufacturer", c.type, c.data).ok());
    EXPECT_EQ(system_bios_label("SystemManufacturer"), c.expected) << c.name;
  }
  EXPECT_EQ(system_bios_label("SystemProductName"), std::nullopt) << "absent value";
}

// ---- Processor load -------------------------------------------------------------

TEST(CpuLoad, BetweenTwoSamples) {
  using T = platform::SystemTimes;
  struct Case {
    const char* name;
    T previous, current;
    std::optional<float> load;
  } cases[] = {
      {"half busy", {100, 200, 100}, {200, 400, 200}, 66.666664f},  // idle 100 of 300
      {"all idle", {0, 0, 0}, {500, 500, 0}, 0.0f},
      {"fully busy", {0, 0, 0}, {0, 300, 100}, 100.0f},
      {"no time passed", {5, 10, 10}, {5, 10, 10}, std::nullopt},
      {"counters went backwards", {100, 1000, 1000}, {50, 500, 500}, std::nullopt},
      {"kernel backwards, user forward", {0, 1000, 0}, {0, 900, 100}, 100.0f},
      {"idle ahead of the total", {0, 0, 0}, {900, 100, 100}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_load_between(c.previous, c.current), c.load) << c.name;
}

TEST(CpuLoad, MeterKeepsThePreviousSample) {
  CpuLoadMeter meter;
  EXPECT_EQ(meter.sample(platform::SystemTimes{0, 100, 100}), std::nullopt) << "the first sample";
  EXPECT_EQ(meter.sample(std::nullopt), std::nullopt) << "a failed reading";
  EXPECT_EQ(meter.sample(platform::SystemTimes{100, 200, 200}), 50.0f) << "measured from the first sample";
}

}  // namespace
}  // namespace ostrel::core::inventory::windows_inventory
