// The service updates itself against the test control plane: the real
// service host, installed in a folder of the host root beside the
// provisioning tool's double (or, for the whole MSI road, installed with the
// real tool by the agent's package), checks on its own cadence, decides on
// each manifest, downloads and launches MSI and ZIP updates, re-attaches to
// the installer after its own restart, confirms the reboot, settles every
// outcome and delivers each report once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_msi.hpp"
#include "update/agent_update/outbox.hpp"
#include "code_signing.hpp"
#include "control_plane.hpp"
#include "trust/digest.hpp"
#include "trust/e2e_crypto.hpp"
#include "eventually.hpp"
#include "update/installer_gate.hpp"
#include "installed_product.hpp"
#include "update/installer_launch.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/msi.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/service_control.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "update/update_readiness.hpp"
#include "update/update_versions.hpp"
#include "zip_packages.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
namespace au = core::agent_update;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kCheckRoute = "POST /api/v2/agents/:device/updates/check";
constexpr const char* kReportRoute = "POST /api/v2/agents/:device/updates/report";
constexpr std::chrono::seconds kPassesLimit{120};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class UpdateService : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    prepare_machine();
    if (HasFatalFailure()) return;

    // The installation folder: the service host with the provisioning tool
    // beside it, as the package lays them out.
    install_dir_ = platform::drives::system_drive_folder() / "Program Files" / "Ostrel Agent";
    fs::create_directories(install_dir_);
    const fs::path host_binary = fs::path(OSTREL_BINARY_DIR) / "ostrel-agent-service" / "ostrel-agent-service-host";
    std::error_code linked;
    fs::create_hard_link(host_binary, install_dir_ / "ostrel-agent-service-host", linked);
    if (linked) fs::copy_file(host_binary, install_dir_ / "ostrel-agent-service-host");
    fs::copy_file(OSTREL_PROVISION_DOUBLE, install_dir_ / std::string(service::kInstalledProvisioningTool));
    create_service(install_dir_ / "ostrel-agent-service-host");
  }

  // A provisioned installation on a machine with the Windows Installer
  // stand-in that trusts the release signer.
  void prepare_machine() {
    provision();
    ASSERT_TRUE(install_msiexec_standin());
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
    fs::create_directories(platform::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(authority_.root_certificate(), platform::standin_facts::authenticode_trust_roots());
    fs::create_directories(updates());
  }

  void TearDown() override {
    write_file(host_.root() / "provision-double-release", "");
    ProvisionedServiceTest::TearDown();
  }

  fs::path data() const { return install_.data_directory; }
  fs::path updates() const { return service::installer_updates_directory(data()); }

  void start_running() {
    start_service();
    ASSERT_TRUE(eventually([&] { return service_pid() != 0; })) << service_output();
  }

  // A package registered with the control plane, as its manifest's artifact.
  Json artifact(const fs::path& file, const std::string& extension) {
    auto reply = plane_->control("POST", "/__test/updates/artifacts",
                                 Json{{"path", file.string()}, {"extension", extension}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    const Json a = reply ? Json::parse(*reply) : Json::object();
    return Json{{"url", a.value("url", "")}, {"size_bytes", a.value("size_bytes", 0)}, {"sha256", a.value("sha256", "")}};
  }
  Json zip_artifact(const std::string& name, const std::string& phase) {
    const fs::path zip = files_.path() / (name + ".zip");
    auto written = write_journal_update_package(zip, phase);
    EXPECT_TRUE(written) << written.error();
    return artifact(zip, "zip");
  }
  // A signed MSI of product "OstrelAgent" `version`, built with wixl.
  Json msi_artifact(const std::string& name, const std::string& version) {
    const fs::path built = build_test_msi(files_.path() / ("build-" + name), "OstrelAgent", version);
    EXPECT_FALSE(built.empty());
    const fs::path signed_package = files_.path() / (name + ".msi");
    EXPECT_TRUE(authority_.sign(built, signed_package));
    Json a = artifact(signed_package, "msi");
    a["signer_thumbprint"] = authority_.signer_thumbprint();
    return a;
  }
  void offer(const std::string& job, const std::string& version, const Json& artifact, Json extra = Json::object()) {
    Json manifest{{"job_id", job}, {"release_id", "rel-1"}, {"version", version}, {"artifact", artifact}};
    manifest.update(extra);
    ASSERT_TRUE(plane_->control("POST", "/__test/updates/offer",
                                Json{{"device_id", install_.device_id}, {"manifest", manifest}}.dump()));
  }
  void clear_offer() {
    ASSERT_TRUE(plane_->control("POST", "/__test/updates/offer",
                                Json{{"device_id", install_.device_id}, {"clear", true}}.dump()));
  }
  void script(const char* route, const std::string& behaviours, const std::string& sticky = "") {
    ASSERT_TRUE(plane_->script(route, behaviours, sticky));
  }
  void script_double(const Json& plan) { write_file(host_.root() / "provision-double.json", plan.dump()); }

  Json updates_log() {
    auto text = plane_->control("GET", "/__test/updates");
    EXPECT_TRUE(text) << text.error();
    return text ? Json::parse(*text) : Json::object();
  }
  std::size_t checks() { return updates_log()["checks"].size(); }
  // "job/phase/status" of every report the server accepted, in order, but
  // those `skip` picks.
  std::vector<std::string> accepted_reports(const std::function<bool(const Json&)>& skip = nullptr) {
    const Json log = updates_log();
    std::vector<std::string> out;
    for (const Json& seq : log["accepted"]) {
      for (const Json& r : log["reports"]) {
        if (r["report_seq"] != seq) continue;
        if (skip && skip(r)) break;
        out.push_back(r["job_id"].get<std::string>() + "/" + r["phase"].get<std::string>() + "/" +
                      r["status"].get<std::string>());
        break;
      }
    }
    return out;
  }
  std::size_t queued_reports() {
    auto outbox = au::ReportOutbox::open(data());
    if (!outbox) return 0;
    auto paths = outbox->report_paths();
    return paths ? paths->size() : 0;
  }

  std::string diagnostics() {
    return "\nlog:\n" + agent_log() + "\nupdates: " + updates_log().dump() + "\ndouble: " +
           (fs::exists(host_.root() / "provision-double-calls.jsonl")
                ? read_file(host_.root() / "provision-double-calls.jsonl")
                : std::string("not run"));
  }
  bool logged(const std::string& line, std::size_t times = 1) { return occurrences(agent_log(), line) >= times; }
  bool double_updates() { return read_file_or_empty(host_.root() / "provision-double-calls.jsonl").find("\"update\"") != std::string::npos; }
  static std::string read_file_or_empty(const fs::path& path) { return fs::exists(path) ? read_file(path) : ""; }

  TempDir files_;
  CodeSigningAuthority authority_{host_.root() / "ca", "Ostrel Release"};
  fs::path install_dir_;
};

// The MSI road: the phases up to "activating" and the check before it; the
// staged tool pinned in the gate; the double stops the service, installs
// through the msiexec.exe stand-in, starts it and, once released, writes
// "reboot_pending"; the new run re-attaches, the exit moves the gate on,
// the reboot is PENDING and then VERIFIED, and "committed" is delivered once.
TEST_F(UpdateService, AnMsiUpdateRestartsTheServiceWhichReattachesConfirmsTheRebootAndCommitsOnce) {
  const Json msi = msi_artifact("job-m", "0.2.133");
  offer("job-m", "0.2.133", msi);
  script_double({{"outcome", "reboot_pending"},
                 {"restart_service", kServiceName},
                 {"hang_ms", 120000},
                 {"confirm_reboot", {"PENDING", "VERIFIED"}}});
  start_running();
  const std::uint32_t first = service_pid();

  ASSERT_TRUE(eventually([&] { return double_updates(); }, kPassesLimit)) << diagnostics();
  clear_offer();  // the server offers an activated job no more
  EXPECT_GE(checks(), 2u) << "the second check before activation";
  EXPECT_EQ(accepted_reports(), (std::vector<std::string>{"job-m/available/in_progress", "job-m/downloading/in_progress",
                                                         "job-m/verified/in_progress", "job-m/staged/in_progress",
                                                         "job-m/activating/in_progress"}));
  Json gate;
  ASSERT_TRUE(eventually([&] {
    gate = Json::parse(read_file_or_empty(service::installer_gate_path(data())), nullptr, false);
    return gate.is_object() && gate.contains("child_pid");
  })) << diagnostics();
  EXPECT_EQ(gate["status"], "launching");
  EXPECT_EQ(gate["child_image_path"], fs::canonical(updates() / std::string(service::kStagedProvisioningTool)).string());

  // The double restarted the service; the new run re-attaches before its
  // first pass, whose check is the third.
  ASSERT_TRUE(eventually([&] { return service_pid() != 0 && service_pid() != first; })) << diagnostics();
  ASSERT_TRUE(eventually([&] { return checks() >= 3; }, kPassesLimit)) << diagnostics();
  EXPECT_EQ(read_file(host_.root() / "drive_c" / "Program Files" / "OstrelAgent" / "OstrelAgent.txt"), "OstrelAgent 0.2.133\n");
  EXPECT_EQ(Json::parse(read_file(service::installer_gate_path(data())))["status"], "launching")
      << "nobody settles a child that still runs";
  write_file(host_.root() / "provision-double-release", "");
  ASSERT_TRUE(eventually([&] {
    const Json g = Json::parse(read_file_or_empty(service::installer_gate_path(data())), nullptr, false);
    return g.is_object() && g["status"] == "child_exited";
  })) << diagnostics();

  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> accepted = accepted_reports();
    return !accepted.empty() && accepted.back() == "job-m/committed/succeeded";
  }, kPassesLimit)) << diagnostics();
  const std::vector<std::string> accepted = accepted_reports();
  EXPECT_EQ(std::vector<std::string>(accepted.begin() + 5, accepted.end()),
            (std::vector<std::string>{"job-m/reboot_pending/in_progress", "job-m/committed/succeeded"}));
  EXPECT_EQ(read_file(host_.root() / "provision-double-confirmations"), "++") << "PENDING, then VERIFIED";
  const Json log = updates_log();
  for (const Json& r : log["reports"]) {
    if (r["phase"] == "committed") {
      EXPECT_EQ(r["percent"], 100) << r.dump();
    }
  }
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(service::installer_gate_path(data())) && !fs::exists(service::installer_result_path(data()));
  })) << diagnostics();
  for (const auto& entry : fs::directory_iterator(updates())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("recovery-")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(updates() / std::string(service::kStagedProvisioningTool)));
  EXPECT_FALSE(fs::exists(updates() / "downloads" / "job-m.msi"));
  EXPECT_EQ(queued_reports(), 0u);
}

