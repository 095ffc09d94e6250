// The update client against the test control plane: the sealed update
// check with its Admin-signed manifests and their faults, the resumable
// range download (a dropped connection, a process killed in the middle, the
// server's wrong answers) and the delivery of update reports in order; and
// the update worker's passes over that client: its manifest decisions and
// the delivery of settled outcomes through an outage.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "identity/heartbeat_transport.hpp"
#include "provisioned_install.hpp"
#include "scoped_environment.hpp"
#include "temp_dir.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "update/agent_update/updater.hpp"
#include "update/installer_launch.hpp"
#include "update/update_worker.hpp"
#include "zip_packages.hpp"

extern char** environ;

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace au = core::agent_update;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDevice = "dev-update-1";
constexpr const char* kCheckRoute = "POST /api/v2/agents/:device/updates/check";
constexpr const char* kReportRoute = "POST /api/v2/agents/:device/updates/report";
constexpr const char* kArtifactRoute = "GET /api/v2/artifacts/:name";

std::string package(std::size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed * 2654435761u;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

struct Artifact {
  std::string sha256;
  std::uint64_t size = 0;
  std::string url;
};

class UpdateClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started) << started.error();
    plane_ = std::move(started).value();
    auto creds = core::AgentCredentials::open(data());
    ASSERT_TRUE(creds.ok());
    creds_ = std::make_unique<core::AgentCredentials>(std::move(creds).value());
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    auto verifier = core::AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), kDevice, data() / core::kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok());
    verifier_ = std::move(verifier).value();
    creds_->configure_admin_verifier(verifier_);
    ASSERT_TRUE(creds_->store_agent_token(std::string(32, 'a')).ok());
    ASSERT_TRUE(plane_->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}, {"device_id", kDevice}}.dump()));

    core::HeartbeatHttpOptions http;
    http.extra_ca_file = plane_->ca_file();
    au::AgentUpdater::Options options;
    options.transport = std::make_shared<core::HttpHeartbeatTransport>(std::make_shared<core::HeartbeatHttpAgent>(http));
    options.range_requests.extra_ca_file = plane_->ca_file();
    options.range_requests.stall_timeout = 5s;
    auto updater = au::AgentUpdater::create(plane_->origin() + "/api/v2/agents/heartbeat", kDevice, data(), *creds_,
                                            verifier_, options);
    ASSERT_TRUE(updater) << updater.error();
    updater_ = std::make_unique<au::AgentUpdater>(std::move(updater).value());
  }

  fs::path data() const { return dir_.path() / "data"; }
  fs::path downloads() const { return data() / "updates" / "downloads"; }

  Artifact add_artifact(const std::string& bytes, const std::string& extension = "zip", bool upper = false) {
    const fs::path file = files_.path() / ("pkg-" + std::to_string(++artifacts_) + "." + extension);
    write_file(file, bytes);
    auto reply = plane_->control("POST", "/__test/updates/artifacts",
                                 Json{{"path", file.string()}, {"extension", extension}, {"upper", upper}}.dump());
    EXPECT_TRUE(reply) << reply.error();
    const Json j = Json::parse(*reply);
    return {j["sha256"], j["size_bytes"], j["url"]};
  }

  void offer(const Artifact& a, Json extra = Json::object(), std::optional<std::string> thumbprint = std::nullopt) {
    Json artifact{{"url", a.url}, {"size_bytes", a.size}, {"sha256", a.sha256}};
    if (thumbprint) artifact["signer_thumbprint"] = *thumbprint;
    Json manifest{{"job_id", "job-1"}, {"release_id", "rel-1"}, {"version", "0.2.133"}, {"artifact", artifact}};
    manifest.update(extra);
    auto offered = plane_->control("POST", "/__test/updates/offer", Json{{"device_id", kDevice}, {"manifest", manifest}}.dump());
    ASSERT_TRUE(offered) << offered.error();
  }

  void script(const char* route, const std::string& behaviours, const std::string& sticky = "") {
    ASSERT_TRUE(plane_->script(route, behaviours, sticky));
  }

  Json updates_log() {
    auto text = plane_->control("GET", "/__test/updates");
    EXPECT_TRUE(text) << text.error();
    return Json::parse(*text);
  }

  // The first offsets of the ranges the server served whole.
  std::vector<std::uint64_t> completed_ranges() {
    std::vector<std::uint64_t> firsts;
    const Json log = updates_log();
    for (const Json& r : log["ranges"]) {
      if (r["complete"].get<bool>() && r["status"] == 206) firsts.push_back(r["first"]);
    }
    return firsts;
  }

  au::UpdateManifest checked_manifest() {
    auto checked = updater_->poll("0.2.132", std::string(64, 'c'));
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked && checked->manifest);
    return checked && checked->manifest ? *checked->manifest : au::UpdateManifest{};
  }

  TempDir dir_;
  TempDir files_;
  std::unique_ptr<ControlPlane> plane_;
  std::unique_ptr<core::AgentCredentials> creds_;
  std::shared_ptr<core::AdminMessageVerifier> verifier_;
  std::unique_ptr<au::AgentUpdater> updater_;
  int artifacts_ = 0;
};

