// File transfer end to end: the real service under the service manager of
// a temp host root serves the operator page's file panel in headless
// Chromium (through the test control plane, which hands out one grant per
// panel connection and relays its signals), by clicks and picks as a person
// would, and the control plane's transfer route bends what it must.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/network_resources.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/digest.hpp"
#include "trust/e2e_crypto.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace drives = platform::drives;
namespace nr = platform::network_resources;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kPage = "files";

// `size` bytes of a stream seeded by `seed`, written to `path`.
void write_content(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(65536 / 8);
  for (std::uint64_t at = 0; at < size; at += 65536) {
    for (auto& v : block) v = random();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(65536, size - at)));
  }
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  core::Sha256Stream hash;
  std::vector<char> block(1 << 20);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    if (in.gcount() > 0) (void)hash.update({reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(in.gcount())});
  }
  return hash.finish_hex();
}

class FilePanelTest : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    start_control_plane();
    ASSERT_TRUE(plane_);
    // Two drives and a share, laid out before the worker takes its roots.
    ASSERT_TRUE(drives::set_drive_table({{'C', drives::DriveType::kFixed, "drive_c"},
                                         {'D', drives::DriveType::kFixed, "drive_d"}})
                    .ok());
    fs::create_directories(platform::host_root() / "drive_d");
    fs::create_directories(platform::host_root() / "share_projects");
    nr::set_provider_table({{nr::kDisplayTypeServer, nr::kResourceUsageContainer, "", "\\\\files01", ""},
                            {nr::kDisplayTypeShare, nr::kResourceUsageConnectable, "\\\\files01",
                             "\\\\files01\\Projects", "share_projects"}});
    lay_out();
    provision({{"OSTREL_HEARTBEAT_INTERVAL_SECONDS", "5"}}, /*machine=*/false);
    // The device key the installation leaves for the service.
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
    start_service();
    ASSERT_TRUE(eventually([&] { return agent_log().find("File transfer signaling worker started") != std::string::npos; },
                           120s))
        << service_output();
    auto opened = plane_->open_operator_page(kPage, "files_device_id=" + install_.device_id);
    ASSERT_TRUE(opened.ok()) << opened.error();
    ASSERT_TRUE(page_true("typeof window.files === 'object' && typeof hashwasm === 'object'"));
  }
  // Files the test's cases look at, before the service starts.
  virtual void lay_out() {}

  fs::path d() const { return platform::host_root() / "drive_d"; }

  Json browser(const std::string& route, const Json& body) {
    auto answer = plane_->control("POST", "/__test/browser/" + route, body.dump(), 60s);
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return Json();
    }
    return Json::parse(*answer);
  }
  Json eval(const std::string& js, const std::string& page = kPage) {
    return browser("eval", {{"name", page}, {"js", js}}).value("value", Json());
  }
  void click(const std::string& selector, const std::string& page = kPage) {
    browser("click", {{"name", page}, {"selector", selector}});
  }
  bool page_true(const std::string& js, std::chrono::milliseconds limit = 60s, const std::string& page = kPage) {
    return eventually([&] { return eval(js, page) == Json(true); }, limit);
  }
  std::string status(const std::string& page = kPage) { return eval("window.files.status", page).dump(); }
  // Connects by the panel's button and waits for the roots.
  void connect(const std::string& page = kPage) {
    click("#filesConnect", page);
    ASSERT_TRUE(page_true("window.files.state === 'connected' && window.files.roots.length > 0", 120s, page))
        << status(page) << agent_log();
  }
  void open_root(const std::string& id, const std::string& page = kPage) {
    click("#filesRoots button[data-root-id=\"" + id + "\"]", page);
    ASSERT_TRUE(page_true("window.files.path !== null", 60s, page)) << status(page);
  }
  // The one transfer of that kind and name, as the page holds it.
  Json transfer(const std::string& kind, const std::string& name, const std::string& page = kPage) {
    return eval("(() => { const t = Object.values(window.files." + kind + ").find((t) => t.name === " + Json(name).dump() +
                    "); return t ? { state: t.state, received: t.received, acked: t.acked, size: t.size, error: t.error || null,"
                    " digest: t.digest || null, sha256: t.sha256 } : null; })()",
                page);
  }
  bool transfer_state(const std::string& kind, const std::string& name, const std::string& state,
                      std::chrono::milliseconds limit = 300s, const std::string& page = kPage) {
    return eventually([&] {
      const Json t = transfer(kind, name, page);
      return t.is_object() && t["state"] == state;
    }, limit);
  }
  std::vector<Json> downloads(const std::string& page = kPage) {
    auto answer = plane_->control("GET", std::string("/__test/browser/downloads?name=") + page);
    if (!answer) return {};
    return Json::parse(*answer)["downloads"].get<std::vector<Json>>();
  }
  std::size_t log_count(std::string_view text) {
    const std::string log = agent_log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  Json connections() {
    auto answer = plane_->control("GET", "/__test/file-transfer/connections?device_id=" + install_.device_id);
    return answer ? Json::parse(*answer)["connections"] : Json::array();
  }
  std::string transfer_id(const std::string& page = kPage) { return eval("window.files.transfer_id", page).get<std::string>(); }

  TempDir picks_;
};