// A ZIP update launched through the PowerShell stand-in and watched by the
// child monitor; its journal's outcome is reported once on a later pass,
// after which nothing of it is left.
class ZipUpdateService : public UpdateService, public ::testing::WithParamInterface<std::pair<const char*, const char*>> {};

TEST_P(ZipUpdateService, IsReportedOnceAndLeavesNothing) {
  const auto [phase, status] = GetParam();
  offer("job-z", "0.2.133", zip_artifact("job-z", phase));
  start_running();
  const std::string terminal = std::string("job-z/") + phase + "/" + status;
  ASSERT_TRUE(eventually([&] {
    const std::vector<std::string> accepted = accepted_reports();
    return !accepted.empty() && accepted.back() == terminal;
  }, kPassesLimit)) << diagnostics();
  EXPECT_EQ(accepted_reports(),
            (std::vector<std::string>{"job-z/available/in_progress", "job-z/downloading/in_progress",
                                      "job-z/verified/in_progress", "job-z/staged/in_progress",
                                      "job-z/extracting/in_progress", terminal}));
  ASSERT_TRUE(eventually([&] { return !fs::exists(service::installer_gate_path(data())); })) << diagnostics();
  for (const char* name : {"installer-result.json", "transaction.json", "installer-outcome-queued.json"}) {
    EXPECT_FALSE(fs::exists(updates() / name)) << name;
  }
  EXPECT_FALSE(fs::exists(updates() / "downloads" / "job-z.zip"));
  EXPECT_FALSE(fs::exists(updates() / "downloads" / "job-z.extract"));
  EXPECT_EQ(queued_reports(), 0u);
}