TEST_F(UpdateClientTest, ASignedZipManifestIsCheckedAndItsPackageDownloadedAndVerified) {
  auto none = updater_->poll("0.2.132", std::string(64, 'c'));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->manifest);
  EXPECT_EQ(none->quarantined, 0u);

  const std::string bytes = package(2'500'000);
  const Artifact a = add_artifact(bytes);
  offer(a);
  const au::UpdateManifest manifest = checked_manifest();
  EXPECT_EQ(manifest.job_id, "job-1");
  EXPECT_EQ(manifest.artifact.sha256, a.sha256);
  EXPECT_FALSE(manifest.force_downgrade);

  auto downloaded = updater_->download_artifact(manifest);
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(*downloaded, downloads() / "job-1.zip");
  EXPECT_EQ(read_file(*downloaded), bytes);
  EXPECT_FALSE(fs::exists(downloads() / "job-1.part"));

  const Json check = updates_log()["checks"].back()["payload"];
  EXPECT_EQ(check, (Json{{"current_version", "0.2.132"}, {"current_sha256", std::string(64, 'c')},
                         {"platform", "windows-x86_64"}, {"channel", "stable"}, {"last_report_seq", 0}}));
  auto requests = plane_->requests(kArtifactRoute);
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->size(), 3u);
  const std::vector<std::string> ranges = {"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2499999"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& h = (*requests)[i].headers;
    EXPECT_EQ(h.at("range"), ranges[i]);
    EXPECT_EQ(h.at("if-range"), "\"" + a.sha256 + "\"");
    EXPECT_EQ(h.count("authorization"), 0u);
    EXPECT_EQ(h.count("accept"), 0u) << "only the two headers of ours";
  }
}

TEST_F(UpdateClientTest, AnMsiManifestNeedsItsSignerThumbprint) {
  const Artifact a = add_artifact(package(1000), "msi");
  offer(a, Json::object(), std::string(40, 'A'));
  EXPECT_EQ(checked_manifest().artifact.signer_thumbprint, std::string(40, 'A'));
  offer(a);
  EXPECT_EQ(updater_->poll("0.2.132", std::string(64, 'c')).error(), au::kThumbprintInvalid);
}