class BrowsingTest : public FilePanelTest {
 protected:
  void lay_out() override {
    fs::create_directories(d() / "thousand");
    for (int i = 0; i < 1000; ++i) std::ofstream(d() / "thousand" / ("entry-" + std::to_string(10000 + i) + ".txt")) << i;
    write_content(d() / "big.bin", 100u << 20, 1);
  }
};

TEST_F(BrowsingTest, RootsAPagedFolderAndAHundredMebibytesEachWay) {
  connect();
  EXPECT_EQ(eval("window.files.roots.map((r) => r.label)"),
            (Json{"C:", "D:", "\\\\files01\\Projects"}));
  open_root("D");
  // The folder of a thousand entries, page by page.
  click("#filesEntries button.filesDir:text-is(\"thousand\\\\\")");
  ASSERT_TRUE(page_true("window.files.path === 'D:\\\\thousand'")) << status();
  for (int page = 1; page < 10 && eval("window.files.next_cursor") != Json(); ++page) {
    const Json before = eval("window.files.entries.length");
    click("#filesMore");
    ASSERT_TRUE(page_true("window.files.entries.length > " + before.dump()));
  }
  EXPECT_EQ(eval("window.files.entries.length"), 1000);
  EXPECT_GT(eval("window.files.pages").get<int>(), 1);
  EXPECT_EQ(eval("new Set(window.files.entries.map((e) => e.name)).size"), 1000);

  // A hundred mebibytes down, saved by the browser.
  click("#filesUp");
  ASSERT_TRUE(page_true("window.files.path === 'D:\\\\'")) << status();
  click("#filesEntries button.filesDownload[data-name=\"big.bin\"]");
  ASSERT_TRUE(transfer_state("downloads", "big.bin", "saved")) << transfer("downloads", "big.bin") << agent_log();
  ASSERT_TRUE(eventually([&] { return downloads().size() == 1; }, 60s));
  const Json saved = downloads()[0];
  EXPECT_EQ(saved["name"], "big.bin");
  EXPECT_EQ(file_digest(saved["path"].get<std::string>()), file_digest(d() / "big.bin"));

  // And up again from the file picker, into the folder shown.
  const fs::path pick = picks_.path() / "up.bin";
  write_content(pick, 100u << 20, 2);
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {pick.string()}}});
  click("#filesUpload");
  ASSERT_TRUE(transfer_state("uploads", "up.bin", "done")) << transfer("uploads", "up.bin") << agent_log();
  EXPECT_EQ(file_digest(d() / "up.bin"), file_digest(pick));
}

class ResumeTest : public FilePanelTest {
 protected:
  void lay_out() override { write_content(d() / "resume.bin", 60u << 20, 3); }
};