INSTANTIATE_TEST_SUITE_P(CommitAndRollback, ZipUpdateService,
                         ::testing::Values(std::pair{"committed", "succeeded"}, std::pair{"rollback", "failed"}),
                         [](const auto& test) { return std::string(test.param.first); });

// Reports refused for a while, a rejected downgrade's and a rolled-back
// update's, are queued once and each delivered once after the server
// recovers; a bound 409 on a report checks at once, well before the
// check's 60 s cadence.
TEST_F(UpdateService, ReportsRefusedForAWhileAreEachDeliveredOnceAndABound409ForcesACheck) {
  write_file(updates() / "transaction.json",
             R"({"job_id":"job-r","release_id":"rel-1","old_version":"0.2.132","old_sha256":")" + std::string(64, '1') +
                 R"(","new_version":"0.2.133","artifact_sha256":")" + std::string(64, 'a') + R"(","new_sha256":")" +
                 std::string(64, '2') +
                 R"(","phase":"rollback","phase_history":["extracting","swapping","rollback"],"updated_at_ms":1})");
  offer("job-d", "0.2.131", zip_artifact("job-d", "committed"));
  script(kReportRoute, "[]", R"({"status":503})");
  const auto started = std::chrono::steady_clock::now();
  start_running();
  const std::string pending = "Ostrel ZIP terminal report acknowledgement remains pending";
  ASSERT_TRUE(eventually([&] { return logged(pending, 2); }, kPassesLimit)) << diagnostics();
  EXPECT_TRUE(logged("Ostrel update rejected: server offered a downgrade; update rejected"));
  EXPECT_EQ(queued_reports(), 4u) << "each queued once over two passes";
  EXPECT_TRUE(fs::exists(updates() / "transaction.json"));
  ASSERT_EQ(checks(), 1u);

  clear_offer();
  script(kReportRoute, Json::array({Json{{"mode", "signed_status"}}}).dump());
  ASSERT_TRUE(eventually([&] { return checks() == 2; }, kPassesLimit)) << diagnostics();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 55s) << "forced, not on the 60 s cadence";
  EXPECT_TRUE(logged("encrypted update API returned HTTP 409")) << diagnostics();

  script(kReportRoute, "[]", "null");
  ASSERT_TRUE(eventually([&] { return !fs::exists(updates() / "transaction.json"); }, kPassesLimit)) << diagnostics();
  EXPECT_EQ(updates_log()["accepted"], Json::array({1, 2, 3, 4}));
  EXPECT_EQ(accepted_reports(), (std::vector<std::string>{"job-d/failed/failed", "job-r/extracting/in_progress",
                                                         "job-r/swapping/in_progress", "job-r/rollback/failed"}));
  EXPECT_EQ(queued_reports(), 0u);
}

