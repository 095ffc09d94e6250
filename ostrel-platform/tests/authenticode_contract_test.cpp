// Authenticode checks as both hosts make them, on files signed at build time
// (support/signing_fixtures.sh: a Windows executable in the Windows build, a
// package here): a trusted signer passes with its subject and thumbprint, a
// changed or unsigned file fails with the status Windows gives, and the
// signer of a signature is read whether or not it verified.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/certificate_store.hpp"
#include "support/machine_root_removal.hpp"
#include "temp_dir.hpp"
#include "under_wine.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& stem) {
  return fs::path(OSTREL_SIGNING_FIXTURES) / (stem + OSTREL_SIGNING_FIXTURE_EXTENSION);
}

std::string first_line(const fs::path& file) {
  std::string text = ostrel::testing::read_file(file);
  return text.substr(0, text.find_first_of("\r\n"));
}

class AuthenticodeContract : public ::testing::Test {
 protected:
  // The fixtures' root is trusted as each host trusts one: the machine's
  // root store on Windows, the stand-in's roots file here.
  void SetUp() override {
    root_pem_ = ostrel::testing::read_file(fs::path(OSTREL_SIGNING_FIXTURES) / "trusted-root.pem");
    ASSERT_FALSE(root_pem_.empty());
#if defined(_WIN32)
    auto added = add_machine_root_certificates(root_pem_);
    ASSERT_TRUE(added.ok()) << added.error().message;
#else
    fs::create_directories(standin_facts::authenticode_trust_roots().parent_path());
    ostrel::testing::write_file(standin_facts::authenticode_trust_roots(), root_pem_);
#endif
  }
  void TearDown() override { testing::remove_machine_root(root_pem_); }

  ostrel::testing::ScopedHostRoot host_;
  std::string root_pem_;
  const std::string thumbprint_ = first_line(fs::path(OSTREL_SIGNING_FIXTURES) / "signer.sha1");
};

TEST_F(AuthenticodeContract, TrustedSignerPassesWithItsSubjectAndThumbprint) {
  ASSERT_EQ(thumbprint_.size(), 40u);
  auto signer = verify_authenticode_file(fixture("signed"));
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->thumbprint, thumbprint_);
  EXPECT_EQ(signer->subject, "CN=Ostrel Contract Signer, O=Ostrel Tests");
  EXPECT_EQ(win_verify_trust(fixture("signed"), kTrustRevocationCheckChainExcludeRoot), 0u);
}

TEST_F(AuthenticodeContract, ChangedAndUnsignedFilesFailWithTheirStatus) {
  struct Case {
    const char* name;
    fs::path file;
    std::uint32_t status;
    bool signer;  // the signature's signer is read, verified or not
  };
  const Case cases[] = {
      {"altered after signing", fixture("altered"), kTrustBadDigest, true},
      {"unsigned", fixture("unsigned"), kTrustNoSignature, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthenticodeSignature signature = read_authenticode_signature(c.file);
    EXPECT_EQ(signature.status, c.status) << std::hex << signature.status;
    EXPECT_EQ(signature.signer.has_value(), c.signer);
    if (c.signer && signature.signer) {
      EXPECT_EQ(signature.signer->thumbprint, thumbprint_);
    }
    EXPECT_EQ(win_verify_trust(c.file, 0), c.status);
    auto verified = verify_authenticode_file(c.file);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().status, c.status);
  }
}

TEST_F(AuthenticodeContract, FilesNoSignatureCanHoldAndMissingFilesFail) {
  ostrel::testing::TempDir folder;
  const fs::path text = folder.path() / "notes.txt";
  ostrel::testing::write_file(text, "no signature can live in a text file\n");
  EXPECT_EQ(read_authenticode_signature(text).status, kTrustSubjectFormUnknown);
  const AuthenticodeSignature missing = read_authenticode_signature(folder.path() / "missing.exe");
  EXPECT_NE(missing.status, 0u);
  EXPECT_FALSE(missing.signer);
  EXPECT_NE(win_verify_trust(folder.path() / "missing.exe", 0), 0u);
}

TEST_F(AuthenticodeContract, SignerOfAnUntrustedRootIsRefused) {
  if (testing::under_wine()) GTEST_SKIP() << "Wine 8 WinVerifyTrust: a signer of an untrusted root passes";
  const AuthenticodeSignature signature = read_authenticode_signature(fixture("foreign"));
  EXPECT_EQ(signature.status, kTrustUntrustedRoot) << std::hex << signature.status;
  ASSERT_TRUE(signature.signer);
  EXPECT_NE(signature.signer->thumbprint, thumbprint_);
  EXPECT_EQ(signature.signer->subject, "CN=Ostrel Foreign Signer, O=Ostrel Tests");
}

}  // namespace
}  // namespace ostrel::platform