TEST_F(ResumeTest, AnUploadCutByClosingThePageAndADownloadCutByTheAgentsConnectionResume) {
  // An upload cut at half by closing the page.
  connect();
  open_root("D");
  const fs::path pick = picks_.path() / "half.bin";
  write_content(pick, 60u << 20, 4);
  const std::uint64_t size = 60u << 20;
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {pick.string()}}});
  click("#filesUpload");
  ASSERT_TRUE(eventually([&] {
    const Json t = transfer("uploads", "half.bin");
    return t.is_object() && t["acked"].is_number() && t["acked"].get<std::uint64_t>() >= size / 2;
  }, 300s)) << transfer("uploads", "half.bin");
  browser("close", {{"name", kPage}});
  // The agent ends the session and keeps the partial file.
  ASSERT_TRUE(eventually([&] {
    const Json c = connections();
    return !c.empty() && c.back()["open"] == false;
  }, 60s));
  EXPECT_FALSE(fs::exists(d() / "half.bin"));

  // A new page, the same file picked again: it goes on at the agent's offset.
  ASSERT_TRUE(plane_->open_operator_page(kPage, "files_device_id=" + install_.device_id).ok());
  ASSERT_TRUE(page_true("typeof window.files === 'object'"));
  connect();
  open_root("D");
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {pick.string()}}});
  click("#filesUpload");
  ASSERT_TRUE(transfer_state("uploads", "half.bin", "done")) << transfer("uploads", "half.bin") << agent_log();
  EXPECT_GE(eval("Object.values(window.files.uploads)[0].offset").get<std::uint64_t>(), size / 2);
  EXPECT_EQ(file_digest(d() / "half.bin"), file_digest(pick));

  // A download cut by dropping the agent's WebSocket goes on from the bytes held.
  click("#filesEntries button.filesDownload[data-name=\"resume.bin\"]");
  ASSERT_TRUE(eventually([&] {
    const Json t = transfer("downloads", "resume.bin");
    return t.is_object() && t["received"].is_number() && t["received"].get<std::uint64_t>() >= (20u << 20);
  }, 300s)) << transfer("downloads", "resume.bin");
  const std::string cut_transfer = transfer_id();
  ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/close",
                              Json{{"device_id", install_.device_id}, {"transfer_id", cut_transfer}}.dump()).ok());
  ASSERT_TRUE(transfer_state("downloads", "resume.bin", "interrupted", 120s)) << transfer("downloads", "resume.bin");
  const std::uint64_t held = transfer("downloads", "resume.bin")["received"];
  ASSERT_LT(held, 60u << 20);
  click("#filesTransfers button.filesResume:not([disabled])");
  ASSERT_TRUE(transfer_state("downloads", "resume.bin", "saved")) << transfer("downloads", "resume.bin") << agent_log();
  EXPECT_NE(transfer_id(), cut_transfer);
  ASSERT_TRUE(eventually([&] { return downloads().size() == 1; }, 60s));
  EXPECT_EQ(file_digest(downloads()[0]["path"].get<std::string>()), file_digest(d() / "resume.bin"));
}

class ConstrainedTest : public FilePanelTest {
 protected:
  // Connects a panel whose session carries a constraint with `members`.
  void connect_constrained(const Json& members) {
    eval("(window.files.connect({ constraint: " + members.dump() + " }), true)");
  }
  Json results() {
    auto answer = plane_->control("GET", "/__test/file-transfer/results?device_id=" + install_.device_id);
    return answer ? Json::parse(*answer)["results"] : Json::array();
  }
  // Uploads the picked file as the constraint names it, with `options`.
  void upload_picked(const Json& options) {
    eval("(window.files.upload(document.getElementById('filesPick').files[0], " + options.dump() + "), true)");
  }
};

