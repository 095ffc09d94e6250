#include "ostrel/platform/system_programs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"

namespace ostrel::platform {
namespace {

// The relative path's names, as folder parts below the system directory.
std::filesystem::path relative_parts(SystemProgram program) {
  std::filesystem::path parts;
  std::string_view rest = system_program_relative_path(program);
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\\');
    parts /= std::string(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  return parts;
}

// Copies everything from `in` to `out`.
bool copy_contents(int in, int out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      done += w;
    }
  }
}

}  // namespace

std::filesystem::path windows_directory() { return drives::host_path_of("C:\\Windows").value_or(""); }

std::filesystem::path system_directory() { return drives::host_path_of("C:\\Windows\\System32").value_or(""); }

std::filesystem::path system_program_path(SystemProgram program) {
  const std::filesystem::path dir = system_directory();
  if (dir.empty()) return {};
  return dir / relative_parts(program);
}

bool defender_status_offered() {
  std::error_code ec;
  return std::filesystem::exists(standin_facts::defender_state_file(), ec);
}

Status<IoError> install_system_program(SystemProgram program, const std::filesystem::path& source) {
  const std::filesystem::path target = system_program_path(program);
  if (target.empty()) return fail(IoError::make(IoErrorKind::kNotFound, "system directory unknown"));
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return fail(IoError::from_errno(ec.value()));

  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(IoError::from_errno(errno));
  // A running copy may be in use: write beside it and rename over it rather
  // than rewriting it in place ("text file busy").
  const std::filesystem::path temp = target.string() + ".installing-" + std::to_string(::getpid());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(IoError::from_errno(err));
  }
  bool copied = copy_contents(in, out);
  int err = errno;
  ::close(in);
  if (copied && ::fchmod(out, 0755) != 0) {
    copied = false;
    err = errno;
  }
  if (::close(out) != 0 && copied) {
    copied = false;
    err = errno;
  }
  if (!copied || ::rename(temp.c_str(), target.c_str()) != 0) {
    if (copied) err = errno;
    ::unlink(temp.c_str());
    return fail(IoError::from_errno(err));
  }
  return {};
}

bool adopt_installed_host_root(SystemProgram program) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  std::vector<std::filesystem::path> suffix{"Windows", "System32"};
  for (const auto& part : relative_parts(program)) suffix.push_back(part);
  std::filesystem::path drive = self;
  for (auto it = suffix.rbegin(); it != suffix.rend(); ++it) {
    if (drive.filename() != *it) return false;
    drive = drive.parent_path();
  }
  // The folder of drive C: is known; the host root is the nearest folder
  // above it whose drive table puts C:\Windows\System32 where this program is.
  const std::filesystem::path previous = host_root();
  for (std::filesystem::path root = drive; !root.empty(); root = root.parent_path()) {
    set_host_root(root);
    if (std::filesystem::weakly_canonical(system_program_path(program), ec) == self && !ec) return true;
    if (root == root.root_path()) break;
  }
  set_host_root(previous);
  return false;
}

namespace standin_facts {

std::filesystem::path os_identity_file() { return windows_directory() / "os-version.json"; }
std::filesystem::path reboot_required_flag() { return windows_directory() / "reboot-required"; }
std::filesystem::path licensing_file() { return windows_directory() / "licensing.json"; }
std::filesystem::path windows_update_file() { return windows_directory() / "windows-update.json"; }
std::filesystem::path defender_state_file() { return windows_directory() / "defender.json"; }
std::filesystem::path icacls_call_log() { return windows_directory() / "icacls-calls.jsonl"; }
std::filesystem::path icacls_failure_flag() { return windows_directory() / "icacls-fail"; }
std::filesystem::path icacls_change_log() { return windows_directory() / "icacls-changes.jsonl"; }

}  // namespace standin_facts

}  // namespace ostrel::platform