TEST_F(UpdateClientTest, EveryBrokenCheckAnswerIsRefusedAndAppliesNoAcknowledgement) {
  const Artifact a = add_artifact(package(1000));
  offer(a);
  {
    auto outbox = au::ReportOutbox::open(data());
    ASSERT_TRUE(outbox);
    au::UpdateReport r;
    r.job_id = "job-old";
    r.version = "0.2.130";
    r.phase = "failed";
    r.status = "failed";
    ASSERT_TRUE(outbox->enqueue(r));  // number 1, below every ack used here
  }
  const std::uint64_t past = 1'000'000;
  struct Case {
    Json behaviour;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"mode", "check"}, {"signed_status", 409}}, "encrypted update API returned HTTP 409"},
      {{{"status", 500}}, "HTTP status 500"},
      {{{"mode", "check"}, {"body_text", "not json"}}, std::string(au::kInvalidResponseJson)},
      {{{"mode", "check"}, {"body_text", R"({"manifest":"text","report_seq_ack":5})"}}, std::string(au::kInvalidResponseJson)},
      {{{"mode", "check"}, {"payload_kind", "agent_policy"}, {"signed_ack", 5}}, std::string(au::kManifestKindMismatch)},
      {{{"mode", "check"}, {"payload_device_id", "dev-other"}, {"signed_ack", 5}}, "signed message targets another device"},
      {{{"mode", "check"}, {"payload_expired", true}, {"signed_ack", 5}}, "signed message is not currently valid"},
      {{{"mode", "check"}, {"omit_body", true}, {"signed_ack", 5}}, std::string(au::kManifestOmittedBody)},
      {{{"mode", "check"}, {"omit", {"report_seq_ack"}}, {"response_ack", 5}}, std::string(au::kManifestBodyInvalid)},
      {{{"mode", "check"}, {"manifest", {{"manifest_expires_at_ms", past}}}, {"signed_ack", 5}},
       std::string(au::kManifestExpired)},
      {{{"mode", "check"}, {"manifest", {{"job_id", "a/b"}}}, {"signed_ack", 5}}, std::string(au::kManifestIdentityInvalid)},
      {{{"mode", "check"}, {"manifest", {{"version", "0.2.133-rc1"}}}, {"signed_ack", 5}},
       std::string(au::kManifestIdentityInvalid)},
      {{{"mode", "check"}, {"manifest", {{"platform", "windows-arm64"}}}, {"signed_ack", 5}},
       std::string(au::kManifestPlatformMismatch)},
      {{{"mode", "check"}, {"artifact", {{"size_bytes", 0}}}, {"signed_ack", 5}}, std::string(au::kArtifactSizeInvalid)},
      {{{"mode", "check"}, {"artifact", {{"sha256", "abc"}}}, {"signed_ack", 5}}, std::string(au::kArtifactDigestInvalid)},
      {{{"mode", "check"}, {"artifact", {{"url", "/artifacts/other.zip"}}}, {"signed_ack", 5}},
       std::string(au::kArtifactUrlInvalid)},
      {{{"mode", "check"}, {"signed_ack", 5}, {"response_ack", 6}}, std::string(au::kAckMismatch)},
      {{{"mode", "check"}, {"replay_message_id", true}, {"signed_ack", 5}}, "signed message was already processed"},
  };
  for (const Case& c : cases) {
    script(kCheckRoute, Json::array({c.behaviour}).dump());
    auto checked = updater_->poll("0.2.132", std::string(64, 'c'));
    ASSERT_FALSE(checked) << c.behaviour.dump();
    EXPECT_EQ(checked.error(), c.error) << c.behaviour.dump();
    auto outbox = au::ReportOutbox::open(data());
    EXPECT_EQ(*outbox->last_sequence(), 1u) << c.behaviour.dump();
    EXPECT_EQ(outbox->report_paths()->size(), 1u) << c.behaviour.dump();
  }
}

TEST_F(UpdateClientTest, TheAcknowledgementReconcilesTheQueue) {
  auto outbox = au::ReportOutbox::open(data());
  ASSERT_TRUE(outbox);
  for (const char* job : {"job-old", "job-1", "job-1"}) {
    au::UpdateReport r;
    r.job_id = job;
    r.version = "0.2.133";
    r.phase = "available";
    r.status = "in_progress";
    ASSERT_TRUE(outbox->enqueue(r));
  }
  // No manifest, ack 1: the report at 1 is parked.
  script(kCheckRoute, R"([{"mode":"check","response_ack":1}])");
  auto parked = updater_->poll("0.2.132", std::string(64, 'c'));
  ASSERT_TRUE(parked) << parked.error();
  EXPECT_EQ(parked->quarantined, 1u);
  EXPECT_TRUE(fs::exists(data() / "updates" / "deferred-reports" / au::report_file_name(1)));

  // A manifest of job-1 acknowledging 2: its own report is requeued above the counter.
  const Artifact a = add_artifact(package(100));
  offer(a);
  script(kCheckRoute, R"([{"mode":"check","signed_ack":2}])");
  auto rebased = updater_->poll("0.2.132", std::string(64, 'c'));
  ASSERT_TRUE(rebased) << rebased.error();
  EXPECT_EQ(rebased->quarantined, 0u);
  std::vector<std::string> names;
  const auto paths = outbox->report_paths();
  ASSERT_TRUE(paths);
  for (const fs::path& p : *paths) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{au::report_file_name(3), au::report_file_name(4)}));
  EXPECT_EQ(updates_log()["checks"].back()["payload"]["last_report_seq"], 3);
}

