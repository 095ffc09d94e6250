// The update command in process: its argument and launch-identity checks in
// their order, the journal reservation, and the final records it stores for
// each outcome of the update run (which a fake stands in for here).
#include "update_command.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "installer_result.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/file_lock.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::read_file;
using ostrel::testing::write_file;
using Words = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

const std::string kSha = std::string(64, 'a');
const std::string kSigner = std::string(40, 'B');
const std::string kNonce = "0123456789abcdef0123456789abcdef";

Words valid_words() {
  return {"--msi", "C:\\updates\\agent.msi", "--job-id", "job-1", "--version", "1.1.0", "--sha256", kSha,
          "--signer-thumbprint", kSigner, "--previous-version", "1.0.0"};
}

Env valid_env() {
  return {{"OSTREL_UPDATE_RELEASE_ID", "rel-7"},
          {"OSTREL_UPDATE_PLATFORM", "windows-x64"},
          {"OSTREL_UPDATE_CHANNEL", "stable"},
          {"OSTREL_UPDATE_FORCE_DOWNGRADE", "0"}};
}

EnvironmentLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

Words with(Words words, const std::string& name, const std::string& value) {
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == name) {
      words[i + 1] = value;
      return words;
    }
  }
  words.push_back(name);
  words.push_back(value);
  return words;
}

Words without(Words words, const std::string& name) {
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] == name) {
      words.erase(words.begin() + static_cast<std::ptrdiff_t>(i), words.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  return words;
}

TEST(UpdateArguments, EachFaultGivesItsTextInTheCommandsOrder) {
  const std::string bad = "\xff";
  Env downgrade_env = valid_env();
  downgrade_env["OSTREL_UPDATE_FORCE_DOWNGRADE"] = "1";
  Env no_channel = valid_env();
  no_channel.erase("OSTREL_UPDATE_CHANNEL");
  Env bad_release = valid_env();
  bad_release["OSTREL_UPDATE_RELEASE_ID"] = bad;
  Env long_platform = valid_env();
  long_platform["OSTREL_UPDATE_PLATFORM"] = std::string(65, 'p');
  struct Row {
    std::string name;
    Words words;
    Env env;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"valid", valid_words(), valid_env(), ""},
      {"name not UTF-8", with(valid_words(), "--" + bad, "x"), valid_env(), "update argument is not valid UTF-8"},
      {"name without dashes", with(valid_words(), "-x", "1"), valid_env(), "update arguments are invalid"},
      {"repeated name", [] { auto w = valid_words(); w.push_back("--msi"); w.push_back("b"); return w; }(),
       valid_env(), "update arguments are invalid"},
      {"odd count", [] { auto w = valid_words(); w.push_back("--force-downgrade"); return w; }(), valid_env(),
       "update arguments are incomplete"},
      // "--msi" takes "--job-id" as its path; the pairs shift.
      {"shifted pairs", Words{"--msi", "--job-id", "job-1", "--version"}, valid_env(),
       "update arguments are invalid"},
      {"missing before unknown", with(without(valid_words(), "--sha256"), "--extra", "1"), valid_env(),
       "missing required --sha256"},
      {"unknown option", with(valid_words(), "--extra", "1"), valid_env(), "update arguments are invalid"},
      {"job id not UTF-8", with(valid_words(), "--job-id", bad), valid_env(), "update job id is invalid"},
      {"previous version not UTF-8", with(valid_words(), "--previous-version", bad), valid_env(),
       "previous version is invalid"},
      {"MSI path of any bytes", with(valid_words(), "--msi", bad), valid_env(), ""},
      {"bad force flag", with(valid_words(), "--force-downgrade", "yes"), valid_env(),
       "force-downgrade flag is invalid"},
      {"channel missing", valid_words(), no_channel,
       "update channel identity is missing from the trusted service launch"},
      {"release not UTF-8", valid_words(), bad_release,
       "update release identity is missing from the trusted service launch"},
      {"platform too long", valid_words(), long_platform, "update identity fields are invalid"},
      {"digest of 63", with(valid_words(), "--sha256", std::string(63, 'a')), valid_env(),
       "update identity fields are invalid"},
      {"digest of 65", with(valid_words(), "--sha256", std::string(65, 'a')), valid_env(),
       "update identity fields are invalid"},
      {"upper-case digest", with(valid_words(), "--sha256", std::string(64, 'F')), valid_env(), ""},
      {"thumbprint of 39", with(valid_words(), "--signer-thumbprint", std::string(39, 'b')), valid_env(),
       "update identity fields are invalid"},
      {"job id with a slash", with(valid_words(), "--job-id", "a/b"), valid_env(),
       "update identity fields are invalid"},
      {"flag absent, environment 1", valid_words(), downgrade_env, "update identity fields are invalid"},
      {"equal versions", with(valid_words(), "--version", "1.0.0"), valid_env(),
       "MSI update version does not match its authorized direction"},
      {"equal versions, downgrade", with(with(valid_words(), "--version", "1.0.0"), "--force-downgrade", "1"),
       downgrade_env, "MSI update version does not match its authorized direction"},
      {"two-part version", with(valid_words(), "--version", "1.2"), valid_env(),
       "MSI update version does not match its authorized direction"},
      {"four-part version", with(valid_words(), "--version", "1.1.0.1"), valid_env(),
       "MSI update version does not match its authorized direction"},
      {"older without authorisation", with(valid_words(), "--version", "0.9.0"), valid_env(),
       "MSI update version does not match its authorized direction"},
      {"authorised downgrade", with(with(valid_words(), "--version", "0.9.0"), "--force-downgrade", "1"),
       downgrade_env, ""},
      {"newer under downgrade", with(valid_words(), "--force-downgrade", "1"), downgrade_env,
       "MSI update version does not match its authorized direction"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_update_arguments(row.words, lookup(row.env));
    if (row.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), row.error);
    }
  }
}