// Manifests the worker decides on without installing, each checked at the
// start of a fresh service run.
TEST_F(UpdateService, ManifestsThatAreRejectedDroppedOrBlocked) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string log_line;
    std::optional<std::string> report;  // the failed report's error_message
    bool downloads = false;
  };
  const std::string gate_text =
      R"({"artifact_sha256":")" + std::string(64, 'a') +
      R"(","channel":"stable","force_downgrade":false,"job_id":"job-g0","launch_gate_version":1,)"
      R"("platform":"windows-x86_64","release_id":"rel-1","status":"launching","version":"0.3.0"})";
  const Case cases[] = {
      {"downgrade", [&] { offer("job-1", "0.2.131", zip_artifact("job-1", "committed")); },
       "Ostrel update rejected: server offered a downgrade; update rejected",
       "server offered a downgrade; update rejected"},
      {"force downgrade of a ZIP", [&] {
         offer("job-2", "0.2.131", zip_artifact("job-2", "committed"), Json{{"force_downgrade", true}});
       },
       "Ostrel update rejected: force downgrade temporarily unavailable pending Windows validation",
       "force downgrade temporarily unavailable pending Windows validation"},
      {"four-part MSI version", [&] { offer("job-3", "0.2.133.1", msi_artifact("job-3", "0.2.133")); },
       "Ostrel update dropped: MSI manifest version 0.2.133.1 is not a Windows Installer product version",
       std::nullopt},
      {"another manifest on the second check", [&] {
         offer("job-4", "0.2.133", msi_artifact("job-4", "0.2.133"));
         script(kCheckRoute,
                Json::array({Json{{"mode", "check"}}, Json{{"mode", "check"}, {"manifest", {{"release_id", "rel-2"}}}}})
                    .dump());
       },
       "Ostrel update preparation failed: active MSI manifest changed before activation",
       "active MSI manifest changed before activation", true},
      {"gate that cannot be re-attached", [&] {
         write_file(service::installer_gate_path(data()), gate_text);
         offer("job-5", "0.2.133", zip_artifact("job-5", "committed"));
       },
       "Ostrel update remains blocked by an active installer or unprocessed installer result", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (service_pid() != 0) {
      ASSERT_TRUE(stop_service());
    }
    const std::size_t checks_before = checks();
    const std::size_t reports_before = updates_log()["reports"].size();
    const std::size_t ranges_before = updates_log()["ranges"].size();
    c.arrange();
    start_running();
    ASSERT_TRUE(eventually([&] { return checks() > checks_before && logged(c.log_line); }, kPassesLimit))
        << diagnostics();
    if (c.report) {
      EXPECT_TRUE(eventually([&] {
        const Json reports = updates_log()["reports"];
        return reports.size() > reports_before && reports.back()["phase"] == "failed" &&
               reports.back()["error_message"] == *c.report;
      })) << diagnostics();
    } else {
      EXPECT_EQ(updates_log()["reports"].size(), reports_before) << "nothing reported";
    }
    EXPECT_EQ(updates_log()["ranges"].size() > ranges_before, c.downloads);
    EXPECT_FALSE(double_updates()) << "nothing launched";
  }
  EXPECT_TRUE(logged("Ostrel installer recovery is blocked; no new update can launch. Inspect the protected "
                     "updates/installer-launch-gate.json receipt and follow the Agent installer recovery runbook. "
                     "Cause: installer launch gate has no durable child PID; operator recovery is required"))
      << diagnostics();
  EXPECT_NE(read_file(service::installer_gate_path(data())).find("\"recovery_blocked_reason\""), std::string::npos);
}