TEST_F(UpdateClientTest, TheServersWrongAnswersAreRefused) {
  const std::string bytes = package(1'048'576 + 5000);
  struct Case {
    const char* mode;
    std::string_view error;
    std::uint64_t partial_after;  // bytes of the partial afterwards
  };
  const Case cases[] = {
      {"whole", au::kRangeNotHonored, 0},
      {"wrong_total", au::kContentRangeMismatch, 0},
      {"short", au::kIncompleteRange, 0},
      {"long", au::kIncompleteRange, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Artifact a = add_artifact(bytes);
    offer(a);
    const au::UpdateManifest manifest = checked_manifest();
    script(kArtifactRoute, Json::array({Json{{"mode", c.mode}}}).dump());
    auto downloaded = updater_->download_artifact(manifest);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), c.error);
    EXPECT_EQ(fs::file_size(downloads() / "job-1.part"), c.partial_after);
    // The next attempt resumes and completes.
    ASSERT_TRUE(updater_->download_artifact(manifest));
    EXPECT_EQ(read_file(downloads() / "job-1.zip"), bytes);
  }

  // Content that misses the signed digest: the partial goes.
  const Artifact a = add_artifact(bytes);
  offer(a);
  const au::UpdateManifest manifest = checked_manifest();
  script(kArtifactRoute, R"([{"mode":"corrupt"}])");
  EXPECT_EQ(updater_->download_artifact(manifest).error(), au::kDigestMismatch);
  EXPECT_FALSE(fs::exists(downloads() / "job-1.part"));

  // A status of 400 or more is the HTTP client's text.
  script(kArtifactRoute, R"([{"status":404}])");
  EXPECT_EQ(updater_->download_artifact(manifest).error(), "HTTP status 404");
}

TEST_F(UpdateClientTest, AnUpperCaseDigestIsSentAsWrittenAndVerifies) {
  const std::string bytes = package(3000);
  const Artifact a = add_artifact(bytes, "zip", /*upper=*/true);
  offer(a);
  const au::UpdateManifest manifest = checked_manifest();
  ASSERT_TRUE(updater_->download_artifact(manifest));
  auto requests = plane_->requests(kArtifactRoute);
  EXPECT_EQ(requests->back().headers.at("if-range"), "\"" + a.sha256 + "\"");
  EXPECT_NE(a.sha256.find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(UpdateClientTest, AManifestThatExpiredSinceTheCheckFetchesNothing) {
  const Artifact a = add_artifact(package(3000));
  offer(a);
  au::UpdateManifest manifest = checked_manifest();
  manifest.manifest_expires_at_ms = 1;
  EXPECT_EQ(updater_->download_artifact(manifest).error(), au::kManifestExpired);
  EXPECT_TRUE(plane_->requests(kArtifactRoute)->empty());
}

TEST_F(UpdateClientTest, ADroppedConnectionResumesFromThePartialsLength) {
  const std::string bytes = package(3 * 1'048'576 + 777);
  const Artifact a = add_artifact(bytes);
  offer(a);
  const au::UpdateManifest manifest = checked_manifest();
  script(kArtifactRoute, R"([{},{},{"mode":"drop_after","bytes":4096}])");
  auto broken = updater_->download_artifact(manifest);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "I/O error or request timeout");
  EXPECT_EQ(fs::file_size(downloads() / "job-1.part"), 2u * 1'048'576);

  ASSERT_TRUE(updater_->download_artifact(manifest));
  EXPECT_EQ(read_file(downloads() / "job-1.zip"), bytes);
  const auto completed = completed_ranges();
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 1048576, 2097152, 3145728})) << "no range served twice";
  auto requests = plane_->requests(kArtifactRoute);
  EXPECT_EQ((*requests)[3].headers.at("range"), "bytes=2097152-3145727") << "the retry starts at the partial's end";
}