// The service names the package as Windows writes it; what names no drive
// path names no package, and the run's checks find nothing there.
TEST(UpdateArguments, TheMsiPathIsReadByItsDrive) {
  ostrel::testing::ScopedHostRoot host;
  const fs::path drive_c = platform::drives::system_drive_folder();
  const struct {
    const char* what;
    std::string text;
    fs::path host_path;
  } cases[] = {
      {"a drive path", "C:\\ProgramData\\OstrelControl\\Agent\\updates\\job-1.msi",
       drive_c / "ProgramData" / "OstrelControl" / "Agent" / "updates" / "job-1.msi"},
      {"forward slashes", "C:/updates/agent.msi", drive_c / "updates" / "agent.msi"},
      {"a letter without a drive", "Q:\\agent.msi", fs::path()},
      {"a host path", (drive_c / "updates" / "agent.msi").string(), fs::path()},
      {"a relative path", "agent.msi", fs::path()},
      {"not UTF-8", "\xff", fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto read = read_update_arguments(with(valid_words(), "--msi", c.text), lookup(valid_env()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->request.msi, c.host_path);
  }
}

// A run of the command against a data directory of its own, with the update
// run replaced by `outcome`.
class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() { fs::create_directories(data_); }

  Status<std::string> run(const Result<MsiUpdateOutcome, std::string>& outcome, const Env& env = valid_env()) {
    UpdateContext c;
    c.data_directory = data_;
    c.environment = lookup(env);
    c.perform = [&](const MsiUpdateRequest& request, UpdatePhaseLog* journal,
                    bool& intent_published) -> Result<MsiUpdateOutcome, std::string> {
      ++performed_;
      if (meanwhile_) meanwhile_(intent_published);
      EXPECT_EQ(request.data_directory, data_);
      EXPECT_EQ(request.release_id, "rel-7");
      had_journal_ = journal != nullptr;
      if (journal) journal->record("validate_target");
      if (journal_seen_) journal_seen_(journal);
      if (outcome) return outcome.value();
      return fail(outcome.error());
    };
    return run_update(valid_words(), c);
  }
  Env with_nonce(const std::string& nonce = kNonce) const {
    Env env = valid_env();
    env["OSTREL_UPDATE_DIAGNOSTIC_NONCE"] = nonce;
    return env;
  }
  fs::path updates() const { return data_ / "updates"; }
  fs::path journal() const { return updates() / ("update-job-1-" + kNonce + ".phase.jsonl"); }
  std::string result() const { return read_file(updates() / "installer-result.json"); }

  ostrel::testing::TempDir dir_;
  fs::path data_ = dir_.path() / "Agent";
  int performed_ = 0;
  bool had_journal_ = false;
  std::function<void(UpdatePhaseLog*)> journal_seen_;
  // What happens to the result while the update runs.
  std::function<void(bool& intent_published)> meanwhile_;
};

const std::string kCommon =
    "\"artifact_sha256\":\"" + kSha + "\",\"channel\":\"stable\",\"error\":\"\",\"force_downgrade\":false,";

TEST_F(UpdateRun, ASuccessStoresTheSucceededRecordAndRemovesTheJournal) {
  MsiUpdateOutcome ok;
  ok.msi_contract = 2;
  std::string seen;
  journal_seen_ = [&](UpdatePhaseLog*) { seen = read_file(journal()); };
  ASSERT_TRUE(run(ok, with_nonce()));
  EXPECT_TRUE(had_journal_);
  EXPECT_NE(seen.find("\"phase\":\"helper_started\""), std::string::npos);
  EXPECT_LT(seen.find("helper_started"), seen.find("validate_target"));
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(result(), "{" + kCommon +
                          "\"job_id\":\"job-1\",\"msi_contract\":2,\"platform\":\"windows-x64\",\"reboot_required\":false,"
                          "\"release_id\":\"rel-7\",\"signer_thumbprint\":\"" +
                          kSigner + "\",\"status\":\"succeeded\",\"version\":\"1.1.0\"}");
}

TEST_F(UpdateRun, ARebootStoresEveryPin) {
  MsiUpdateOutcome reboot;
  reboot.reboot_required = true;
  reboot.msi_contract = 2;
  reboot.pre_install_boot_id = "boot";
  reboot.recovery_msi_name = "name";
  reboot.recovery_msi_sha256 = "digest";
  reboot.recovery_msi_signer = "signer";
  reboot.identity_record_sha256 = "identity";
  ASSERT_TRUE(run(reboot));
  EXPECT_EQ(result(), "{" + kCommon +
                          "\"identity_record_sha256\":\"identity\",\"job_id\":\"job-1\",\"msi_contract\":2,"
                          "\"msiexec_spawn_attempted\":true,\"pending_report_queued\":false,\"platform\":\"windows-x64\","
                          "\"post_install_health_error\":null,\"post_reboot_verified\":false,\"pre_install_boot_id\":"
                          "\"boot\",\"previous_version\":\"1.0.0\",\"reboot_required\":true,\"recovery_msi_name\":"
                          "\"name\",\"recovery_msi_sha256\":\"digest\",\"recovery_msi_signer\":\"signer\",\"release_id\":"
                          "\"rel-7\",\"signer_thumbprint\":\"" +
                          kSigner + "\",\"status\":\"reboot_pending\",\"version\":\"1.1.0\"}");
}

TEST_F(UpdateRun, AFailureStoresTheFailedRecordAndEndsWithTheFixedText) {
  auto ran = run(fail(std::string("Windows Installer returned exit code 1603")), with_nonce());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), kUpdateFailedText);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(result(), "{\"artifact_sha256\":\"" + kSha +
                          "\",\"channel\":\"stable\",\"error\":\"Windows Installer returned exit code 1603\","
                          "\"force_downgrade\":false,\"job_id\":\"job-1\",\"platform\":\"windows-x64\","
                          "\"reboot_required\":false,\"release_id\":\"rel-7\",\"signer_thumbprint\":\"" +
                          kSigner + "\",\"status\":\"failed\",\"version\":\"1.1.0\"}");
}