// The MSI road with the real provisioning tool: the agent's package (the
// service host, the provisioning tool and the sc.exe stand-in as its service
// control) installed by the msiexec.exe stand-in at this build's version and
// running; the next release's package offered. The service downloads and
// verifies it and starts its staged copy of the installed tool, whose
// Windows Installer run stops the service and replaces it; the tool starts
// the next release and waits for its health. A reboot pending is confirmed
// by the new run through the installed tool once the boot changes; a failed
// install leaves the running version alone and is reported once.
struct ToolRoad {
  const char* name;
  std::uint32_t msiexec_exit;
};

void PrintTo(const ToolRoad& road, std::ostream* out) { *out << road.name; }

class UpdateThroughTheTool : public UpdateService, public ::testing::WithParamInterface<ToolRoad> {
 protected:
  void SetUp() override {
    prepare_machine();
    if (HasFatalFailure()) return;
    write_file(platform::boot_id_override_file(), std::string(kOldBoot) + "\n");
    const fs::path installed = agent_package("installed", std::string(service::kServiceVersion), service_host_binary());
    ASSERT_FALSE(installed.empty());
    auto ran = run_msiexec({"/i", installed.string(), "/qn", "/norestart"});
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, 0u);
    created_ = true;  // by its package's ServiceInstall row
  }

  // The programs without their debug sections, so that packages stay small.
  fs::path stripped(const fs::path& program, const std::string& as) {
    const fs::path out = files_.path() / "programs" / as;
    if (fs::exists(out)) return out;
    fs::create_directories(out.parent_path());
    auto copied = strip_debug_sections(program, out);
    EXPECT_TRUE(copied) << copied.error();
    return out;
  }
  // A signed agent package of `version` whose service runs `service_host`.
  fs::path agent_package(const std::string& name, const std::string& version, const fs::path& service_host) {
    AgentMsiSpec spec;
    spec.version = version;
    spec.install_service = true;
    spec.service_host = stripped(service_host, "service-host-" + version);
    spec.provision_tool = stripped(OSTREL_PROVISION_TOOL, "provision");
    spec.spawn_shim = fs::path(OSTREL_SPAWN_SHIM);
    auto built = build_agent_msi(files_.path() / "build", name, spec);
    EXPECT_TRUE(built) << built.error();
    if (!built) return {};
    const fs::path signed_package = files_.path() / (name + ".msi");
    EXPECT_TRUE(authority_.sign(*built, signed_package));
    fs::remove(*built);
    return signed_package;
  }
  std::string installed_version() {
    auto product = provision::installed_agent_product();
    return product ? product->version : product.error();
  }
  std::string ready_version() {
    const Json marker = Json::parse(read_file_or_empty(updates() / "ready.json"), nullptr, false);
    return marker.is_object() ? marker.value("version", "") : "";
  }
  std::string ready_boot() {
    const Json marker = Json::parse(read_file_or_empty(updates() / "ready.json"), nullptr, false);
    return marker.is_object() && marker["boot_id"].is_string() ? marker["boot_id"].get<std::string>() : "";
  }
  // The accepted reports but a confirmation's that found a Windows Installer
  // running: the process table is this machine's, so an installer of another
  // test counts as well, and the next pass confirms again.
  std::vector<std::string> road_reports() {
    return accepted_reports([](const Json& r) {
      return r.value("error_code", "") == "installer-reconciliation-blocked" &&
             r.value("error_message", "").ends_with("a Windows Installer process is still present");
    });
  }
  bool reported(const std::string& report) {
    const std::vector<std::string> accepted = road_reports();
    return std::find(accepted.begin(), accepted.end(), report) != accepted.end();
  }
  std::string road_diagnostics() {
    return diagnostics() + "\nresult: " + read_file_or_empty(service::installer_result_path(data())) +
           "\nmsiexec: " + read_file_or_empty(platform::msi::standin::call_log()) + service_output();
  }

  static constexpr const char* kOldBoot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  static constexpr const char* kNewBoot = "11111111-2222-3333-4444-555555555555";
};

