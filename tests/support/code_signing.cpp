#include "code_signing.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ostrel/platform/ascii.hpp"
#include "outside_programs.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

CodeSigningAuthority::CodeSigningAuthority(fs::path folder, const std::string& name) : folder_(std::move(folder)) {
  require_program(kOpensslProgram);
  fs::create_directories(folder_);
  root_pem_ = folder_ / "root.pem";
  root_key_ = folder_ / "root.key";
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 3 -keyout " + quoted(root_key_) + " -out " + quoted(root_pem_) +
      " -subj '/CN=" + name + " Root' -addext 'basicConstraints=critical,CA:TRUE' -addext "
      "'keyUsage=critical,keyCertSign,cRLSign'");
  add_signer(name + " Signer");
}

int CodeSigningAuthority::add_signer(const std::string& label) {
  const std::string stem = "signer-" + std::to_string(signers_.size());
  Signer signer{folder_ / (stem + ".pem"), folder_ / (stem + ".key"), {}};
  const fs::path request = folder_ / (stem + ".csr");
  const fs::path extensions = folder_ / "signer.ext";
  write_text(extensions, "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  run("openssl req -newkey rsa:2048 -nodes -keyout " + quoted(signer.key) + " -out " + quoted(request) + " -subj '/CN=" +
      label + "/O=Ostrel Tests'");
  run("openssl x509 -req -days 3 -in " + quoted(request) + " -CA " + quoted(root_pem_) + " -CAkey " + quoted(root_key_) +
      " -CAcreateserial -out " + quoted(signer.pem) + " -extfile " + quoted(extensions));
  const fs::path fingerprint = folder_ / (stem + ".sha1");
  run("openssl x509 -noout -fingerprint -sha1 -in " + quoted(signer.pem) + " | tee " + quoted(fingerprint));
  // "sha1 Fingerprint=AB:CD:..."
  const std::string text = read_text(fingerprint);
  const std::size_t at = text.find('=');
  if (at != std::string::npos) {
    for (char c : text.substr(at + 1)) {
      if (ostrel::platform::is_hex_digit(c)) signer.thumbprint.push_back(ostrel::platform::ascii_upper(c));
    }
  }
  signers_.push_back(std::move(signer));
  return static_cast<int>(signers_.size()) - 1;
}

bool CodeSigningAuthority::sign(const fs::path& package, const fs::path& signed_package, int signer) const {
  std::error_code ec;
  fs::remove(signed_package, ec);
  const Signer& s = signers_.at(signer);
  if (!require_program(kOsslsigncodeProgram)) return false;
  return run("osslsigncode sign -certs " + quoted(s.pem) + " -key " + quoted(s.key) + " -in " + quoted(package) +
             " -out " + quoted(signed_package));
}

fs::path build_test_msi(const fs::path& folder, const std::string& name, const std::string& version) {
  fs::create_directories(folder);
  const fs::path payload = folder / (name + ".txt");
  write_text(payload, name + " " + version + "\n");
  const fs::path source = folder / (name + ".wxs");
  write_text(source, R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name=")" + name + R"(" Language="1033" Version=")" + version +
                         R"(" Manufacturer="Ostrel Tests" UpgradeCode="6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFiles64Folder"><Directory Id="INSTALLDIR" Name=")" +
                         name + R"(">
      <Component Id="Payload" Guid="6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4e" Win64="yes"><File Id="PayloadFile" Source=")" +
                         payload.filename().string() + R"("/></Component>
    </Directory></Directory></Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
)");
  const fs::path package = folder / (name + ".msi");
  if (!require_program(kWixlProgram)) return {};
  // wixl looks for sources relative to the folder it runs in.
  if (!run("cd " + quoted(folder) + " && wixl -a x64 -o " + quoted(package) + " " + quoted(source))) return {};
  return package;
}

}  // namespace ostrel::testing