TEST_F(UpdateClientTest, AProcessKilledMidDownloadIsResumedByTheNextOne) {
  const std::string bytes = package(5 * 1'048'576 + 3);
  const Artifact a = add_artifact(bytes);
  offer(a);
  const au::UpdateManifest manifest = checked_manifest();
  fs::create_directories(downloads());
  // The fourth range hangs, so the child is killed while it waits for it.
  script(kArtifactRoute, R"([{},{},{},{"delay_ms":60000}])");

  const std::string child = OSTREL_UPDATE_DOWNLOAD_CHILD;
  const std::string url = plane_->origin() + "/api/v2" + a.url;
  std::vector<std::string> args = {child, url, a.sha256, std::to_string(a.size),
                                   (downloads() / "job-1.part").string(), (downloads() / "job-1.zip").string(),
                                   plane_->ca_file()};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const bool waiting = eventually([&] { return plane_->requests(kArtifactRoute)->size() >= 4; });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(fs::file_size(downloads() / "job-1.part"), 3u * 1'048'576);

  ASSERT_TRUE(updater_->download_artifact(manifest));
  EXPECT_EQ(read_file(downloads() / "job-1.zip"), bytes);
  auto requests = plane_->requests(kArtifactRoute);
  ASSERT_EQ(requests->size(), 7u);
  EXPECT_EQ((*requests)[4].headers.at("range"), "bytes=3145728-4194303");
  const auto completed = completed_ranges();
  const std::set<std::uint64_t> unique(completed.begin(), completed.end());
  EXPECT_EQ(unique.size(), completed.size()) << "no range served twice";
  EXPECT_EQ(completed.size(), 6u);
}

// A server that sends one byte now and then never stalls the transfer: each
// range has an overall limit, and the stop flag ends the range in flight
// long before it.
TEST_F(UpdateClientTest, ATricklingRangeEndsAtItsLimitOrAtTheStopFlag) {
  const std::string bytes = package(2 * 1'048'576);
  const Artifact a = add_artifact(bytes);
  const std::string url = plane_->origin() + "/api/v2" + a.url;
  fs::create_directories(downloads());
  struct Case {
    const char* name;
    std::chrono::milliseconds range_timeout;
    bool stop;  // set once the trickling range is in flight
    std::string_view error;
  };
  // The limit leaves the whole first range slack on a loaded machine.
  const Case cases[] = {
      {"the range's limit", 10s, false, "I/O error or request timeout"},
      {"the stop flag", 600s, true, au::kDownloadStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(kArtifactRoute, R"([{},{"mode":"trickle","interval_ms":500}])");
    std::atomic<bool> stop{false};
    au::RangeRequestOptions options;
    options.extra_ca_file = plane_->ca_file();
    options.stall_timeout = 30s;  // one byte every 500 ms never stalls
    options.range_timeout = c.range_timeout;
    options.stop = &stop;
    auto fetcher = au::http_range_fetcher(url, a.sha256, a.size, options);
    std::thread stopper;
    if (c.stop) {
      // The first range on disk: the trickling one is asked for next.
      stopper = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const auto first_range_written = [&] {
          std::error_code ec;
          const auto n = fs::file_size(downloads() / "job-1.part", ec);
          return !ec && n >= 1'048'576u;
        };
        while (!first_range_written() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(1s);
        core::request_stop(stop);
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto done = au::download_verified(downloads() / "job-1.part", downloads() / "job-1.zip", a.size, a.sha256,
                                      *fetcher);
    const auto took = std::chrono::steady_clock::now() - started;
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    // Far below the 2 MiB × 500 ms the trickle would take; slack for a loaded machine.
    EXPECT_LT(took, 120s);
    EXPECT_EQ(fs::file_size(downloads() / "job-1.part"), 1'048'576u) << "the first, whole range stays";
    fs::remove(downloads() / "job-1.part");
  }
}

TEST_F(UpdateClientTest, ReportsAreDeliveredInSequenceAndAnOutageKeepsThemQueued) {
  ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", "available", "in_progress", std::nullopt));
  ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", "downloading", "in_progress", std::nullopt));

  script(kReportRoute, "[]", R"({"status":503})");
  ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", "verified", "in_progress", std::nullopt));
  ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", "failed", "failed", "disk full"));
  EXPECT_EQ(updater_->flush_reports().error(), "HTTP status 503");
  auto outbox = au::ReportOutbox::open(data());
  EXPECT_EQ(outbox->report_paths()->size(), 2u);

  script(kReportRoute, "[]", "null");
  ASSERT_TRUE(updater_->flush_reports());
  EXPECT_TRUE(outbox->report_paths()->empty());
  const Json log = updates_log();
  EXPECT_EQ(log["accepted"], Json::array({1, 2, 3, 4}));
  const Json last = log["reports"].back();
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["error_code"], "update_error");
  EXPECT_EQ(last["error_message"], "disk full");
  std::vector<std::string> keys;
  for (auto it = log["reports"][0].begin(); it != log["reports"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "occurred_at_ms", "phase", "report_seq", "status", "version"}))
      << "absent optional members are left out, never null";
}

TEST_F(UpdateClientTest, AReportIsRemovedOnlyOnceTheServerAcceptedExactlyItsNumber) {
  for (const char* phase : {"available", "downloading"}) {
    script(kReportRoute, "[]", R"({"status":503})");
    ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", phase, "in_progress", std::nullopt));
  }
  script(kReportRoute, "[]", "null");
  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"refuse", std::string(au::kReportAckMismatch)},
      {"ack_float", std::string(au::kReportAckMismatch)},
      {"ack_string", std::string(au::kReportAckMismatch)},
      {"ack_previous", std::string(au::kReportAckMismatch)},
      {"ack_missing", std::string(au::kReportAckMismatch)},
      {"signed_status", "encrypted update API returned HTTP 409"},
  };
  for (const Case& c : cases) {
    script(kReportRoute, Json::array({Json{{"mode", c.mode}}}).dump());
    EXPECT_EQ(updater_->flush_reports().error(), c.error) << c.mode;
    EXPECT_EQ(au::ReportOutbox::open(data())->report_paths()->size(), 2u) << c.mode << ": the later one waits too";
  }
  ASSERT_TRUE(updater_->flush_reports());
  EXPECT_EQ(updates_log()["accepted"], Json::array({1, 2}));
}

