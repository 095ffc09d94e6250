// The diagnostic bundle end to end: the real service under the service
// manager of a temp host root is granted "diagnostics.bundle" by the test
// control plane, collects the bundle from that host root (the event log in
// ProgramData, the service table, the System and Application channels, the
// update records in the data directory) and uploads it in chunks, which the
// control plane reassembles; the archive is read back with libzip.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "control_plane.hpp"
#include "eventually.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/service_control.hpp"
#include "ostrel/platform/windows_event_log.hpp"
#include "provisioned_service.hpp"
#include "temp_dir.hpp"
#include "trust/e2e_crypto.hpp"
#include "update/agent_version.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
namespace evt = platform::windows_event_log;
using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string T = "1734270000123";
const std::string kNonce = "0123456789abcdef0123456789abcdef";

std::string iso_minutes_ago(int minutes) {
  const std::time_t t = std::time(nullptr) - minutes * 60;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.5000000Z", &tm);
  return text;
}

std::string event_xml(std::string_view channel, std::string_view provider, int id, int record,
                      std::string_view data) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name='" +
         std::string(provider) + "'/><EventID>" + std::to_string(id) + "</EventID><TimeCreated SystemTime='" +
         iso_minutes_ago(30) + "'/><EventRecordID>" + std::to_string(record) + "</EventRecordID><Channel>" +
         std::string(channel) + "</Channel></System><EventData>" + std::string(data) + "</EventData></Event>";
}

struct Entry {
  std::string name;
  std::string content;
  std::uint16_t method = 0;
  std::time_t mtime = 0;
  int local_extra = -1;
  int central_extra = -1;
};

std::vector<Entry> read_back(const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(source, nullptr);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  std::vector<Entry> entries;
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(archive, i, 0, &st), 0);
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime,
            zip_file_extra_fields_count(archive, i, ZIP_FL_LOCAL),
            zip_file_extra_fields_count(archive, i, ZIP_FL_CENTRAL)};
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (f != nullptr) {
      EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
      zip_fclose(f);
    }
    entries.push_back(std::move(e));
  }
  zip_close(archive);
  return entries;
}

// The ZIP time 1980-01-01 00:00:00 as libzip reads it (local time).
std::time_t fixed_zip_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class DiagnosticBundle : public ProvisionedServiceTest {
 protected:
  void SetUp() override {
    provision();
    // The installation tool leaves the device key beside the identity record.
    ASSERT_TRUE(core::AgentE2eKey::open(install_.data_directory));
  }

  std::string queue(Json plan) {
    auto answer = plane_->control("POST", "/__test/operations/queue", plan.dump());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? Json::parse(*answer)["operation_id"].get<std::string>() : "";
  }

  // The operation once its result arrived; nothing when none came.
  std::optional<Json> finished(const std::string& id) {
    Json op;
    const bool answered = eventually([&] {
      auto answer = plane_->control("GET", "/__test/operations/" + id);
      op = answer ? Json::parse(*answer) : Json();
      return op.is_object() && !op["results"].empty();
    }, 90s);
    if (!answered) {
      ADD_FAILURE() << op.dump() << service_output();
      return std::nullopt;
    }
    return op;
  }

};