TEST_F(UpdateRun, AnUncollectedResultStopsTheRunBeforeTheUpdate) {
  fs::create_directories(updates());
  write_file(updates() / "installer-result.json", "{\"status\":\"reboot_pending\"}");
  auto ran = run(MsiUpdateOutcome{}, with_nonce());
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), kPriorResultPresentText);
  EXPECT_EQ(performed_, 0);
  EXPECT_EQ(result(), "{\"status\":\"reboot_pending\"}");
  const std::string journal_text = read_file(journal());
  EXPECT_EQ(journal_text, "{\"job_id\":\"job-1\",\"nonce\":\"" + kNonce +
                              "\",\"phase\":\"helper_started\",\"version\":\"1.1.0\"}\n");
}

TEST_F(UpdateRun, OnlyARunThatPublishedItsIntentReplacesTheResult) {
  // A concurrent run's intent (or launch receipt) that appeared after this
  // run's check is never replaced by this run's failure.
  const std::string other = "{\"job_id\":\"job-1\",\"msiexec_spawn_attempted\":true,\"status\":\"installing\"}";
  for (const bool published : {false, true}) {
    SCOPED_TRACE(published ? "this run's intent" : "another run's intent");
    fs::remove_all(updates());
    meanwhile_ = [&](bool& intent_published) {
      write_file(updates() / "installer-result.json", other);
      intent_published = published;
    };
    auto ran = run(fail(std::string("running Agent health marker does not match the installed MSI version")),
                   with_nonce());
    ASSERT_FALSE(ran);
    if (published) {
      EXPECT_EQ(ran.error(), kUpdateFailedText);
      EXPECT_NE(result().find("\"status\":\"failed\""), std::string::npos);
      EXPECT_FALSE(fs::exists(journal()));
    } else {
      EXPECT_EQ(ran.error(), kPriorResultPresentText);
      EXPECT_EQ(result(), other);
      EXPECT_TRUE(fs::exists(journal())) << "left with the phases written so far";
    }
    for (const auto& e : fs::directory_iterator(updates())) {
      EXPECT_NE(e.path().extension(), ".tmp") << "no temporary is left";
    }
  }
}

