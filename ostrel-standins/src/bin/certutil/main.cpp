// certutil.exe of this host: the one form set-up scripts use, adding a CA's
// certificates to the local machine's root store (certificate_store.hpp).
//
//   certutil [--host-root DIR] [-f] -addstore [-f] Root FILE
//
// FILE holds PEM certificates. Installed as certutil.exe below a host root's
// system directory it works on that host root; otherwise on OSTREL_HOST_ROOT
// (or --host-root). Exit status 0 on success, 2 for a file that cannot be
// read, 13 for one that holds no certificate, 87 for other arguments.
#include <cstdio>
#include <string>
#include <vector>

#include "ostrel/platform/certificate_store.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/host_root.hpp"
#include "ostrel/platform/system_programs.hpp"

namespace pf = ostrel::platform;

namespace {

int usage() {
  std::fprintf(stderr, "usage: certutil [--host-root DIR] -addstore [-f] Root FILE\n");
  return 87;
}

}  // namespace

int main(int argc, char** argv) {
  pf::adopt_installed_host_root(pf::SystemProgram::kCertutil);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--host-root") {
    pf::set_host_root(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  std::erase(args, std::string("-f"));
  if (args.size() != 3 || args[0] != "-addstore" || args[1] != "Root") return usage();

  auto text = pf::read_whole_file(args[2]);
  if (!text) {
    std::fprintf(stderr, "CertUtil: -addstore command FAILED: %s\n", text.error().text().c_str());
    return 2;
  }
  if (auto added = pf::add_machine_root_certificates(*text); !added) {
    std::fprintf(stderr, "CertUtil: -addstore command FAILED: %s\n", added.error().text().c_str());
    return added.error().kind == pf::IoErrorKind::kInvalidData ? 13 : 5;
  }
  std::printf("CertUtil: -addstore command completed successfully.\n");
  return 0;
}