TEST_P(UpdateThroughTheTool, RunsTheWholeRoadFromTheService) {
  const ToolRoad road = GetParam();
  const std::string current(service::kServiceVersion);
  const std::string next = OSTREL_NEXT_AGENT_VERSION;
  ASSERT_EQ(service::version_order(next), service::VersionOrder::kNewer);
  const fs::path update = agent_package("next", next, OSTREL_SERVICE_HOST_NEXT);
  ASSERT_FALSE(update.empty());
  Json msi = artifact(update, "msi");
  msi["signer_thumbprint"] = authority_.signer_thumbprint();
  offer("job-m", next, msi);
  write_file(platform::msi::standin::behaviour_file(), Json{{"exit_code", road.msiexec_exit}}.dump());
  start_running();
  const std::uint32_t first = service_pid();
  ASSERT_TRUE(eventually([&] { return ready_version() == current; }, kPassesLimit)) << road_diagnostics();

  const bool installs = road.msiexec_exit == 3010;
  const std::string terminal = installs ? "job-m/reboot_pending/in_progress" : "job-m/failed/failed";
  // The service removes a failed result once it is reported: the last one
  // the tool wrote is kept as it is seen.
  Json result;
  ASSERT_TRUE(eventually([&] {
    const Json seen = Json::parse(read_file_or_empty(service::installer_result_path(data())), nullptr, false);
    if (seen.is_object() && seen.value("status", "") != "installing") result = seen;
    return reported(terminal);
  }, 2 * kPassesLimit)) << road_diagnostics();
  clear_offer();
  const std::vector<std::string> launched = {"job-m/available/in_progress", "job-m/downloading/in_progress",
                                             "job-m/verified/in_progress", "job-m/staged/in_progress",
                                             "job-m/activating/in_progress", terminal};
  EXPECT_EQ(road_reports(), launched) << road_diagnostics();
  ASSERT_TRUE(result.is_object()) << road_diagnostics();
  EXPECT_EQ(result["job_id"], "job-m");
  EXPECT_EQ(result["version"], next);

  if (!installs) {
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["error"], "Windows Installer returned exit code " + std::to_string(road.msiexec_exit));
    EXPECT_EQ(installed_version(), current);
    EXPECT_EQ(service_pid(), first) << "the running version was never stopped";
    EXPECT_TRUE(eventually([&] { return ready_version() == current; })) << road_diagnostics();
    ASSERT_TRUE(eventually([&] { return !fs::exists(service::installer_result_path(data())); }, kPassesLimit))
        << road_diagnostics();
    EXPECT_EQ(road_reports(), launched) << "reported once";
    EXPECT_EQ(queued_reports(), 0u);
    return;
  }

  // The next release runs, proved healthy to the tool and confirmed PENDING
  // by the service's first pass after the tool ended.
  EXPECT_EQ(result["status"], "reboot_pending");
  EXPECT_EQ(result["previous_version"], current);
  EXPECT_EQ(result["pre_install_boot_id"], kOldBoot);
  EXPECT_EQ(result["pending_report_queued"], true);
  EXPECT_TRUE(result["post_install_health_error"].is_null()) << result.dump();
  EXPECT_EQ(installed_version(), next);
  EXPECT_NE(service_pid(), 0u);
  EXPECT_NE(service_pid(), first);
  EXPECT_EQ(ready_version(), next);
  EXPECT_TRUE(fs::exists(updates() / result.value("recovery_msi_name", "none")));

  write_file(platform::boot_id_override_file(), std::string(kNewBoot) + "\n");
  ASSERT_TRUE(eventually([&] { return reported("job-m/committed/succeeded"); }, 2 * kPassesLimit))
      << road_diagnostics();
  EXPECT_EQ(ready_boot(), kNewBoot);
  std::vector<std::string> all = launched;
  all.push_back("job-m/committed/succeeded");
  ASSERT_TRUE(eventually([&] {
    return !fs::exists(service::installer_gate_path(data())) && !fs::exists(service::installer_result_path(data()));
  }, kPassesLimit)) << road_diagnostics();
  EXPECT_EQ(road_reports(), all) << "committed once";
  for (const auto& entry : fs::directory_iterator(updates())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("recovery-")) << entry.path();
  }
  EXPECT_FALSE(fs::exists(updates() / std::string(service::kStagedProvisioningTool)));
  EXPECT_FALSE(fs::exists(updates() / "downloads" / "job-m.msi"));
  EXPECT_EQ(queued_reports(), 0u);
  EXPECT_EQ(installed_version(), next);
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, UpdateThroughTheTool,
                         ::testing::Values(ToolRoad{"RebootPending", 3010}, ToolRoad{"Failed", 1603}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ostrel::testing