TEST_F(UpdateRun, WithoutAReservationTheUpdateRunsWithoutAJournal) {
  struct Row {
    std::string name;
    std::function<Env()> env;
    std::function<void()> before;
  };
  std::optional<platform::FileLock> held;
  const std::vector<Row> rows = {
      {"no nonce", [] { return valid_env(); }, [] {}},
      {"malformed nonce", [&] { return with_nonce(std::string(31, 'a')); }, [] {}},
      {"lock held", [&] { return with_nonce(); },
       [&] { held = std::move(platform::FileLock::try_acquire(updates() / kPhaseReservationLockName).value()); }},
      {"32 journals", [&] { return with_nonce(); },
       [&] {
         for (int i = 0; i < 32; ++i) write_file(updates() / ("update-old-" + std::to_string(i) + ".phase.jsonl"), "");
       }},
      {"lock file with a second link", [&] { return with_nonce(); },
       [&] {
         write_file(dir_.path() / "lock", "");
         fs::create_hard_link(dir_.path() / "lock", updates() / kPhaseReservationLockName);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(updates());
    fs::remove(dir_.path() / "lock");
    fs::create_directories(updates());
    held.reset();
    row.before();
    had_journal_ = true;
    ASSERT_TRUE(run(MsiUpdateOutcome{}, row.env()));
    EXPECT_FALSE(had_journal_);
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_NE(result().find("\"status\":\"succeeded\""), std::string::npos);
  }
  // 31 earlier journals still leave room for this one.
  fs::remove_all(updates());
  fs::create_directories(updates());
  held.reset();
  for (int i = 0; i < 31; ++i) write_file(updates() / ("update-old-" + std::to_string(i) + ".phase.jsonl"), "");
  ASSERT_TRUE(run(MsiUpdateOutcome{}, with_nonce()));
  EXPECT_TRUE(had_journal_);
  EXPECT_TRUE(fs::exists(updates() / kPhaseReservationLockName));
}

}  // namespace
}  // namespace ostrel::provision
