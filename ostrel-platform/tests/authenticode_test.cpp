#include "ostrel/platform/authenticode.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_msi.hpp"
#include "code_signing.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/script_texts/authenticode_script.hpp"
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

namespace ostrel::platform {
namespace {

// Get-AuthenticodeSignature's status word for each WinVerifyTrust answer.
TEST(AuthenticodeStatus, WordsOfTheSignatureStatus) {
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0, "Valid"},
      {kTrustNoSignature, "NotSigned"},
      {kTrustBadDigest, "HashMismatch"},
      {kTrustExplicitDistrust, "NotTrusted"},
      {kTrustSubjectNotTrusted, "NotTrusted"},
      {kTrustSubjectFormUnknown, "NotSupportedFileFormat"},
      {kTrustUntrustedRoot, "UnknownError"},
      {kTrustFailure, "UnknownError"},
  };
  for (const auto& [status, word] : cases) EXPECT_EQ(signature_status(status), word) << std::hex << status;
}

// What the signature check, WinVerifyTrust and the PowerShell stand-in's
// answer to the fixed signature script say of each kind of package.
TEST_F(AuthenticodeTest, SignatureScriptAnswersFromTheSameCheck) {
  ASSERT_TRUE(testing::install_powershell_standin());
  const int second = trusted_.add_signer("Ostrel Second Signer");
  testing::CodeSigningAuthority untrusted(host_.root() / "ca-untrusted", "Ostrel Untrusted");
  const fs::path good = host_.root() / "good.msi", other = host_.root() / "other.msi",
                 foreign = host_.root() / "foreign.msi", altered = host_.root() / "altered.msi";
  ASSERT_TRUE(trusted_.sign(package_, good));
  ASSERT_TRUE(trusted_.sign(package_, other, second));
  ASSERT_TRUE(untrusted.sign(package_, foreign));
  fs::copy_file(good, altered);
  testing::flip_byte(altered);

  struct Case {
    const char* name;
    fs::path file;
    std::uint32_t status;
    std::string thumbprint;
  };
  const Case cases[] = {
      {"pinned signer", good, 0, trusted_.signer_thumbprint()},
      {"another signer of the root", other, 0, trusted_.signer_thumbprint(second)},
      {"untrusted root", foreign, kTrustUntrustedRoot, untrusted.signer_thumbprint()},
      {"altered after signing", altered, kTrustBadDigest, trusted_.signer_thumbprint()},
      {"unsigned", package_, kTrustNoSignature, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AuthenticodeSignature signature = read_authenticode_signature(c.file);
    EXPECT_EQ(signature.status, c.status);
    EXPECT_EQ(signature.signer ? signature.signer->thumbprint : "", c.thumbprint);
    EXPECT_EQ(win_verify_trust(c.file, kTrustRevocationCheckChainExcludeRoot), c.status);

    ProcessOptions options;
    options.executable = system_program_path(SystemProgram::kPowerShell);
    options.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                         std::string(script_texts::kAuthenticodeIdentityScript)};
    options.environment = std::vector<std::string>{"OSTREL_HOST_ROOT=" + host_.root().string(),
                                                   "OSTREL_MSI_PATH=" + c.file.string()};
    options.standard_output = StdioSpec::pipe();
    auto started = start_process(options);
    ASSERT_TRUE(started);
    auto out = BoundedPipeReader::start(std::move(started->stdout_pipe), 4096);
    EXPECT_EQ(started->process.wait().code, 0u);
    EXPECT_EQ(out->join().bytes, "OSTREL_AUTHENTICODE|" + std::string(signature_status(c.status)) + "|" +
                                     c.thumbprint + "\r\n");
  }
}

}  // namespace
}  // namespace ostrel::platform
