// The signer checks: the signature script's answer read strictly, and the
// checks on packages signed at test time by a code-signing CA (trusted, an
// untrusted root, another signer, altered after signing, unsigned), through
// the PowerShell stand-in at its system path; a powershell.exe planted beside
// the tool, in the current folder or on PATH is never run.
#include "authenticode_checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_msi.hpp"
#include "code_signing.hpp"
#include "msi_installation.hpp"
#include "msi_packages.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/authenticode.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision {
namespace {

namespace fs = std::filesystem;

constexpr const char* kThumb = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(AuthenticodeAnswer, ReadStrictly) {
  const std::string unreadable = "could not read the MSI Authenticode signer";
  struct Case {
    std::uint32_t exit_code;
    std::string out;
    std::string status;  // empty: refused
    std::string thumbprint;
  };
  const std::string colons = "01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67";
  const Case cases[] = {
      {0, std::string("OSTREL_AUTHENTICODE|Valid|") + kThumb + "\r\n", "Valid", kThumb},
      {0, "  OSTREL_AUTHENTICODE|NotTrusted|" + colons + "\n", "NotTrusted", kThumb},
      {0, "OSTREL_AUTHENTICODE|valid|0123456789abcdef0123456789abcdef01234567", "valid", kThumb},
      {1, std::string("OSTREL_AUTHENTICODE|Valid|") + kThumb, "", ""},
      {0, "OSTREL_AUTHENTICODE|NotSigned|\r\n", "", ""},
      {0, std::string("OSTREL_AUTHENTICODE|Valid|") + kThumb + "|extra", "", ""},
      {0, std::string("ostrel_authenticode|Valid|") + kThumb, "", ""},
      {0, std::string("OSTREL_AUTHENTICODE|Valid|") + std::string(kThumb).substr(1), "", ""},
      {0, std::string("OSTREL_AUTHENTICODE|Valid|") + kThumb + "0", "", ""},
      {0, std::string("OSTREL_AUTHENTICODE|Valid|") + std::string(kThumb).replace(0, 1, "G"), "", ""},
      {0, std::string("warning\nOSTREL_AUTHENTICODE|Valid|") + kThumb, "", ""},
      {0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto r = parse_authenticode_answer(c.exit_code, c.out);
    if (c.status.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), unreadable);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->thumbprint, c.thumbprint);
    }
  }
}

class SignerChecks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ostrel::testing::TempDir();
    const fs::path f = folder_->path();
    trusted_ = new ostrel::testing::CodeSigningAuthority(f / "trusted", "Ostrel Release");
    untrusted_ = new ostrel::testing::CodeSigningAuthority(f / "untrusted", "Ostrel Private");
    other_signer_ = trusted_->add_signer("Ostrel Someone Else");
    auto built = ostrel::testing::build_agent_msi(f, "agent", {});
    ASSERT_TRUE(built) << built.error();
    unsigned_ = new fs::path(*built);
    signed_ = new fs::path(f / "signed.msi");
    other_ = new fs::path(f / "other.msi");
    private_root_ = new fs::path(f / "private-root.msi");
    altered_ = new fs::path(f / "altered.msi");
    ASSERT_TRUE(trusted_->sign(*unsigned_, *signed_));
    ASSERT_TRUE(trusted_->sign(*unsigned_, *other_, other_signer_));
    ASSERT_TRUE(untrusted_->sign(*unsigned_, *private_root_));
    fs::copy_file(*signed_, *altered_);
    ostrel::testing::flip_byte(*altered_);
  }
  static void TearDownTestSuite() {
    for (fs::path* p : {unsigned_, signed_, other_, private_root_, altered_}) delete p;
    delete trusted_;
    delete untrusted_;
    delete folder_;
  }

  void SetUp() override {
    ASSERT_NE(altered_, nullptr);
    ASSERT_TRUE(ostrel::testing::install_powershell_standin());
    fs::create_directories(platform::standin_facts::authenticode_trust_roots().parent_path());
    fs::copy_file(trusted_->root_certificate(), platform::standin_facts::authenticode_trust_roots());
  }

  static std::string digest(const fs::path& p) { return hash_file_sha256(p).value(); }

  ostrel::testing::ScopedHostRoot root_;
  static inline ostrel::testing::TempDir* folder_ = nullptr;
  static inline ostrel::testing::CodeSigningAuthority* trusted_ = nullptr;
  static inline ostrel::testing::CodeSigningAuthority* untrusted_ = nullptr;
  static inline int other_signer_ = 0;
  static inline fs::path *unsigned_ = nullptr, *signed_ = nullptr, *other_ = nullptr, *private_root_ = nullptr,
                         *altered_ = nullptr;
};

