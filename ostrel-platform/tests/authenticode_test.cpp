#include "ostrel/platform/authenticode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "code_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

class AuthenticodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(trusted_.root_certificate(), standin_facts::authenticode_trust_roots());
    package_ = testing::build_test_msi(host_.root() / "build", "Sample", "1.0.0");
    ASSERT_FALSE(package_.empty());
  }
  testing::ScopedHostRoot host_;
  testing::CodeSigningAuthority trusted_{host_.root() / "ca-trusted", "Ostrel Trusted"};
  fs::path package_;
};

TEST_F(AuthenticodeTest, SignedPackageGivesItsSigner) {
  const fs::path signed_package = host_.root() / "signed.msi";
  ASSERT_TRUE(trusted_.sign(package_, signed_package));
  auto signer = verify_authenticode_file(signed_package);
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->thumbprint, trusted_.signer_thumbprint());
  EXPECT_EQ(signer->thumbprint.size(), 40u);
  EXPECT_EQ(signer->subject, "CN=Ostrel Trusted Signer, O=Ostrel Tests");
}

TEST_F(AuthenticodeTest, ChangedForeignAndUnsignedPackagesAreRefused) {
  const fs::path signed_package = host_.root() / "signed.msi";
  ASSERT_TRUE(trusted_.sign(package_, signed_package));
  // One byte of the content changed after signing.
  const fs::path changed = host_.root() / "changed.msi";
  fs::copy_file(signed_package, changed);
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(4000);
    char c = 0;
    f.read(&c, 1);
    f.seekp(4000);
    c = static_cast<char>(c ^ 1);
    f.write(&c, 1);
  }
  EXPECT_EQ(verify_authenticode_file(changed).error().status, kTrustBadDigest);

  testing::CodeSigningAuthority other(host_.root() / "ca-other", "Ostrel Other");
  const fs::path foreign = host_.root() / "foreign.msi";
  ASSERT_TRUE(other.sign(package_, foreign));
  EXPECT_EQ(verify_authenticode_file(foreign).error().status, kTrustUntrustedRoot);

  EXPECT_EQ(verify_authenticode_file(package_).error().status, kTrustNoSignature);
  EXPECT_NE(verify_authenticode_file(host_.root() / "missing.msi").error().status, 0u);

  fs::remove(standin_facts::authenticode_trust_roots());
  EXPECT_EQ(verify_authenticode_file(signed_package).error().status, kTrustUntrustedRoot)
      << "without trust roots nothing is trusted";
}

}  // namespace
}  // namespace ostrel::platform
