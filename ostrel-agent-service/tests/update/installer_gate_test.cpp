#include "update/installer_gate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_reader.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "support/installer_fixtures.hpp"
#include "temp_dir.hpp"
#include "update/installer_identity.hpp"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;
namespace au = core::agent_update;
using ostrel::testing::read_file;
using ostrel::testing::TempDir;
using ostrel::testing::write_file;

const std::string& kSha = testing::kTestArtifactSha256;
const std::string& kThumb = testing::kTestSignerThumbprint;

class FixedClock final : public core::WallClock {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{1'765'000'000'123}};
  }
};

// One process of a fake table: its handle answers with fixed times and path.
struct FakeChild {
  platform::FakeProcessTable table;
  std::unique_ptr<platform::ProcessHandle> handle;
  FakeChild(std::uint64_t created, std::u16string image) {
    platform::FakeProcess p;
    p.times = platform::ProcessTimes{created, 0, 0, 0};
    p.image_path = std::move(image);
    table.add(4242, 1, u"ostrel-agent-provision-update.exe", p);
    handle = std::move(table.open_limited(4242)).value();
  }
};

class InstallerGateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(installer_updates_directory(data())); }
  fs::path data() const { return dir_.path(); }
  fs::path gate() const { return installer_gate_path(data()); }
  fs::path result() const { return installer_result_path(data()); }
  static au::UpdateManifest manifest() { return testing::test_update_manifest(); }
  json::Value gate_value() const { return *json::parse(read_file(gate())); }
  void write_matching_result(std::string_view status) {
    write_file(result(), R"({"job_id":"job-1","version":"0.3.0","release_id":"rel-1","platform":"windows-x86_64",)"
                         R"("channel":"stable","force_downgrade":false,"status":")" + std::string(status) +
                             R"(","artifact_sha256":")" + kSha + R"(","signer_thumbprint":")" + kThumb + R"("})");
  }
  // A gate made, bound to a fake child and moved to child_exited.
  void make_child_exited_gate() {
    ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
    FakeChild child(77, u"C:\\updates\\tool.exe");
    ASSERT_TRUE(record_installer_child_identity(data(), manifest(), 4242, *child.handle));
    auto marked = mark_installer_launch_gate_child_exited(data(), "job-1", "0.3.0", 4242, *child.handle);
    ASSERT_TRUE(marked && *marked) << (marked ? "" : marked.error());
  }
  TempDir dir_;
};

TEST_F(InstallerGateTest, CreationWritesSortedKeysAndIsExclusive) {
  auto made = create_installer_launch_gate(data(), installer_identity(manifest()));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, gate());
  EXPECT_EQ(read_file(gate()), R"({"artifact_sha256":")" + kSha +
                                   R"(","channel":"stable","force_downgrade":false,"job_id":"job-1",)"
                                   R"("launch_gate_version":1,"platform":"windows-x86_64","release_id":"rel-1",)"
                                   R"("signer_thumbprint":")" + kThumb + R"(","status":"launching","version":"0.3.0"})");
  auto again = create_installer_launch_gate(data(), installer_identity(manifest()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "could not atomically publish installer gate without replacement");
  EXPECT_TRUE(installer_launch_gate_is_present(data()));

  InstallerIdentity bad = installer_identity(manifest());
  bad.platform = "a/b";
  EXPECT_EQ(create_installer_launch_gate(data(), bad).error(), kGateIdentityMalformed);
}

TEST_F(InstallerGateTest, AnyResultEntryBlocksCreation) {
  fs::create_directory(result());  // even a directory
  EXPECT_EQ(create_installer_launch_gate(data(), installer_identity(manifest())).error(), kResultBlocksLaunch);
  EXPECT_FALSE(installer_launch_gate_is_present(data()));
}

