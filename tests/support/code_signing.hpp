// Code-signing material made at run time for tests: a root authority, a
// code-signing certificate issued by it, small Windows Installer packages
// built with wixl, and Authenticode signatures made with osslsigncode.
// Test thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testing {

class CodeSigningAuthority {
 public:
  // A root "CN=<name> Root" and a signer "CN=<name> Signer, O=Ostrel Tests"
  // in `folder` (created).
  CodeSigningAuthority(std::filesystem::path folder, const std::string& name);

  const std::filesystem::path& root_certificate() const { return root_pem_; }
  // The signer certificate's SHA-1 thumbprint, 40 upper-case hex digits.
  const std::string& signer_thumbprint(int signer = 0) const { return signers_.at(signer).thumbprint; }
  // Signs `package` into `signed_package`; false when osslsigncode failed.
  bool sign(const std::filesystem::path& package, const std::filesystem::path& signed_package, int signer = 0) const;
  // Another code-signing certificate "CN=<label>, O=Ostrel Tests" of the same
  // root; its index for sign and signer_thumbprint.
  int add_signer(const std::string& label);

 private:
  struct Signer {
    std::filesystem::path pem;
    std::filesystem::path key;
    std::string thumbprint;
  };
  std::filesystem::path folder_;
  std::filesystem::path root_pem_;
  std::filesystem::path root_key_;
  std::vector<Signer> signers_;
};

// An unsigned per-machine x64 package of product `name` and `version`
// ("1.2.3") holding one small file, "<Program Files>/<name>/<name>.txt";
// built with wixl in `folder`. Empty path when wixl failed.
std::filesystem::path build_test_msi(const std::filesystem::path& folder, const std::string& name,
                                     const std::string& version);

}  // namespace ostrel::testing
