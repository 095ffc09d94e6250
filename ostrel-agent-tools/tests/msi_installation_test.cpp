// Installation during MSI setup, in process, up to the Admin identity fetch
// of resolve_config (which answers with the label it was asked for): every
// check of the setup handoff with its boundaries, a junction swapped into the
// attempt folder between its link check and its restriction, the adjacent
// configuration, and the blank template's label and claim nonce.
#include "msi_installation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "ostrel/platform/security.hpp"
#include "protected_paths.hpp"
#include "second_process.hpp"
#include "support/provision_fixtures.hpp"
#include "trust/credentials.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;
namespace pf = ostrel::platform;
using testing::FixedWallClock;
using testing::TestAdmin;

constexpr std::uint64_t kNowSeconds = 1'700'000'001;
const std::string kAttemptName = "0123456789abcdef0123456789ABCDEF";

class MsiInstallation : public ::testing::Test {
 protected:
  MsiInstallation() {
    context_.install.data_directory = pf::default_data_directory();
    context_.install.claim.clock = &clock_;
    context_.install.clock = &clock_;
    context_.install.warnings = &warnings_;
    context_.resolve.pinned_admin_signing_key = admin_.signing_public_key();
    context_.resolve.clock = &clock_;
    context_.resolve.fetch_admin_identity = [](std::string_view, std::string_view label, std::string_view)
        -> Result<core::admin_identity::AdminIdentity, std::string> {
      return fail("fetched " + std::string(label));
    };
    context_.clock = &clock_;
    msi_ = host_.root() / "media" / "agent.msi";
    ostrel::testing::write_file(msi_, "MSI package bytes");
    attempt_ = host_.root() / "Users" / "alice" / "AppData" / "Local" / "OstrelControl" / "Installer" / kAttemptName;
    fs::create_directories(attempt_);
  }

  nlohmann::json blank_template() const {
    return {{"provisioning_version", 2},
            {"server", {{"address", "https://control.example"}}},
            {"device", {{"id", ""}}},
            {"enrollment", {{"token", testing::kToken}}},
            {"defaults",
             {{"heartbeat_interval_seconds", 30},
              {"capture_backend", "auto"},
              {"media_transport", "webrtc_only"},
              {"frame_relay_enabled", false}}},
            {"expected_admin_fingerprint", admin_.fingerprint()}};
  }
  nlohmann::json handoff() const {
    return {{"setup", blank_template()},
            {"msi_sha256", hash_file_sha256(msi_).value()},
            {"created_at_unix_seconds", kNowSeconds},
            {"allow_secure_desktop_input", true},
            {"tray_enabled", false}};
  }
  void write_handoff(const std::string& text) const { ostrel::testing::write_file(attempt_ / "setup.json", text); }

  std::string run(std::optional<fs::path> setup, std::optional<std::string> label = "alice") {
    InstallMsiCommand command{msi_, std::move(setup), false, std::move(label)};
    auto r = install_msi_config(command, context_);
    return r.ok() ? "ok" : r.error();
  }
  std::string run_handoff(std::optional<std::string> label = "alice") { return run(attempt_, std::move(label)); }
  std::string stored_claim_label() const {
    auto text = pf::read_whole_file(pf::default_data_directory() / "installer-claim.json");
    return text ? "fetched claim-" + nlohmann::json::parse(*text)["claim_nonce"].get<std::string>() : "no claim";
  }

  testing::StandinHost host_;
  TestAdmin admin_;
  FixedWallClock clock_{kNowSeconds * 1000};
  std::ostringstream warnings_;
  MsiInstallContext context_;
  fs::path msi_;
  fs::path attempt_;
};

TEST_F(MsiInstallation, TheHandoffIsRestrictedThenReadAndItsTemplateGetsLabelAndNonce) {
  write_handoff(handoff().dump());
  const std::string outcome = run_handoff();
  EXPECT_EQ(outcome, stored_claim_label());
  EXPECT_NE(outcome, "no claim");
  EXPECT_TRUE(pf::security_matches(attempt_, pf::kSddlSystemAdministratorsFullControlFolder).value());
  EXPECT_TRUE(pf::security_matches(attempt_ / "setup.json", pf::kSddlSystemAdministratorsOnly).value());
  const auto claim = nlohmann::json::parse(ostrel::testing::read_file(pf::default_data_directory() / "installer-claim.json"));
  EXPECT_EQ(claim["agent_id"], "alice");
  // Refused before the resolution, the handoff stays where it is.
  EXPECT_TRUE(fs::exists(attempt_ / "setup.json"));
}

