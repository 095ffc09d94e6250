// The agent-operation worker on its own thread against the test control
// plane, which issues signed grants, computes their digests with its own code
// and records what the agent sends back: lookups answered from the host
// layer, refused grants, lost authorization, and an artifact in several
// chunks reassembled and hashed on the server side.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trust/admin_verifier.hpp"
#include "operations/agent_lookup/artifact_upload.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "control_plane.hpp"
#include "base/encoding.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/msi.hpp"
#include "provisioned_install.hpp"
#include "trust/credentials.hpp"
#include "base/named_thread.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/system_info.hpp"
#include "base/polling.hpp"
#include "temp_dir.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ControlPlane;
using testing::ScopedHostRoot;
using testing::TempDir;
namespace reg = platform::registry;

const std::string kToken = "agent-token.0123456789_abcdefghijklmnop";

// A device id whose initial poll offset is short, so the worker starts at once.
std::string quick_device_id() {
  for (int i = 0;; ++i) {
    std::string id = "dev-ops-" + std::to_string(i);
    if (AdaptivePoll::phase(id, "agent-lookup-initial", 5s) < 150ms) return id;
  }
}

class AgentOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ControlPlane::start();
    ASSERT_TRUE(started.ok()) << started.error();
    plane_ = std::move(started).value();
    saved_cert_file_ = platform::get_env("SSL_CERT_FILE");
    platform::set_env("SSL_CERT_FILE", plane_->ca_file());

    auto creds = AgentCredentials::open(data_.path());
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    creds_ = std::make_unique<AgentCredentials>(std::move(creds).value());
    creds_->configure_admin_hpke(plane_->admin_hpke_key_id(), plane_->admin_hpke_public_key());
    auto reply_verifier =
        AdminMessageVerifier::create(plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), device_);
    ASSERT_TRUE(reply_verifier.ok());
    creds_->configure_admin_verifier(std::move(reply_verifier).value());
    ASSERT_TRUE(creds_->store_agent_token(kToken).ok());
    auto verifier = AdminMessageVerifier::new_with_replay_store(
        plane_->admin_signing_key_id(), plane_->admin_signing_public_key(), device_,
        data_.path() / kReplayDirectoryName);
    ASSERT_TRUE(verifier.ok());
    verifier_ = std::move(verifier).value();
    ASSERT_TRUE(plane_
                    ->set_state(Json{{"agent_public_key", creds_->e2e_public_key()}, {"device_id", device_}}.dump())
                    .ok());
  }

  void TearDown() override {
    core::request_stop(stop_);
    if (worker_.joinable()) worker_.join();
    if (saved_cert_file_) {
      platform::set_env("SSL_CERT_FILE", *saved_cert_file_);
    } else {
      platform::unset_env("SSL_CERT_FILE");
    }
  }

  AgentLookupControl control() {
    auto control = AgentLookupControl::create(plane_->origin() + "/api/v2/agents/heartbeat", device_, *creds_,
                                              verifier_);
    EXPECT_TRUE(control.has_value());
    return std::move(*control);
  }

  std::string queue(const Json& plan) {
    auto answer = plane_->control("POST", "/__test/operations/queue", plan.dump());
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? Json::parse(*answer)["operation_id"].get<std::string>() : "";
  }

  Json operation(const std::string& id) {
    auto answer = plane_->control("GET", "/__test/operations/" + id);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? Json::parse(*answer) : Json();
  }

  // Waits until the operation has been polled and, when `results` > 0, until
  // that many result posts arrived.
  Json wait_for(const std::string& id, std::size_t results, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Json op;
    while (std::chrono::steady_clock::now() < deadline) {
      op = operation(id);
      if (op["polled"] == true && op["results"].size() >= results) return op;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "operation " << id << " did not finish: " << op.dump();
    return op;
  }

  void start_worker(Tools tools = agent_tools()) {
    worker_ = NamedThread("ostrel-agent-lookup", [this, c = control(), tools]() mutable {
      run_agent_lookup_worker_with_desktop_cua(std::move(c), stop_, nullptr, tools);
    });
  }

  static Json result_of(const Json& op) { return op["results"].back()["document"]; }

  ScopedHostRoot host_;
  TempDir data_;
  std::string device_ = quick_device_id();
  std::unique_ptr<ControlPlane> plane_;
  std::optional<std::string> saved_cert_file_;
  std::unique_ptr<AgentCredentials> creds_;
  std::shared_ptr<AdminMessageVerifier> verifier_;
  std::atomic<bool> stop_{false};
  NamedThread worker_;
};