// The worker's passes with the real update client, on a fake clock.
class UpdateWorkerPassTest : public UpdateClientTest {
 protected:
  void SetUp() override {
    UpdateClientTest::SetUp();
    if (HasFatalFailure()) return;
    client_ = std::make_unique<service::UpdaterWorkerClient>(*updater_);
    service::UpdateWorkerOptions options;
    options.clocks = clock_.clocks();
    worker_ = std::make_unique<service::UpdateWorker>(*client_, data(), std::string(64, 'c'), stop_, options);
  }
  // The wait between two passes.
  void pass_after(std::chrono::seconds wait = 15s) {
    clock_.advance(wait);
    ASSERT_TRUE(worker_->pass());
  }
  std::size_t checks() { return updates_log()["checks"].size(); }

  core::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<service::UpdaterWorkerClient> client_;
  std::unique_ptr<service::UpdateWorker> worker_;
};

TEST_F(UpdateWorkerPassTest, ADowngradeIsRejectedWithItsReportAndAFourPartMsiVersionIsDroppedBeforeDownload) {
  offer(add_artifact(package(1000)), Json{{"version", "0.2.131"}});
  ASSERT_TRUE(worker_->pass());
  Json log = updates_log();
  ASSERT_EQ(log["reports"].size(), 1u);
  EXPECT_EQ(log["reports"][0]["phase"], "failed");
  EXPECT_EQ(log["reports"][0]["error_message"], "server offered a downgrade; update rejected");

  offer(add_artifact(package(1000, 2), "msi"), Json{{"job_id", "job-2"}, {"version", "0.2.133.1"}},
        std::string(40, 'A'));
  pass_after(75s);
  log = updates_log();
  EXPECT_EQ(log["checks"].size(), 2u);
  EXPECT_TRUE(log["ranges"].empty()) << "nothing was downloaded";
  EXPECT_EQ(log["reports"].size(), 1u) << "dropped without a report";
  EXPECT_FALSE(fs::exists(downloads() / "job-2.part"));
}

