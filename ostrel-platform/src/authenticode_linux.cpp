#include "ostrel/platform/authenticode.hpp"

#include <fcntl.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/platform/system_programs.hpp"
#include "posix_fd.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using posix::Fd;

constexpr const char* kOsslsigncode = "/usr/bin/osslsigncode";
constexpr std::size_t kOutputLimit = 64 * 1024;

// A private folder, removed with its files.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string((tmp != nullptr && *tmp == '/') ? tmp : "/tmp") + "/ostrel-trust-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return false;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.ok()) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!posix::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
}

struct Run {
  int exit_code = -1;
  std::string output;  // standard output and error together, bounded
};

// Runs osslsigncode with `args`, its output read to the end; nothing when it
// cannot be started.
std::optional<Run> run_tool(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> owned;
  owned.emplace_back(kOsslsigncode);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("LC_ALL=C"), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execve(kOsslsigncode, argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  Run run;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < kOutputLimit) run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return run;
}

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

std::optional<AuthenticodeSigner> signer_of(const fs::path& signature) {
  std::FILE* file = std::fopen(signature.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7_fp(file, nullptr));
  std::fclose(file);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return std::nullopt;
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return std::nullopt;
  }
  X509* cert = sk_X509_value(signers, 0);
  AuthenticodeSigner signer;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &length) != 1 || length != 20) {
    sk_X509_free(signers);
    return std::nullopt;
  }
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    signer.thumbprint.push_back(kHex[digest[i] >> 4]);
    signer.thumbprint.push_back(kHex[digest[i] & 0xF]);
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio != nullptr) {
    X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0,
                       XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) signer.subject.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
  }
  sk_X509_free(signers);
  return signer;
}

}  // namespace

AuthenticodeSignature read_authenticode_signature(const fs::path& file) {
  AuthenticodeSignature out;
  PrivateFolder folder;
  if (folder.path().empty()) return out;
  // Every step reads this copy, so what is verified is what the signer is
  // read from, whatever happens to the original meanwhile.
  const fs::path copy = folder.path() / "subject";
  if (!copy_regular_file(file, copy)) {
    out.status = kTrustSubjectFormUnknown;
    return out;
  }
  const fs::path signature = folder.path() / "signature.der";
  auto extracted = run_tool({"extract-signature", "-in", copy.string(), "-out", signature.string()});
  if (!extracted) return out;
  if (extracted->exit_code != 0) {
    // A file type osslsigncode cannot hold a signature in is named one way
    // by its older releases and another by 2.x.
    const bool unknown_form = extracted->output.find("Unrecognized file type") != std::string::npos ||
                              extracted->output.find("unsupported input file type") != std::string::npos;
    out.status = unknown_form ? kTrustSubjectFormUnknown : kTrustNoSignature;
    return out;
  }
  out.signer = signer_of(signature);
  const fs::path roots = standin_facts::authenticode_trust_roots();
  struct stat st{};
  if (::lstat(roots.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out.status = kTrustUntrustedRoot;
    return out;
  }
  // osslsigncode exits 1 for an untrusted chain, a changed content and a
  // missing signature alike: its report tells them apart.
  auto verified = run_tool({"verify", "-in", copy.string(), "-CAfile", roots.string()});
  if (!verified) return out;
  if (verified->exit_code != 0) {
    if (verified->output.find("MISMATCH") != std::string::npos) {
      out.status = kTrustBadDigest;
    } else if (verified->output.find("has no signature") != std::string::npos) {
      out.status = kTrustNoSignature;
    } else {
      out.status = kTrustUntrustedRoot;
    }
    return out;
  }
  out.status = out.signer ? 0u : kTrustFailure;
  return out;
}

std::uint32_t win_verify_trust(const fs::path& file, std::uint32_t /*provider_flags*/) {
  return read_authenticode_signature(file).status;
}

namespace standin_facts {
fs::path authenticode_trust_roots() { return windows_directory() / "authenticode-roots.pem"; }
}  // namespace standin_facts

}  // namespace ostrel::platform