TEST_F(AgentOperationsTest, LookupsAndABatchAreAuthorizedExecutedAndPosted) {
  ASSERT_TRUE(reg::seed::string_value(reg::RootKey::kLocalMachine, "SOFTWARE\\Ostrel", "Channel", "stable").ok());
  ASSERT_TRUE(reg::seed::dword_value(reg::RootKey::kLocalMachine, "SOFTWARE\\Ostrel", "Level", 3).ok());
  const Json roots = Json::array({"HKLM\\SOFTWARE\\Ostrel"});
  const std::string registry_op = queue({{"tool", "registry.lookup"},
                                         {"arguments", {{"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel"},
                                                        {"view", "64"}, {"value_name", "Channel"}}},
                                         {"registry_roots", roots}});
  const std::string pid = std::to_string(platform::current_process_id());
  const std::string process_op = queue({{"tool", "processes.lookup"},
                                        {"arguments", {{"pid", platform::current_process_id()}}},
                                        {"access_mode", "device"}});
  const std::string performance_op =
      queue({{"tool", "performance.lookup"},
             {"arguments", {{"metrics", {"memory"}}, {"interval_ms", 1000}, {"samples", 1}}}});
  const std::string batch_op = queue(
      {{"tool", "registry.lookup_batch"},
       {"arguments",
        {{"items", Json::array({{{"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel"}, {"view", "64"}, {"value_name", "Level"}},
                                {{"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel\\Missing"}, {"view", "64"}}})}}},
       {"registry_roots", roots}});
  start_worker();

  const Json registry = wait_for(registry_op, 1);
  EXPECT_EQ(registry["authorize_calls"], 2);
  const Json registry_result = result_of(registry);
  EXPECT_EQ(registry_result["status"], "completed") << registry_result.dump();
  EXPECT_EQ(registry_result["payload_digest"], registry["grant"]["payload_digest"]);
  EXPECT_EQ(registry_result["session_id"], registry["grant"]["session_id"]);
  EXPECT_NE(registry_result["result"].dump().find(R"("value":"stable")"), std::string::npos)
      << registry_result.dump();

  const Json process = result_of(wait_for(process_op, 1));
  EXPECT_EQ(process["status"], "completed") << process.dump();
  ASSERT_EQ(process["result"]["entries"].size(), 1u) << process.dump();
  EXPECT_EQ(process["result"]["entries"][0]["pid"].dump(), pid);

  const Json performance = result_of(wait_for(performance_op, 1));
  EXPECT_EQ(performance["status"], "completed") << performance.dump();
  EXPECT_EQ(performance["result"]["samples"].size(), 1u) << performance.dump();

  const Json batch = result_of(wait_for(batch_op, 1));
  EXPECT_EQ(batch["status"], "completed") << batch.dump();
  ASSERT_EQ(batch["result"]["items"].size(), 2u) << batch.dump();
  EXPECT_NE(batch["result"]["items"][0].dump().find(R"("value":3)"), std::string::npos) << batch.dump();
  EXPECT_NE(batch["result"]["items"][1].dump().find("not_found"), std::string::npos) << batch.dump();
}