TEST_F(UpdateWorkerPassTest, AnOutcomeRefusedForAWhileIsDeliveredExactlyOnce) {
  write_file(data() / "updates" / "transaction.json",
             R"({"job_id":"job-1","release_id":"rel-1","old_version":"0.2.132","old_sha256":")" +
                 std::string(64, '1') + R"(","new_version":"0.2.133","artifact_sha256":")" + std::string(64, 'a') +
                 R"(","new_sha256":")" + std::string(64, '2') +
                 R"(","phase":"rollback","phase_history":["extracting","swapping","rollback"],"updated_at_ms":1})");
  script(kReportRoute, "[]", R"({"status":503})");
  ASSERT_TRUE(worker_->pass());
  for (int pass = 0; pass < 4; ++pass) pass_after();
  EXPECT_EQ(au::ReportOutbox::open(data())->report_paths()->size(), 3u) << "queued once over five passes";
  EXPECT_TRUE(fs::exists(data() / "updates" / "transaction.json"));

  script(kReportRoute, "[]", "null");
  pass_after();
  pass_after();
  const Json log = updates_log();
  EXPECT_EQ(log["accepted"], Json::array({1, 2, 3}));
  std::vector<std::string> phases;
  for (const Json& r : log["reports"]) phases.push_back(r["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"extracting", "swapping", "rollback"}));
  EXPECT_EQ(log["reports"][2]["error_code"], "rollback");
  EXPECT_FALSE(fs::exists(data() / "updates" / "transaction.json"));
}

TEST_F(UpdateWorkerPassTest, ABound409OnAReportForcesTheCheckInTheSamePass) {
  ASSERT_TRUE(worker_->pass());
  ASSERT_EQ(checks(), 1u);
  script(kReportRoute, "[]", R"({"status":503})");
  ASSERT_TRUE(updater_->record_phase("job-1", "0.2.133", "available", "in_progress", std::nullopt));
  pass_after();
  EXPECT_EQ(checks(), 1u) << "an outage does not force the check";
  script(kReportRoute, Json::array({Json{{"mode", "signed_status"}}}).dump(), "null");
  pass_after();
  EXPECT_EQ(checks(), 2u) << "checked 30 s after the last one";
  pass_after();
  EXPECT_EQ(updates_log()["accepted"], Json::array({1}));
}

// A ZIP update from the check to its settled outcome: launched through the
// PowerShell stand-in, watched by the installer child monitor, and its
// journal's outcome reported once, after which nothing of it is left.
TEST_F(UpdateWorkerPassTest, AZipUpdateThatCommitsAndOneThatRollsBackAreEachReportedOnceAndRemoved) {
  ScopedHostRoot host;
  ASSERT_TRUE(provision_machine());
  // The installation is this test's own folder; the updater names it by
  // its drive, as every path it is given.
  auto installation = service::service_installation_directory();
  ASSERT_TRUE(installation) << installation.error();
  ASSERT_FALSE(drive_path(*installation).empty());
  struct Case {
    const char* phase;
    const char* job;
    const char* final_status;
  };
  const Case cases[] = {{"committed", "job-c", "succeeded"}, {"rollback", "job-r", "failed"}};
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    ScopedEnvironment env({{"OSTREL_DATA_DIRECTORY", drive_path(data())}});
    const fs::path zip = files_.path() / (std::string(c.job) + ".zip");
    ASSERT_TRUE(write_journal_update_package(zip, c.phase));
    auto reply = plane_->control("POST", "/__test/updates/artifacts",
                                 Json{{"path", zip.string()}, {"extension", "zip"}}.dump());
    ASSERT_TRUE(reply) << reply.error();
    const Json a = Json::parse(*reply);
    offer(Artifact{a["sha256"], a["size_bytes"], a["url"]}, Json{{"job_id", c.job}});

    pass_after(901s);
    ASSERT_TRUE(worker_->guard()->load()) << "launched";
    ASSERT_TRUE(eventually([&] { return !worker_->guard()->load(); })) << "the monitor saw the exit";
    ASSERT_TRUE(eventually([&] {
      return read_file(data() / "updates" / "installer-launch-gate.json").find("\"child_exited\"") != std::string::npos;
    })) << "and settled it in the gate";
    pass_after();
    pass_after();  // nothing more

    const Json log = updates_log();
    std::vector<std::string> phases;
    for (std::size_t i = seen; i < log["reports"].size(); ++i) {
      EXPECT_EQ(log["reports"][i]["job_id"], c.job);
      phases.push_back(log["reports"][i]["phase"].get<std::string>() + "/" + log["reports"][i]["status"].get<std::string>());
    }
    seen = log["reports"].size();
    EXPECT_EQ(phases, (std::vector<std::string>{"available/in_progress", "downloading/in_progress",
                                                 "verified/in_progress", "staged/in_progress",
                                                 "extracting/in_progress", std::string(c.phase) + "/" + c.final_status}));
    for (const char* name : {"installer-launch-gate.json", "installer-result.json", "transaction.json"}) {
      EXPECT_FALSE(fs::exists(data() / "updates" / name)) << name;
    }
    EXPECT_FALSE(fs::exists(downloads() / (std::string(c.job) + ".zip")));
    EXPECT_FALSE(fs::exists(downloads() / (std::string(c.job) + ".extract")));
    EXPECT_TRUE(au::ReportOutbox::open(data())->report_paths()->empty());
  }
}

}  // namespace
}  // namespace ostrel::testing