TEST_F(MsiInstallation, EachHandoffCheckAndItsBoundaries) {
  const std::string too_large = "setup handoff must be a regular JSON file under 64 KiB";
  const std::string expired = "setup handoff has expired; restart the installer setup";
  const std::string unexpected = "setup attempt contains unexpected files";
  auto padded = [&](std::size_t size) {
    std::string text = handoff().dump();
    text.resize(size, ' ');
    return text;
  };
  auto created = [&](std::int64_t offset) {
    nlohmann::json h = handoff();
    h["created_at_unix_seconds"] = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNowSeconds) + offset);
    return h.dump();
  };
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json h = handoff();
    change(h);
    return h.dump();
  };
  struct Row {
    std::string name;
    std::string text;
    std::function<void()> arrange;  // may be empty
    std::string result;             // "claimed": reached the resolution
  };
  const std::vector<Row> rows = {
      {"65536 bytes", padded(65536), {}, "claimed"},
      {"65537 bytes", padded(65537), {}, too_large},
      {"60 s ahead", created(60), {}, "claimed"},
      {"61 s ahead", created(61), {}, expired},
      {"1800 s old", created(-1800), {}, "claimed"},
      {"1801 s old", created(-1801), {}, expired},
      {"another file beside it", handoff().dump(), [&] { ostrel::testing::write_file(attempt_ / "x", ""); }, unexpected},
      {"an empty folder beside it", handoff().dump(), [&] { fs::create_directory(attempt_ / "d"); }, unexpected},
      {"the name in other case", handoff().dump(),
       [&] { fs::rename(attempt_ / "setup.json", attempt_ / "Setup.json"); }, unexpected},
      {"no file", handoff().dump(), [&] { fs::remove(attempt_ / "setup.json"); }, "setup handoff file is missing"},
      {"a directory in its place", handoff().dump(),
       [&] {
         fs::remove(attempt_ / "setup.json");
         fs::create_directory(attempt_ / "setup.json");
       },
       too_large},
      {"upper-case digest", with([](auto& h) { h["msi_sha256"] = std::string(64, 'A'); }), {},
       "setup handoff package binding is invalid"},
      {"another package", with([](auto& h) { h["msi_sha256"] = std::string(64, 'a'); }), {},
       "setup handoff belongs to a different MSI package"},
      {"a seventh field", with([](auto& h) { h["extra"] = 1; }), {}, "setup handoff is invalid or has unsupported fields"},
      {"no tray or exclusions", with([](auto& h) { h.erase("tray_enabled"); }), {}, "claimed"},
      {"the package unreadable", handoff().dump(), [&] { fs::remove(msi_); }, "could not read the MSI package"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(attempt_);
    fs::remove_all(pf::default_data_directory());
    fs::create_directories(attempt_);
    ostrel::testing::write_file(msi_, "MSI package bytes");
    write_handoff(row.text);
    if (row.arrange) row.arrange();
    const std::string outcome = run_handoff();
    EXPECT_EQ(outcome, row.result == "claimed" ? stored_claim_label() : row.result);
  }
}

TEST_F(MsiInstallation, TheAttemptFolderMustBeThisAttemptsAndNoLink) {
  write_handoff(handoff().dump());
  const std::string place = "setup handoff directory is not this MSI attempt's Local AppData path";
  const fs::path installer = attempt_.parent_path();
  EXPECT_EQ(run(installer / "0123456789abcdef0123456789abcdeX"),
            "interactive setup handoff directory is unavailable; restart the installer setup");
  fs::create_directories(host_.root() / "Elsewhere" / kAttemptName);
  EXPECT_EQ(run(host_.root() / "Elsewhere" / kAttemptName), place);
  fs::create_directories(installer / "0123456789abcdef0123456789abcde");
  EXPECT_EQ(run(installer / "0123456789abcdef0123456789abcde"), place);
  EXPECT_EQ(run(installer / ".." / "Installer" / kAttemptName), place);
  // A trailing separator and letter case of the place are fine.
  fs::rename(host_.root() / "Users" / "alice" / "AppData", host_.root() / "Users" / "alice" / "APPDATA");
  attempt_ = host_.root() / "Users" / "alice" / "APPDATA" / "Local" / "OstrelControl" / "Installer" / kAttemptName;
  EXPECT_NE(run(fs::path(attempt_.string() + "/")), place);

  // The folder is a link: refused before anything changes.
  const fs::path real = host_.root() / "real";
  fs::rename(attempt_, real);
  fs::create_directory_symlink(real, attempt_);
  const std::size_t calls = host_.icacls_calls().size();
  EXPECT_EQ(run_handoff(), "setup handoff contains a reparse point");
  EXPECT_EQ(host_.icacls_calls().size(), calls);
}

TEST_F(MsiInstallation, AJunctionSwappedInAfterTheLinkCheckIsNotFollowed) {
  write_handoff(handoff().dump());
  // A folder of somebody else's that the swap points at.
  const fs::path victim = host_.root() / "victim";
  fs::create_directories(victim);
  ASSERT_TRUE(pf::apply_sddl(victim, "D:(A;OICI;FA;;;BU)").ok());
  context_.checkpoint = [&](HandoffCheckpoint point) {
    if (point != HandoffCheckpoint::kLinksChecked) return;
    fs::rename(attempt_, host_.root() / "moved");
    fs::create_directory_symlink(victim, attempt_);
  };
  EXPECT_EQ(run_handoff(), "setup handoff contains a reparse point");
  EXPECT_EQ(pf::read_sddl(victim).value(), "D:(A;OICI;FA;;;BU)");
  EXPECT_FALSE(fs::exists(pf::default_data_directory()));
}