TEST_F(InstallerGateTest, BoundedReadRefusesLinksFoldersAndLargeFiles) {
  write_file(dir_.path() / "big", std::string(kInstallerStateFileMaxBytes, ' '));
  EXPECT_TRUE(read_installer_state_file(dir_.path() / "big"));
  write_file(dir_.path() / "bigger", std::string(kInstallerStateFileMaxBytes + 1, ' '));
  EXPECT_EQ(read_installer_state_file(dir_.path() / "bigger").error().kind, StateFileError::Kind::kNotBounded);
  fs::create_symlink(dir_.path() / "big", dir_.path() / "link");
  EXPECT_EQ(read_installer_state_file(dir_.path() / "link").error().kind, StateFileError::Kind::kNotBounded);
  EXPECT_EQ(read_installer_state_file(dir_.path()).error().kind, StateFileError::Kind::kNotBounded);
  EXPECT_EQ(read_installer_state_file(dir_.path() / "none").error().kind, StateFileError::Kind::kNotFound);

  // A gate replaced by a link is refused by every operation and stays.
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  fs::rename(gate(), dir_.path() / "real-gate");
  fs::create_symlink(dir_.path() / "real-gate", gate());
  FakeChild child(77, u"C:\\tool.exe");
  EXPECT_EQ(record_installer_child_identity(data(), manifest(), 4242, *child.handle).error(), kGateNotBounded);
  EXPECT_EQ(reconcile_installer_launch_gate(data()).error(), kGateNotBounded);
  EXPECT_TRUE(fs::is_symlink(gate()));

  // So is a result replaced by a link, and it still blocks every launch.
  fs::remove(gate());
  fs::rename(dir_.path() / "real-gate", gate());
  write_file(dir_.path() / "real-result", "{}");
  fs::create_symlink(dir_.path() / "real-result", result());
  EXPECT_EQ(reconcile_installer_launch_gate(data()).error(), "installer result is not a bounded regular file");
  fs::remove(gate());
  EXPECT_EQ(create_installer_launch_gate(data(), installer_identity(manifest())).error(), kResultBlocksLaunch);
  EXPECT_TRUE(fs::is_symlink(result()));
}