TEST_F(ConstrainedTest, AConstrainedOfferAllowsOnlyItsUpload) {
  const fs::path signed_file = picks_.path() / "signed.bin";
  const fs::path other_file = picks_.path() / "other.bin";
  write_content(signed_file, 1u << 20, 5);
  write_content(other_file, 1u << 20, 6);
  const std::string digest = file_digest(signed_file);
  const std::string file_id = "0123456789abcdef0123456789abcdef";
  const Json members{{"file_id", file_id}, {"path", "D:\\signed.bin"}, {"size", 1u << 20}, {"sha256", digest}};
  const Json as_signed{{"path", "D:\\signed.bin"}, {"file_id", file_id}};

  // The panel's own listing is refused; a wrong digest does not start.
  connect_constrained(members);
  ASSERT_TRUE(page_true("window.files.state === 'connected'", 120s)) << status() << agent_log();
  ASSERT_TRUE(page_true("window.files.errors.some((e) => e.startsWith('operation_not_authorized'))")) << status();
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {signed_file.string()}}});
  Json bent = as_signed;
  bent["sha256"] = std::string(64, 'a');
  upload_picked(bent);
  ASSERT_TRUE(transfer_state("uploads", "signed.bin", "failed", 60s));
  EXPECT_EQ(transfer("uploads", "signed.bin")["error"], "upload_constraint_mismatch");

  // Other bytes under the signed digest: a failed result, then the error.
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {other_file.string()}}});
  Json lied = as_signed;
  lied["sha256"] = digest;
  upload_picked(lied);
  ASSERT_TRUE(transfer_state("uploads", "other.bin", "failed", 120s)) << transfer("uploads", "other.bin");
  EXPECT_EQ(transfer("uploads", "other.bin")["error"], "transfer_hash_mismatch");
  ASSERT_TRUE(eventually([&] { return results().size() == 1; }, 30s));
  EXPECT_EQ(results()[0]["ok"], false);
  EXPECT_EQ(results()[0]["error_code"], "transfer_hash_mismatch");
  EXPECT_FALSE(fs::exists(d() / "signed.bin"));

  // A fresh session uploads the signed bytes: the result, then the reply.
  connect_constrained(members);
  ASSERT_TRUE(page_true("window.files.state === 'connected' && window.files.connections === 2", 120s)) << status();
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {signed_file.string()}}});
  eval("(delete window.files.uploads['" + file_id + "'], true)");
  upload_picked(as_signed);
  ASSERT_TRUE(transfer_state("uploads", "signed.bin", "done", 120s)) << transfer("uploads", "signed.bin");
  ASSERT_TRUE(eventually([&] { return results().size() == 2; }, 30s));
  EXPECT_EQ(results()[1], (Json{{"device_id", install_.device_id}, {"transfer_id", transfer_id()}, {"at", results()[1]["at"]},
                               {"file_id", file_id}, {"ok", true}, {"sha256", digest}, {"size", 1u << 20},
                               {"type", "upload_result"}}));
  EXPECT_EQ(file_digest(d() / "signed.bin"), digest);

  // A constraint the agent refuses ends the session before any transfer.
  Json refused = members;
  refused["set"] = {{"direction", "download"}};
  connect_constrained(refused);
  ASSERT_TRUE(eventually([&] { return log_count("File transfer ended: invalid signed upload constraint") == 1; }, 120s))
      << agent_log();
}

class EndingTest : public FilePanelTest {
 protected:
  void lay_out() override {
    write_content(d() / "frame.bin", 65455, 7);
  }
  // A fresh panel connection, and the agent's connection for it once ready.
  void connect_again() {
    const Json before = eval("window.files.connections");
    eval("(window.files.connect(), true)");
    ASSERT_TRUE(page_true("window.files.connections === " + std::to_string(before.get<int>() + 1) +
                          " && window.files.state === 'connected'", 120s))
        << status() << agent_log();
  }
  void frame(const std::string& kind) {
    ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/frame",
                                Json{{"device_id", install_.device_id}, {"transfer_id", transfer_id()}, {"kind", kind}}.dump())
                    .ok());
  }
  bool ended_with(const std::string& text, std::size_t times = 1) {
    return eventually([&] { return log_count("File transfer ended: " + text) == times; }, 120s);
  }
};