// The same swap tried by another process right before each icacls.exe run
// on the attempt folder and its handoff: the pinned chain refuses it.
TEST_F(MsiInstallation, AnotherProcessCannotSwapTheAttemptFolderBeforeAnIcaclsRun) {
  write_handoff(handoff().dump());
  const fs::path victim = host_.root() / "victim";
  fs::create_directories(victim);
  ASSERT_TRUE(pf::apply_sddl(victim, "D:(A;OICI;FA;;;BU)").ok());
  std::vector<std::uint32_t> swaps;
  testing::at_each_protection_step([&](const fs::path& path, testing::ProtectionStep step) {
    if (step == testing::ProtectionStep::kLinksChecked) return;
    if (path != attempt_ && path != attempt_ / "setup.json") return;
    swaps.push_back(
        ostrel::testing::run_second_process({"swap-for-link", attempt_.string(), victim.string()}).value_or(0xFFFF));
  });
  const std::string outcome = run_handoff();
  testing::at_each_protection_step(nullptr);
  EXPECT_EQ(outcome, stored_claim_label());
  EXPECT_EQ(swaps, std::vector<std::uint32_t>(6, 32));
  EXPECT_EQ(pf::read_sddl(victim).value(), "D:(A;OICI;FA;;;BU)");
  EXPECT_TRUE(pf::security_matches(attempt_, pf::kSddlSystemAdministratorsFullControlFolder).value());
}

TEST_F(MsiInstallation, TheBlankTemplatesLabel) {
  auto adjacent = [&](const nlohmann::json& config) {
    ostrel::testing::write_file(msi_.parent_path() / "ostrel-agent.json", config.dump());
  };
  adjacent(blank_template());
  EXPECT_EQ(run(std::nullopt, std::nullopt),
            "could not capture the MSI initiating account; set device.agent_id in the installer config");
  EXPECT_EQ(run(std::nullopt, " \t"), "captured MSI initiating account did not form a valid agent label");
  // The template's own label wins; an empty one does not count.
  nlohmann::json labelled = blank_template();
  labelled["device"]["agent_id"] = "Lobby";
  adjacent(labelled);
  std::string outcome = run(std::nullopt, "alice");
  EXPECT_EQ(outcome, stored_claim_label());
  EXPECT_EQ(nlohmann::json::parse(ostrel::testing::read_file(pf::default_data_directory() / "installer-claim.json"))["agent_id"],
            "Lobby");
  fs::remove_all(pf::default_data_directory());
  labelled["device"]["agent_id"] = "";
  adjacent(labelled);
  outcome = run(std::nullopt, "  alice ");
  EXPECT_EQ(outcome, stored_claim_label());
  EXPECT_EQ(nlohmann::json::parse(ostrel::testing::read_file(pf::default_data_directory() / "installer-claim.json"))["agent_id"],
            "alice");
}

TEST_F(MsiInstallation, TheAdjacentConfiguration) {
  EXPECT_EQ(run(std::nullopt),
            "No adjacent ostrel-agent.json was found and no interactive setup handoff is available. Start the MSI "
            "with full UI and complete setup before installation.");
  msi_ = "agent.msi";
  EXPECT_EQ(run(std::nullopt), "MSI source directory is invalid");
  msi_ = host_.root() / "media" / "agent.msi";
  ostrel::testing::write_file(msi_.parent_path() / "ostrel-agent.json", "{");
  EXPECT_EQ(run(std::nullopt), "MSI provisioning JSON is invalid");
  // Not a blank template: handed on without touching the data directory.
  nlohmann::json v1 = blank_template();
  v1["provisioning_version"] = 1;
  v1["device"] = {{"id", "device-1"}};
  ostrel::testing::write_file(msi_.parent_path() / "ostrel-agent.json", v1.dump());
  EXPECT_EQ(run(std::nullopt), "fetched device-1");
  EXPECT_FALSE(fs::exists(pf::default_data_directory()));
}

TEST_F(MsiInstallation, OnAnEnrolledMachineABlankTemplateTakesTheStoredNonce) {
  const fs::path data = pf::default_data_directory();
  fs::create_directories(data);
  ostrel::testing::write_file(data / "device-credential.json",
                              core::write_persisted_credential({2, "at-" + std::string(40, 'k')}).value());
  nlohmann::json labelled = blank_template();
  labelled["device"]["agent_id"] = "Lobby";
  ostrel::testing::write_file(msi_.parent_path() / "ostrel-agent.json", labelled.dump());
  // The first installation's claim.
  const std::string first = run(std::nullopt);
  EXPECT_EQ(first, stored_claim_label());
  // A repair with the same template: the same nonce.
  EXPECT_EQ(run(std::nullopt), first);
  // A template of its own nonce is handed on unchanged.
  labelled["claim_nonce"] = std::string(32, 'c');
  ostrel::testing::write_file(msi_.parent_path() / "ostrel-agent.json", labelled.dump());
  EXPECT_EQ(run(std::nullopt), "fetched claim-" + std::string(32, 'c'));
  EXPECT_EQ(stored_claim_label(), first);
}

}  // namespace
}  // namespace ostrel::provision