TEST_F(AgentOperationsTest, RefusalsAndLostAuthorization) {
  const Json lookup_args = {{"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel"}, {"view", "64"}};
  const Json roots = Json::array({"HKLM\\SOFTWARE\\Ostrel"});
  // Authorization refused first: the tool does not run.
  const std::string refused_first = queue({{"tool", "registry.lookup"}, {"arguments", lookup_args},
                                           {"registry_roots", roots}, {"authorize", {false, true}}});
  // Revoked while it ran: cancelled, nothing committed by a lookup.
  const std::string revoked = queue({{"tool", "registry.lookup"}, {"arguments", lookup_args},
                                     {"registry_roots", roots}, {"authorize", {true, false}}});
  // A result post that fails twice is delivered on the third attempt.
  const std::string retried = queue({{"tool", "registry.lookup"}, {"arguments", lookup_args},
                                     {"registry_roots", roots}, {"result", {500, 503, 200}}});
  // Grants the worker must drop without a word; each followed by a valid one,
  // whose work resets the failure back-off.
  auto valid = [&] {
    return queue({{"tool", "registry.lookup"}, {"arguments", lookup_args}, {"registry_roots", roots}});
  };
  const std::string uppercase = queue({{"tool", "registry.lookup"}, {"arguments", lookup_args},
                                       {"registry_roots", roots}, {"faults", {{"digest", "uppercase"}}}});
  valid();
  const std::string stale = queue({{"tool", "registry.lookup"}, {"arguments", lookup_args},
                                   {"registry_roots", roots}, {"faults", {{"stale_poll_id", true}}}});
  valid();
  const std::string out_of_scope = queue({{"tool", "registry.lookup"},
                                          {"arguments", {{"hive", "HKLM"}, {"key", "SOFTWARE\\Other"}, {"view", "64"}}},
                                          {"registry_roots", roots}});
  const std::string after = valid();
  start_worker();

  const Json first = result_of(wait_for(refused_first, 1));
  EXPECT_EQ(first["status"], "failed");
  EXPECT_EQ(first["result"], (Json{{"error", "authorization_expired_or_revoked"}}));

  const Json lost = result_of(wait_for(revoked, 1));
  EXPECT_EQ(lost["status"], "cancelled");
  EXPECT_EQ(lost["result"], (Json{{"effect_may_have_committed", false}, {"error", "authorization_expired_or_revoked"}}));

  const Json again = wait_for(retried, 3);
  EXPECT_EQ(again["results"].size(), 3u);
  EXPECT_EQ(again["results"][2]["accepted"], true);

  // Dropped grants are polled but never authorized or answered.
  const Json last = wait_for(after, 1, 60s);
  EXPECT_EQ(result_of(last)["status"], "failed");  // no such key in the stand-in
  for (const std::string& id : {uppercase, stale, out_of_scope}) {
    const Json op = operation(id);
    EXPECT_EQ(op["polled"], true) << id;
    EXPECT_EQ(op["authorize_calls"], 0) << id;
    EXPECT_TRUE(op["results"].empty()) << id;
  }
}