TEST_F(EndingTest, FramesAndSignalsThatEndTheSessionAndMessagesAtTheLimit) {
  connect();
  open_root("D");
  // 65,536 bytes pass both ways: a padded request, a whole chunk down, a whole chunk up.
  eval("(() => { const t = JSON.stringify({ v: 1, id: 'padded', type: 'list_roots' }); "
       "return window.files.sendRaw(t.replace('}', ' '.repeat(65536 - t.length) + '}')); })()");
  EXPECT_EQ(eval("window.files.errors.length"), 0);
  // A text is read whole past a NUL byte, so this one is no request.
  eval("(window.files.sendRaw(JSON.stringify({ v: 1, id: 'nul', type: 'list_roots' }) + '\\u0000x'), true)");
  ASSERT_TRUE(page_true("window.files.errors.length === 1", 60s)) << status();
  EXPECT_EQ(eval("window.files.errors[0]"), "invalid_message");
  click("#filesEntries button.filesDownload[data-name=\"frame.bin\"]");
  ASSERT_TRUE(transfer_state("downloads", "frame.bin", "saved", 120s)) << transfer("downloads", "frame.bin");
  const fs::path pick = picks_.path() / "frame-up.bin";
  write_content(pick, 65455, 8);
  browser("files", {{"name", kPage}, {"selector", "#filesPick"}, {"paths", {pick.string()}}});
  click("#filesUpload");
  ASSERT_TRUE(transfer_state("uploads", "frame-up.bin", "done", 120s)) << transfer("uploads", "frame-up.bin");
  EXPECT_EQ(file_digest(d() / "frame-up.bin"), file_digest(pick));

  // One byte more ends the session quietly (Chromium keeps to the 64 KiB
  // the answer implies unless told a larger limit).
  eval("(window.files.connect({ bend: { max_message_size: 262144 } }), true)");
  ASSERT_TRUE(page_true("window.files.connections === 2 && window.files.state === 'connected'", 120s)) << status();
  eval("(window.files.sendRaw('x'.repeat(65537)), true)");
  ASSERT_TRUE(page_true("window.files.state === 'closed'", 120s)) << status();
  EXPECT_EQ(log_count("File transfer ended:"), 0u) << agent_log();

  // A ping, a second offer and another fingerprint end it with their texts.
  connect_again();
  frame("ping");
  ASSERT_TRUE(ended_with("non-text signaling frame rejected")) << agent_log();
  connect_again();
  ASSERT_TRUE(plane_->control("POST", "/__test/file-transfer/send",
                              Json{{"device_id", install_.device_id}, {"transfer_id", transfer_id()},
                                   {"body", {{"type", "offer"}, {"sdp", "v=0"}, {"dtls_fingerprint", "x"}}}}.dump())
                  .ok());
  ASSERT_TRUE(ended_with("duplicate offer for transfer grant")) << agent_log();
  eval("(window.files.connect({ bend: { fingerprint: 'sha-256 " + std::string(64, 'A') + "' } }), true)");
  ASSERT_TRUE(ended_with("signed file-transfer DTLS fingerprint does not match offer")) << agent_log();

  // A signal before readiness, and an acknowledgement replayed after it.
  ASSERT_TRUE(plane_->script("GET /api/v2/agents/:device_id/file-transfers/:transfer_id/ws",
                             R"([{"text_before_ready":true,"ack":"none"}])").ok());
  eval("(window.files.connect(), true)");
  ASSERT_TRUE(ended_with("file transfer signaling arrived before Control readiness; reconnecting")) << agent_log();
  ASSERT_TRUE(plane_->script("GET /api/v2/agents/:device_id/file-transfers/:transfer_id/ws",
                             R"([{"acks":["verified","replay"],"ack":"none"}])").ok());
  eval("(window.files.connect(), true)");
  ASSERT_TRUE(eventually([&] { return log_count("Rejected unauthenticated or stale file transfer readiness ACK") >= 1; }, 120s))
      << agent_log();
  ASSERT_TRUE(ended_with("file transfer Control readiness/liveness timed out; reconnecting")) << agent_log();
}

TEST_F(EndingTest, BrowserEndGrantExpiryAndServiceStopEndSessions) {
  const auto ends = [&](const std::string& transfer) {
    std::size_t n = 0;
    for (const auto& c : connections()) {
      if (c["transfer_id"] != transfer) continue;
      for (const auto& f : c["frames"]) n += f.value("type", "") == "end" ? 1 : 0;
    }
    return n;
  };
  const auto closed = [&](const std::string& transfer) {
    for (const auto& c : connections()) {
      if (c["transfer_id"] == transfer) return c["open"] == false;
    }
    return false;
  };
  // The browser ends: no end object from the agent.
  connect();
  std::string transfer = transfer_id();
  click("#filesDisconnect");
  ASSERT_TRUE(eventually([&] { return closed(transfer); }, 60s));
  EXPECT_EQ(ends(transfer), 0u);
  EXPECT_EQ(log_count("File transfer ended:"), 0u) << agent_log();

  // The grant runs out: one end object.
  eval("(window.files.connect({ ttl_ms: 15000 }), true)");
  ASSERT_TRUE(page_true("window.files.connections === 2 && window.files.state === 'connected'", 120s)) << status();
  transfer = transfer_id();
  ASSERT_TRUE(eventually([&] { return closed(transfer); }, 60s));
  EXPECT_EQ(ends(transfer), 1u);

  // The service stops: one end object, and the service stops cleanly.
  eval("(window.files.connect(), true)");
  ASSERT_TRUE(page_true("window.files.connections === 3 && window.files.state === 'connected'", 120s)) << status();
  transfer = transfer_id();
  EXPECT_EQ(stop_service(), std::optional<std::uint32_t>(0));
  ASSERT_TRUE(eventually([&] { return closed(transfer); }, 30s));
  EXPECT_EQ(ends(transfer), 1u);
  EXPECT_EQ(log_count("File transfer signaling worker stopped"), 1u);
}