TEST_F(InstallerGateTest, ChildBindingAndExitPinTheInstance) {
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  FakeChild child(130'000'000'000'000'000ULL, u"C:\\ProgramData\\updates\\tool.exe");
  ASSERT_TRUE(record_installer_child_identity(data(), manifest(), 4242, *child.handle));
  json::Value g = gate_value();
  EXPECT_EQ(unsigned_member(g, "child_pid"), 4242u);
  EXPECT_EQ(unsigned_member(g, "child_creation_filetime"), 130'000'000'000'000'000ULL);
  EXPECT_EQ(*string_member(g, "child_image_path"), "C:\\ProgramData\\updates\\tool.exe");
  EXPECT_EQ(record_installer_child_identity(data(), manifest(), 4242, *child.handle).error(),
            "installer launch gate identity changed before child binding");

  FakeChild reused(130'000'000'000'000'001ULL, u"C:\\ProgramData\\updates\\tool.exe");
  EXPECT_EQ(mark_installer_launch_gate_child_exited(data(), "job-1", "0.3.0", 4242, *reused.handle).error(),
            "installer launch gate does not pin the exited process instance");
  EXPECT_EQ(mark_installer_launch_gate_child_exited(data(), "job-2", "0.3.0", 4242, *child.handle).error(),
            "installer launch gate binding differs from the exited child; retaining it");
  FakeChild other_case(130'000'000'000'000'000ULL, u"c:\\programdata\\UPDATES\\tool.exe");
  auto marked = mark_installer_launch_gate_child_exited(data(), "job-1", "0.3.0", 4242, *other_case.handle);
  ASSERT_TRUE(marked && *marked) << "image paths compare ignoring case";
  EXPECT_EQ(*string_member(gate_value(), "status"), "child_exited");
  fs::remove(gate());
  auto none = mark_installer_launch_gate_child_exited(data(), "job-1", "0.3.0", 4242, *child.handle);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(InstallerGateTest, SpawnFailureRemovesOnlyTheOwnGate) {
  auto made = create_installer_launch_gate(data(), installer_identity(manifest()));
  ASSERT_TRUE(made);
  InstallerIdentity upper = installer_identity(manifest());
  upper.artifact_sha256 = std::string(64, 'A');
  EXPECT_EQ(remove_owned_installer_launch_gate(*made, upper).error(),
            "installer launch gate changed before spawn-failure cleanup");
  EXPECT_TRUE(fs::exists(gate()));
  EXPECT_TRUE(remove_owned_installer_launch_gate(*made, installer_identity(manifest())));
  EXPECT_FALSE(fs::exists(gate()));
}

TEST_F(InstallerGateTest, ChangeGuardRefusesAChangedGate) {
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  const std::string bytes = read_file(gate());
  EXPECT_TRUE(installer_gate_unchanged(gate(), bytes, "changed"));
  write_file(gate(), bytes + " ");
  EXPECT_EQ(installer_gate_unchanged(gate(), bytes, "changed").error(), "changed");
}

TEST_F(InstallerGateTest, ResultReportingFollowsTheGate) {
  write_matching_result("failed");
  const json::Value r = *json::parse(read_file(result()));
  EXPECT_EQ(installer_result_gate_is_child_exited(data(), r).error(),
            "installer result has no durable launch/child-exit gate");
  fs::remove(result());
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  auto launching = installer_result_gate_is_child_exited(data(), r);
  ASSERT_TRUE(launching);
  EXPECT_FALSE(*launching);
  fs::remove(gate());
  make_child_exited_gate();
  auto exited = installer_result_gate_is_child_exited(data(), r);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(*exited);

  json::Value other = r;
  *other.find("job_id") = json::Value("job-9");
  EXPECT_EQ(installer_result_gate_is_child_exited(data(), other).error(),
            "installer result does not match the exact launch gate");
  EXPECT_EQ(remove_acknowledged_installer_launch_gate(data(), r).error(),
            "acknowledged result no longer matches its child-exited launch gate");
  ASSERT_TRUE(mark_installer_launch_gate_acknowledged(data(), r));
  EXPECT_EQ(*string_member(gate_value(), "status"), "acknowledged");
  ASSERT_TRUE(remove_acknowledged_installer_launch_gate(data(), r));
  EXPECT_FALSE(fs::exists(gate()));
}

TEST_F(InstallerGateTest, RecoveryReasonIsSanitisedAndWrittenOnce) {
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  FixedClock clock;
  std::string reason;
  for (int i = 0; i < 100; ++i) reason += "line\n\x01" + std::string("é") + "\xc2\x85 ";
  ASSERT_TRUE(persist_installer_recovery_block_reason(data(), reason, clock));
  const json::Value g = gate_value();
  const std::string stored = *string_member(g, "recovery_blocked_reason");
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(stored.find("\xc2\x85"), std::string::npos);
  std::size_t characters = 0;
  for (unsigned char c : stored) characters += (c & 0xC0) != 0x80;
  EXPECT_EQ(characters, kRecoveryReasonMaxCharacters);
  EXPECT_EQ(unsigned_member(g, "recovery_blocked_at_ms"), 1'765'000'000'123u);
  const std::string bytes = read_file(gate());
  ASSERT_TRUE(persist_installer_recovery_block_reason(data(), reason));
  EXPECT_EQ(read_file(gate()), bytes) << "the same reason keeps the first time stamp";
}

TEST_F(InstallerGateTest, RecoveryMsiNames) {
  const std::string good = "recovery-" + std::string(64, 'a') + "-" + std::string(32, 'F') + ".msi";
  EXPECT_TRUE(safe_recovery_msi_name(good));
  EXPECT_FALSE(safe_recovery_msi_name(good.substr(1)));
  EXPECT_FALSE(safe_recovery_msi_name("x" + good));
  EXPECT_FALSE(safe_recovery_msi_name("recovery-" + std::string(62, 'a') + "/." + "-" + std::string(32, 'f') + ".msi"));
  EXPECT_FALSE(safe_recovery_msi_name("recoverx-" + std::string(64, 'a') + "-" + std::string(32, 'f') + ".msi"));

  write_file(installer_updates_directory(data()) / good, "msi");
  EXPECT_TRUE(verified_recovery_msi_path(data(), good, "2bb6c2b8a36a6ffc7e0a3c6a0bdef2b5dbe4d3f4d2f07ffd7e23fc1e2b47a4a3")
                  .error() == "verified recovery MSI no longer matches its pinned digest");
}

TEST_F(InstallerGateTest, ReconcileAcceptsAMatchingHandoffAndCleansUpAcknowledged) {
  auto none = reconcile_installer_launch_gate(data());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(create_installer_launch_gate(data(), installer_identity(manifest())));
  auto waiting = reconcile_installer_launch_gate(data());
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  write_matching_result("installing");
  auto accepted = reconcile_installer_launch_gate(data());
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(fs::exists(gate())) << "a launching gate stays";

  fs::remove(gate());
  fs::remove(result());
  make_child_exited_gate();
  write_matching_result("succeeded");
  EXPECT_EQ(reconcile_installer_launch_gate(data()).error(),
            "installer launch gate identity is unsupported; refusing another launch");
  ASSERT_TRUE(mark_installer_launch_gate_acknowledged(data(), *json::parse(read_file(result()))));
  write_file(installer_updates_directory(data()) / "transaction.json", "{}");  // not parsed: corrupt
  EXPECT_FALSE(reconcile_installer_launch_gate(data()));
  fs::remove(installer_updates_directory(data()) / "transaction.json");
  auto cleaned = reconcile_installer_launch_gate(data());
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_TRUE(*cleaned);
  EXPECT_FALSE(fs::exists(gate()));
  EXPECT_FALSE(fs::exists(result()));
}

}  // namespace
}  // namespace ostrel::service