// The mutation and file tools on a drive folder of the host root and the
// registry: every result matches what is then on disk.
TEST_F(AgentOperationsTest, FileAndRegistryMutationsChangeTheHost) {
  namespace fs = std::filesystem;
  const fs::path d = host_.root() / "d";
  fs::create_directories(d / "Data" / "sub");
  {
    std::ofstream big(d / "Data" / "big.bin", std::ios::binary);
    big << std::string(9000, 'b');
  }
  fs::create_directory_symlink(d / "Data" / "sub", d / "Data" / "link");
  ASSERT_TRUE(platform::drives::set_drive_table({{'D', platform::drives::DriveType::kFixed, "d"}}).ok());
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\Ostrel").ok());
  ASSERT_TRUE(reg::seed::key(reg::RootKey::kLocalMachine, "SOFTWARE\\WOW6432Node\\Ostrel").ok());
  const Json device = "device";
  auto files = [&](Json arguments, Json extra = Json::object()) {
    Json spec = {{"tool", "files.write"}, {"arguments", std::move(arguments)}, {"access_mode", device}};
    spec.update(extra);
    return queue(spec);
  };
  const std::string listed = queue({{"tool", "files.list"}, {"arguments", {{"path", "D:\\Data"}}}, {"access_mode", device}});
  const std::string chunk1 = queue({{"tool", "files.read"}, {"arguments", {{"path", "d:\\data\\BIG.bin"}}}, {"access_mode", device}});
  const std::string chunk2 = queue({{"tool", "files.read"}, {"arguments", {{"path", "D:\\Data\\big.bin"}, {"offset", 8192}}},
                                    {"access_mode", device}});
  const std::string written = files({{"action", "write"}, {"path", "D:\\Data\\new.txt"}, {"content_base64", "aGk="}});
  const std::string made = files({{"action", "mkdir"}, {"path", "D:\\Data\\made"}});
  const std::string moved = files({{"action", "move"}, {"path", "D:\\Data\\new.txt"}, {"destination", "D:\\Data\\made\\n.txt"}});
  const std::string deleted = files({{"action", "delete"}, {"path", "D:\\Data\\big.bin"}});
  // Scoped: inside the root it writes, outside it is refused before anything.
  const std::string scoped = queue({{"tool", "files.write"},
                                    {"arguments", {{"action", "mkdir"}, {"path", "D:\\Data\\scoped"}}},
                                    {"file_roots", Json::array({"D:\\Data"})}});
  // Revoked right before the publish: no staging file, no target.
  const std::string revoked = files({{"action", "write"}, {"path", "D:\\Data\\never.txt"}, {"content_base64", "aGk="}},
                                    {{"authorize", {true, true, true, true, true, false}}});
  const Json set_value = {{"action", "set_value"}, {"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel"},
                          {"value_name", "Level"}, {"type", "dword"}, {"value", 5}};
  Json set32 = set_value;
  set32["view"] = "32";
  Json set64 = set_value;
  set64["view"] = "64";
  const std::string reg32 = queue({{"tool", "registry.write"}, {"arguments", set32}, {"access_mode", device}});
  const std::string reg64 = queue({{"tool", "registry.write"}, {"arguments", set64},
                                   {"registry_roots", Json::array({"HKLM\\SOFTWARE\\Ostrel"})}});
  const std::string unset64 = queue({{"tool", "registry.write"},
                                     {"arguments", {{"action", "delete_value"}, {"hive", "HKLM"}, {"key", "SOFTWARE\\Ostrel"},
                                                    {"view", "64"}, {"value_name", "Level"}}},
                                     {"access_mode", device}});
  start_worker();

  const Json list = result_of(wait_for(listed, 1));
  ASSERT_EQ(list["status"], "completed") << list.dump();
  std::map<std::string, std::string> types;
  for (const Json& e : list["result"]["entries"]) types[e["name"]] = e["type"];
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"big.bin", "file"}, {"link", "symlink"}, {"sub", "directory"}}));
  const Json first = result_of(wait_for(chunk1, 1));
  EXPECT_EQ(first["result"]["bytes_read"], 8192) << first.dump().substr(0, 300);
  EXPECT_EQ(first["result"]["resolved_path"], "D:\\Data\\big.bin");
  const Json second = result_of(wait_for(chunk2, 1));
  EXPECT_EQ(second["result"]["bytes_read"], 808);
  EXPECT_EQ(second["result"]["eof"], true);
  EXPECT_EQ(result_of(wait_for(written, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(made, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(moved, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(deleted, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(scoped, 1))["status"], "completed");
  const Json lost = result_of(wait_for(revoked, 1));
  EXPECT_EQ(lost["status"], "cancelled") << lost.dump();
  EXPECT_EQ(lost["result"]["error"], "authorization_expired_or_revoked");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d / "Data")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link", "made", "scoped", "sub"}));
  EXPECT_TRUE(fs::exists(d / "Data" / "made" / "n.txt"));

  EXPECT_EQ(result_of(wait_for(reg32, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(reg64, 1))["status"], "completed");
  EXPECT_EQ(result_of(wait_for(unset64, 1))["status"], "completed");
  auto key32 = reg::open_key(reg::local_machine(), u"SOFTWARE\\WOW6432Node\\Ostrel", 0, reg::kKeyQueryValue);
  ASSERT_TRUE(key32.ok());
  auto level = reg::read_value(*key32, u"Level");
  ASSERT_TRUE(level.ok());
  EXPECT_EQ(level->data, (std::vector<std::uint8_t>{5, 0, 0, 0}));
  auto key64 = reg::open_key(reg::local_machine(), u"SOFTWARE\\Ostrel", 0, reg::kKeyQueryValue);
  ASSERT_TRUE(key64.ok());
  EXPECT_FALSE(reg::read_value(*key64, u"Level").ok());
}

TEST_F(AgentOperationsTest, AnArtifactOfSeveralChunksArrivesWholeAndHashed) {
  std::vector<std::uint8_t> bundle(2 * kArtifactChunkBytes + 1000);
  for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
  Tools tools = agent_tools();
  tools.collect_bundle = [bundle](const std::atomic<bool>&, const Reauthorize& reauthorize)
      -> Result<BundleArtifact, std::string> {
    if (!reauthorize()) return fail(std::string("authorization_expired_or_revoked"));
    return BundleArtifact{bundle, false};
  };
  const std::string op = queue({{"tool", "diagnostics.bundle"}, {"arguments", Json::object()},
                                {"artifact", {200, 500, 204}}});
  start_worker(tools);

  const Json done = wait_for(op, 1);
  const Json result = result_of(done);
  const std::string digest = sha256_hex(bundle);
  EXPECT_EQ(result["status"], "completed") << result.dump();
  EXPECT_EQ(result["result"], (Json{{"partial", false}, {"sha256", digest}, {"size", bundle.size()}}));
  ASSERT_FALSE(done["artifact"].is_null());
  EXPECT_EQ(done["artifact"]["size"], bundle.size());
  EXPECT_EQ(done["artifact"]["sha256"], digest);
  // Three chunks, the second sent twice.
  std::vector<std::uint64_t> offsets;
  for (const Json& c : done["chunks"]) {
    offsets.push_back(c["offset"].get<std::uint64_t>());
    EXPECT_EQ(c["sha256"], digest);
    EXPECT_EQ(c["size"], bundle.size());
  }
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, kArtifactChunkBytes, kArtifactChunkBytes,
                                                 2 * kArtifactChunkBytes}));
  // The worker's two, the collector's one, then before every chunk and every
  // attempt (2 + 3 + 2) and once at the end.
  EXPECT_EQ(done["authorize_calls"], 2 + 1 + (2 + 3 + 2) + 1);
}