TEST_F(FilePanelTest, TheGrantPollsIdleAndFailingAnswersGiveTheirCadence) {
  const std::string route = "POST /api/v2/agents/:device_id/file-transfers/next";
  ASSERT_TRUE(plane_->script(route, Json::array({{{"mode", "bare_204"}}, {{"mode", "null"}},
                                                 {{"mode", "grant"}, {"grant", {{"expires_at_ms", 1}}}},
                                                 {{"mode", "grant"}, {"grant", {{"device_id", "dev-someone-else"}}}},
                                                 {{"status", 404}}, {{"status", 404}}, {{"status", 404}}})
                                         .dump())
                  .ok());
  ASSERT_TRUE(eventually([&] { return log_count("File transfer grant poll failed: HTTP 404") == 3; }, 120s)) << agent_log();
  EXPECT_EQ(log_count("Ignored expired file transfer grant"), 1u);
  EXPECT_EQ(log_count("File transfer grant poll failed: grant was not bound to this device or has invalid transfer id"), 1u);
  // The scripted polls and the idle one after them, by their recorded behaviours.
  std::vector<std::int64_t> times;
  ASSERT_TRUE(eventually([&] {
    auto json = plane_->requests_json(route);
    if (!json) return false;
    times.clear();
    for (const auto& r : Json::parse(*json)) {
      const bool scripted_start = r["behaviour"].is_object() && r["behaviour"].value("mode", "") == "bare_204";
      if (times.empty() && !scripted_start) continue;
      times.push_back(r["time_ms"].get<std::int64_t>());
    }
    return times.size() >= 9;
  }, 120s));
  // Idle answers (204, null, expired) keep the idle cadence; the foreign
  // grant and each 404 back off from 1 s, doubling; the idle answer after
  // them brings the idle cadence back.
  const auto gap = [&](std::size_t i) { return times[i + 1] - times[i]; };
  for (std::size_t i : {0u, 1u, 2u, 7u}) EXPECT_LE(gap(i), 1500) << i;
  EXPECT_GE(gap(3), 1000);
  EXPECT_GE(gap(4), 2000);
  EXPECT_GE(gap(5), 4000);
  EXPECT_GE(gap(6), 8000);
}

class SlowHashTest : public FilePanelTest {
 protected:
  void lay_out() override {
    // 44 chunks' worth: 45 reads hash it, each held up a second.
    write_content(d() / "slow" / "hash.bin", 44u * 65455, 9);
    std::ofstream(platform::host_root() / "slow-reads") << "drive_d/slow\t1000\t45\n";
  }
};

TEST_F(SlowHashTest, ADownloadWhoseHashTakes45SecondsKeepsItsSession) {
  connect();
  open_root("D");
  click("#filesEntries button.filesDir:text-is(\"slow\\\\\")");
  ASSERT_TRUE(page_true("window.files.path === 'D:\\\\slow'")) << status();
  const auto started = std::chrono::steady_clock::now();
  click("#filesEntries button.filesDownload[data-name=\"hash.bin\"]");
  ASSERT_TRUE(transfer_state("downloads", "hash.bin", "saved", 240s)) << transfer("downloads", "hash.bin") << agent_log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 44s);
  EXPECT_EQ(log_count("File transfer ended:"), 0u) << agent_log();
  ASSERT_TRUE(eventually([&] { return downloads().size() == 1; }, 60s));
  EXPECT_EQ(file_digest(downloads()[0]["path"].get<std::string>()), file_digest(d() / "slow" / "hash.bin"));
}

}  // namespace
}  // namespace ostrel::testing