TEST_F(DiagnosticBundle, TheServiceUploadsTheRedactedBundleOfItsHost) {
  // What the host holds before the service starts: log lines that must be
  // redacted, the agent's events in both channels, and update records in
  // `updates` with one journal an older build left in the data directory.
  const fs::path log = platform::program_data_directory() / "Ostrel" / "agent.log";
  write_file(log, T + " earlier run began\n" + T + " loaded access_token=abc123\n" + T +
                      " fetching https://gw.example/x now\n" + T + " id " + std::string(30, 'q') + "\n" +
                      "no timestamp here\n");
  ASSERT_TRUE(evt::append_event("System", event_xml("System", "Service Control Manager", 7036, 41,
                                                    "<Data Name='param1'>OstrelAgent</Data>"
                                                    "<Data Name='param2'>running</Data>")));
  ASSERT_TRUE(evt::append_event("System", event_xml("System", "Service Control Manager", 7036, 42,
                                                    "<Data Name='param1'>OtherService</Data>")));
  ASSERT_TRUE(evt::append_event("Application",
                                event_xml("Application", "MsiInstaller", 1033, 900, "<Data>Ostrel Agent</Data>")));
  const fs::path data = install_.data_directory;
  const fs::path updates = data / "updates";
  write_file(updates / "installer-result.json",
             R"({"status":"failed","error_code":"update_error","msiexec_exit_code":1603,"message":"C:\\secret"})");
  write_file(updates / ("update-j1-" + kNonce + ".phase.jsonl"),
             "{\"job_id\":\"j1\",\"phase\":\"invoke_msi\",\"version\":\"0.2.132\"}\n");
  write_file(updates / "report-00000000000000000007.json", R"({"phase":"committed","at_ms":5})");
  write_file(data / ("update-old-" + kNonce + ".phase.jsonl"), "{\"phase\":\"queued\",\"version\":\"0.2.100\"}\n");

  const std::string op_id = queue({{"tool", "diagnostics.bundle"}, {"arguments", Json::object()}});
  const std::string revoked_id =
      queue({{"tool", "diagnostics.bundle"}, {"arguments", Json::object()}, {"authorize", {true, false}}});
  create_service(service_host_binary(), sc::kServiceAutoStart);
  start_service();

  const auto finished_op = finished(op_id);
  ASSERT_TRUE(finished_op);
  const Json& op = *finished_op;
  const Json result = op["results"].back()["document"];
  ASSERT_EQ(result["status"], "completed") << result.dump() << service_output();
  ASSERT_FALSE(op["artifact"].is_null()) << op.dump();
  EXPECT_EQ(result["result"]["sha256"], op["artifact"]["sha256"]);
  EXPECT_EQ(result["result"]["size"], op["artifact"]["size"]);
  const auto bytes = core::encoding::base64_decode(op["artifact"]["bytes_b64"].get<std::string>());
  ASSERT_TRUE(bytes.has_value());

  const std::vector<Entry> entries = read_back(*bytes);
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, fixed_zip_time()) << e.name;
    EXPECT_EQ(e.local_extra, 0) << e.name;
    EXPECT_EQ(e.central_extra, 0) << e.name;
  }
  ASSERT_EQ(names, (std::vector<std::string>{"logs/agent.log", "diagnostics/agent.json", "diagnostics/update.json",
                                             "diagnostics/windows-events.json", "manifest.json"}));

  // The log: the earlier lines redacted, the service's own lines after them,
  // no endpoint left (the control plane's origin among them).
  const std::string& copied = entries[0].content;
  EXPECT_EQ(copied.rfind(T + " earlier run began\n" + T + " [sensitive diagnostic line redacted]\n" + T +
                             " fetching [redacted-endpoint] now\n" + T + " id [redacted-value]\n",
                         0),
            0u)
      << copied.substr(0, 400);
  EXPECT_EQ(copied.find("no timestamp"), std::string::npos);
  EXPECT_EQ(copied.find("://"), std::string::npos) << copied;
  EXPECT_EQ(copied.find("abc123"), std::string::npos);
  EXPECT_GT(copied.size(), 200u) << "the service's own lines follow";

  const Json agent = Json::parse(entries[1].content);
  EXPECT_EQ(agent["service"],
            (Json{{"name", "OstrelAgent"}, {"query_error_code", nullptr}, {"start_mode", "automatic"}, {"state", "running"}}));

  const Json update = Json::parse(entries[2].content);
  EXPECT_EQ(update["status"], "complete") << update.dump();
  EXPECT_EQ(update["records"],
            (Json::array({{{"error_code", "update_error"}, {"msiexec_exit_code", 1603}, {"status", "failed"}},
                          {{"phase", "invoke_msi"}, {"version", "0.2.132"}},
                          {{"at_ms", 5}, {"phase", "committed"}},
                          {{"phase", "queued"}, {"version", "0.2.100"}}})))
      << update.dump();

  const Json events = Json::parse(entries[3].content);
  std::vector<std::uint64_t> records;
  for (const Json& e : events["events"]) records.push_back(e["record_id"].get<std::uint64_t>());
  EXPECT_EQ(records, (std::vector<std::uint64_t>{41, 900})) << events.dump();
  EXPECT_EQ(events["truncated"], false);

  // The manifest records each entry; the unframed log line makes the log,
  // and so the bundle, partial.
  const Json manifest = Json::parse(entries[4].content);
  EXPECT_EQ(manifest["schema_version"], 1);
  EXPECT_EQ(manifest["exporter_version"], std::string(core::kAgentVersion));
  EXPECT_EQ(manifest["partial"], true);
  EXPECT_EQ(result["result"]["partial"], true);
  ASSERT_EQ(manifest["entries"].size(), 4u) << manifest.dump();
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(manifest["entries"][i]["entry"], entries[i].name);
    EXPECT_EQ(manifest["entries"][i]["bytes"], entries[i].content.size()) << entries[i].name;
    EXPECT_EQ(manifest["entries"][i]["status"], i == 0 ? "partial" : "included") << entries[i].name;
  }
  EXPECT_EQ(manifest["entries"][0]["reason"], "unframed_or_incomplete_lines");
  EXPECT_GE(manifest["entries"][0]["omitted_lines"].get<int>(), 1);
  EXPECT_GE(manifest["entries"][0]["source_bytes"].get<std::uint64_t>(), copied.size());

  // Revoked while it collected: nothing uploaded.
  const auto revoked_op = finished(revoked_id);
  ASSERT_TRUE(revoked_op);
  const Json& revoked = *revoked_op;
  const Json refusal = revoked["results"].back()["document"];
  EXPECT_EQ(refusal["status"], "cancelled") << refusal.dump();
  EXPECT_EQ(refusal["result"]["error"], "authorization_expired_or_revoked") << refusal.dump();
  EXPECT_TRUE(revoked["artifact"].is_null()) << revoked.dump();
}

}  // namespace
}  // namespace ostrel::testing