TEST_F(SignerChecks, OnlyThePinnedSignerOrTheUntrustedRootExceptionPasses) {
  const std::string pinned = trusted_->signer_thumbprint();
  const std::string private_signer = untrusted_->signer_thumbprint();
  const std::string mismatch = "MSI signature was invalid or its signer thumbprint did not match the signed manifest";
  const std::string no_exception = "MSI signature did not qualify for the pinned untrusted-root exception";
  struct Case {
    const char* name;
    fs::path file;
    std::string pin;
    std::string target;  // verify_target_authenticode: thumbprint or error
  };
  const Case cases[] = {
      {"pinned signer", *signed_, pinned, pinned},
      {"pinned signer, pin in lower case with the digest in upper case", *signed_, "", pinned},
      {"another signer of the same root", *other_, pinned, no_exception},
      {"altered after signing", *altered_, pinned, no_exception},
      {"unsigned", *unsigned_, pinned, "could not read the MSI Authenticode signer"},
      {"untrusted root, pinned signer", *private_root_, private_signer, private_signer},
      {"untrusted root, another pin", *private_root_, pinned, no_exception},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pin = c.pin, sha = digest(c.file);
    if (pin.empty()) {
      pin = platform::ascii_lowercase(pinned);
      sha = platform::ascii_uppercase(sha);
    }
    auto target = verify_target_authenticode(c.file, sha, pin);
    EXPECT_EQ(target ? *target : target.error(), c.target);
  }
  EXPECT_EQ(verify_authenticode(*signed_, pinned).value(), pinned);
  EXPECT_EQ(verify_authenticode(*other_, pinned).error(), mismatch) << "Valid, but not the pinned signer";
  EXPECT_EQ(verify_authenticode(*private_root_, private_signer).error(), mismatch) << "only Valid passes";
  EXPECT_EQ(verify_untrusted_root_target_authenticode(*signed_, digest(*signed_), pinned).error(), no_exception)
      << "a trusted signature is no untrusted-root exception";
  EXPECT_EQ(verify_target_authenticode(*signed_, digest(*other_), pinned).error(),
            "target MSI SHA-256 differs from its signed update manifest");
  EXPECT_EQ(verify_untrusted_root_target_authenticode(*private_root_, digest(*signed_), private_signer).error(),
            "target MSI SHA-256 differs from its signed update manifest");
  EXPECT_EQ(verify_target_authenticode(folder_->path() / "missing.msi", digest(*signed_), pinned).error(),
            "could not read the MSI package");
}

TEST_F(SignerChecks, RecoveryCopyIsExceptedOnlyForTheTargetSigner) {
  const std::string pinned = trusted_->signer_thumbprint();
  const std::string private_signer = untrusted_->signer_thumbprint();
  EXPECT_EQ(verify_recovery_authenticode(*signed_, pinned, digest(*signed_), pinned).value(), pinned);
  EXPECT_EQ(verify_recovery_authenticode(*private_root_, private_signer, digest(*private_root_), private_signer).value(),
            private_signer);
  EXPECT_EQ(verify_recovery_authenticode(*private_root_, private_signer, digest(*private_root_), pinned).error(),
            "MSI signature was invalid or its signer thumbprint did not match the signed manifest")
      << "a recovery signer other than the target signer is never excepted";
  EXPECT_EQ(verify_recovery_authenticode(*signed_, pinned, digest(*other_), pinned).error(),
            "recovery MSI SHA-256 differs from its retained receipt");
}

TEST_F(SignerChecks, APlantedPowerShellIsNeverRun) {
  // A fake that prints the pinned Valid line for anything, planted beside
  // the test program, in the current folder and on PATH.
  const fs::path plant = folder_->path() / "plant";
  fs::create_directories(plant);
  const fs::path marker = folder_->path() / "planted-ran";
  const std::string fake = "#!/bin/sh\ntouch '" + marker.string() + "'\necho 'OSTREL_AUTHENTICODE|Valid|" +
                           trusted_->signer_thumbprint() + "'\n";
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "powershell.exe";
  const std::vector<fs::path> planted = {plant / "powershell.exe", plant / "powershell",
                                         fs::current_path() / "powershell.exe", beside};
  for (const fs::path& p : planted) {
    ostrel::testing::write_file(p, fake);
    fs::permissions(p, fs::perms::owner_all);
  }
  const auto path = platform::get_env("PATH").value_or("");
  platform::set_env("PATH", plant.string() + ":" + path);
  auto r = verify_target_authenticode(*unsigned_, digest(*unsigned_), trusted_->signer_thumbprint());
  platform::set_env("PATH", path);
  fs::remove(fs::current_path() / "powershell.exe");
  fs::remove(beside);
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(marker));

  // Without PowerShell at its system path the check cannot run at all.
  fs::remove(platform::system_program_path(platform::SystemProgram::kPowerShell));
  EXPECT_EQ(authenticode_identity(*signed_).error(), "could not verify MSI Authenticode signature");
}

}  // namespace
}  // namespace ostrel::provision