// The inventories through the real tools: Windows PowerShell (the stand-in)
// below SystemRoot, and two products the msiexec.exe stand-in installed from
// wixl-built packages, one for the machine and one for a user.
TEST_F(AgentOperationsTest, InventoryGrantsUploadTheirDocuments) {
  ASSERT_TRUE(testing::provision_machine());  // Windows PowerShell below the system directory
  ASSERT_TRUE(testing::install_msiexec_standin());
  const std::optional<std::string> saved_root = platform::get_env("SystemRoot");
  // As the service manager gives it: a drive path.
  platform::set_env("SystemRoot", platform::drives::drive_path_of(platform::windows_directory()).value_or(""));
  testing::write_file(platform::msi::standin::behaviour_file(),
                      R"({"user_sid":"S-1-5-21-1004336348-1177238915-682003330-1001","user_name":"ada"})");
  TempDir packages;
  for (const char* name : {"machine-tool-1", "user-notes"}) {
    auto package = testing::build_msi_package(name, packages.path());
    ASSERT_TRUE(package) << package.error();
    ASSERT_EQ(testing::run_msiexec({"/i", package->string(), "/qn", "/norestart"}).value_or(1), 0u) << name;
  }
  const std::string software_op = queue({{"tool", "inventory.software"}, {"arguments", Json::object()}});
  const std::string hardware_op = queue({{"tool", "inventory.hardware"}, {"arguments", Json::object()}});
  start_worker();

  auto artifact_document = [&](const std::string& id) {
    const Json done = wait_for(id, 1);
    const Json result = result_of(done);
    EXPECT_EQ(result["status"], "completed") << result.dump();
    EXPECT_FALSE(done["artifact"].is_null()) << done.dump();
    if (done["artifact"].is_null()) return Json();
    const auto bytes = encoding::base64_decode(done["artifact"]["bytes_b64"].get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    return Json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
  };
  const Json software = artifact_document(software_op);
  std::vector<Json> msi;
  std::size_t uninstall = 0;
  for (const Json& item : software["items"]) {
    if (item["category"] == "msi") msi.push_back(item);
    if (item["category"] == "uninstall") ++uninstall;
  }
  EXPECT_EQ(uninstall, 0u) << software.dump();  // both were merged into their MSI items
  ASSERT_EQ(msi.size(), 2u) << software.dump();
  EXPECT_EQ(msi[0]["product_code"], testing::kMachineTool1Code);
  EXPECT_EQ(msi[0]["name"], "Ostrel Test Tool");
  EXPECT_EQ(msi[0]["version"], "1.0.0");
  EXPECT_EQ(msi[0]["publisher"], "Ostrel Test Vendor");
  EXPECT_EQ(msi[0]["install_context"], "machine");
  EXPECT_EQ(msi[1]["product_code"], testing::kUserNotesCode);
  EXPECT_EQ(msi[1]["name"], "Ostrel Test Notes");
  EXPECT_EQ(msi[1]["version"], "3.1.4");
  EXPECT_EQ(msi[1]["publisher"], "Ostrel Notes Vendor");
  EXPECT_EQ(msi[1]["install_context"], "user_unmanaged");
  EXPECT_EQ(software["partial"], true);

  const Json hardware = artifact_document(hardware_op);
  EXPECT_EQ(hardware["schema_version"], 1);
  EXPECT_EQ(hardware["sources"].size(), 10u) << hardware.dump();
  EXPECT_GT(hardware["collected_at_ms"].get<std::uint64_t>(), 0u);
  bool cpu = false;
  for (const Json& item : hardware["items"]) cpu = cpu || item["category"] == "cpu";
  EXPECT_TRUE(cpu) << hardware.dump();

  if (saved_root) {
    platform::set_env("SystemRoot", *saved_root);
  } else {
    platform::unset_env("SystemRoot");
  }
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
