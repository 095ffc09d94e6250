// The recovery copy of the installed package: verified byte for byte, by
// signer and by identity, protected, never under a reused name, and kept
// after every failure.
#include "recovery_msi.hpp"

#include <gtest/gtest.h>

#include "agent_msi.hpp"
#include "code_signing.hpp"
#include "base/encoding.hpp"
#include "installed_product.hpp"
#include "msi_installation.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "support/provision_fixtures.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;

class RecoveryMsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::install_powershell_standin());
    fs::create_directories(platform::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(ca_.root_certificate(), platform::standin_facts::authenticode_trust_roots());
    auto built = ostrel::testing::build_agent_msi(host_.root() / "build", "agent", {});
    ASSERT_TRUE(built) << built.error();
    cache_ = platform::windows_directory() / "Installer" / "1a2b3c4d.msi";
    fs::create_directories(cache_.parent_path());
    ASSERT_TRUE(ca_.sign(*built, cache_));
    sha_ = hash_file_sha256(cache_).value();
    updates_ = host_.root() / "ProgramData" / "OstrelControl" / "Agent" / "updates";
    fs::create_directories(updates_);
    expected_.cache_signer_thumbprint = ca_.signer_thumbprint();
    expected_.manifest_signer_thumbprint = ca_.signer_thumbprint();
    expected_.cache_identity = inspect_agent_msi(cache_).value();
  }

  std::vector<std::string> updates_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updates_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::StandinHost host_;
  ostrel::testing::CodeSigningAuthority ca_{host_.root() / "ca", "Ostrel Release"};
  fs::path cache_, updates_;
  std::string sha_;
  RecoveryExpectation expected_;
  const std::string attempt_ = "00112233445566778899AABBCCDDEEFF";
};

TEST_F(RecoveryMsiTest, AVerifiedProtectedCopyUnderALowerCaseName) {
  auto copy = prepare_recovery_msi(cache_, updates_, core::encoding::ascii_uppercase(sha_), attempt_, expected_);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_TRUE(copy->created);
  EXPECT_EQ(copy->path, updates_ / ("recovery-" + sha_ + "-00112233445566778899aabbccddeeff.msi"));
  EXPECT_EQ(copy->path.filename().string().size(), 110u);
  EXPECT_EQ(hash_recovery_msi(copy->path).value(), sha_);
  const auto calls = host_.icacls_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().front(), copy->path.string()) << "the copy is restricted to SYSTEM and Administrators";

  // The same attempt again: refused, and the first copy is untouched.
  const auto before = fs::last_write_time(copy->path);
  EXPECT_EQ(prepare_recovery_msi(cache_, updates_, sha_, attempt_, expected_).error(),
            "recovery MSI attempt path already exists; refusing to reuse or replace it");
  EXPECT_EQ(fs::last_write_time(copy->path), before);
  EXPECT_EQ(hash_recovery_msi(copy->path).value(), sha_);
}

TEST_F(RecoveryMsiTest, InputsAreCheckedBeforeAnyFileIsTouched) {
  struct Case {
    std::string sha;
    std::string attempt;
    std::string error;
  };
  const Case cases[] = {
      {sha_.substr(1), attempt_, "installed MSI cache digest is invalid"},
      {sha_.substr(1) + "g", attempt_, "installed MSI cache digest is invalid"},
      {sha_, attempt_.substr(1), "recovery MSI attempt identity is invalid"},
      {sha_, attempt_.substr(1) + "-", "recovery MSI attempt identity is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_recovery_msi(cache_, updates_, c.sha, c.attempt, expected_).error(), c.error);
  EXPECT_EQ(prepare_recovery_msi(host_.root() / "missing.msi", updates_, sha_, attempt_, expected_).error(),
            "could not read installed MSI cache");
  EXPECT_EQ(prepare_recovery_msi(cache_, host_.root() / "no-such-folder", sha_, attempt_, expected_).error(),
            "could not create unique recovery MSI without replacing an existing file");
  EXPECT_TRUE(updates_entries().empty());
}

TEST_F(RecoveryMsiTest, FailedCopiesStayUnderTheirUniqueNames) {
  // The cache changed after the caller hashed it.
  const std::string stale = std::string(64, 'a');
  EXPECT_EQ(prepare_recovery_msi(cache_, updates_, stale, attempt_, expected_).error(),
            "new recovery MSI bytes do not match the installed MSI cache");

  // Bytes right, signer not the cache's.
  RecoveryExpectation other_signer = expected_;
  other_signer.cache_signer_thumbprint = std::string(40, 'A');
  const std::string second = "ffeeddccbbaa99887766554433221100";
  EXPECT_EQ(prepare_recovery_msi(cache_, updates_, sha_, second, other_signer).error(),
            "preserved recovery MSI signer did not match the installed cache");

  // Bytes and signer right, identity not the cache's.
  RecoveryExpectation other_identity = expected_;
  other_identity.cache_identity.product_version = "1.2.03";
  const std::string third = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(prepare_recovery_msi(cache_, updates_, sha_, third, other_identity).error(),
            "preserved recovery MSI identity did not match the installed cache");

  std::vector<std::string> kept = {"recovery-" + sha_ + "-" + third + ".msi", "recovery-" + sha_ + "-" + second + ".msi",
                                   "recovery-" + stale + "-" + core::encoding::ascii_lowercase(attempt_) + ".msi"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(updates_entries(), kept);
}

}  // namespace
}  // namespace ostrel::provision
