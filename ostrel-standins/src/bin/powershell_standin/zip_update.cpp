#include "zip_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/script_texts/zip_update_script.hpp"

namespace ostrel::standins::powershell {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxEntries = 5000;
constexpr std::uint64_t kMaxEntryBytes = 1'073'741'824;
constexpr std::uint64_t kMaxTotalBytes = 2'147'483'648;
constexpr std::uint64_t kRatioFloorBytes = 1'048'576;
constexpr double kMaxRatio = 200.0;

// The positional arguments, from the fifteen variables in their order.
struct Arguments {
  std::string values[15];
  const std::string& operator[](std::size_t i) const { return values[i]; }
};

Arguments read_arguments() {
  Arguments a;
  for (std::size_t i = 0; i < script_texts::kZipUpdateArgumentVariables.size(); ++i) {
    const std::string name(script_texts::kZipUpdateArgumentVariables[i]);
    const char* value = std::getenv(name.c_str());
    a.values[i] = value != nullptr ? value : "";
  }
  return a;
}

enum Index : std::size_t {
  kArchive = 0, kExtract, kJobId, kVersion, kSha256, kInstallDirectory, kDataDirectory, kPreviousVersion,
  kPreviousSha256, kResultPath, kSignerThumbprint, kReleaseId, kPlatform, kChannel, kForceDowngrade,
};

[[noreturn]] void stop(const std::string& message) { throw std::runtime_error(message); }

// The paths come as Windows writes them ("C:\ProgramData\...").
fs::path host_path(const std::string& drive_path) {
  auto path = platform::drives::host_path_of(drive_path);
  if (!path) stop("Cannot find path '" + drive_path + "' because it does not exist.");
  return *path;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      stop(std::string("Could not write the file: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The result record through "<result>.<pid>.tmp"; an existing result is
// replaced with the old one kept as "<temporary>.bak" until the swap is done.
void write_result(const Arguments& a, const char* status, const std::string& message) {
  nlohmann::ordered_json record;
  record["job_id"] = a[kJobId];
  record["release_id"] = a[kReleaseId];
  record["version"] = a[kVersion];
  record["platform"] = a[kPlatform];
  record["channel"] = a[kChannel];
  record["force_downgrade"] = a[kForceDowngrade] == "1";
  record["status"] = status;
  record["error"] = message;
  record["artifact_binding_sha256"] = a[kSha256];
  record["artifact_binding_signer_thumbprint"] = a[kSignerThumbprint];
  const std::string json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string result = host_path(a[kResultPath]).string();
  const std::string temporary = result + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) stop("Could not open the result file: " + std::string(std::strerror(errno)));
  write_all(fd, json);
  ::fsync(fd);
  ::close(fd);
  struct stat st{};
  if (::lstat(result.c_str(), &st) == 0) {
    const std::string backup = temporary + ".bak";
    if (::rename(result.c_str(), backup.c_str()) != 0 || ::rename(temporary.c_str(), result.c_str()) != 0) {
      stop("Could not replace the result file: " + std::string(std::strerror(errno)));
    }
    ::unlink(backup.c_str());
  } else if (::rename(temporary.c_str(), result.c_str()) != 0) {
    stop("Could not move the result file: " + std::string(std::strerror(errno)));
  }
}

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, ZipClose>;

Zip open_archive(const std::string& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string message = "Exception calling \"OpenRead\": " + std::string(zip_error_strerror(&e));
    zip_error_fini(&e);
    stop(message);
  }
  return Zip(z);
}

bool unsafe_name(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment = std::string_view(name).substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

void check_archive(const std::string& path) {
  Zip z = open_archive(path);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0) stop("Package could not be read");
  if (static_cast<std::uint64_t>(count) > kMaxEntries) stop("Package has too many entries");
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) stop("Package could not be read");
    if (st.name == nullptr || unsafe_name(st.name)) stop("Package contains an unsafe path");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        ((attributes >> 16) & 0xF000) == 0xA000) {
      stop("Package contains a symbolic link");
    }
    if (st.size > kMaxEntryBytes) stop("Package entry exceeds extraction limit");
    total += st.size;
    if (total > kMaxTotalBytes) stop("Package exceeds extraction limit");
    if (st.size > kRatioFloorBytes && st.comp_size > 0 &&
        static_cast<double>(st.size) / static_cast<double>(st.comp_size) > kMaxRatio) {
      stop("Package entry compression ratio exceeds limit");
    }
  }
}

void extract_archive(const std::string& path, const fs::path& target) {
  Zip z = open_archive(path);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) stop("Could not create the staging folder: " + ec.message());
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    std::replace(name.begin(), name.end(), '\\', '/');
    const fs::path destination = target / name;
    if (name.ends_with('/')) {
      fs::create_directories(destination, ec);
      if (ec) stop("Could not create a folder: " + ec.message());
      continue;
    }
    fs::create_directories(destination.parent_path(), ec);
    if (ec) stop("Could not create a folder: " + ec.message());
    zip_file_t* entry = zip_fopen_index(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (entry == nullptr) stop("Package entry could not be read");
    // Never through a link planted at the name.
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      zip_fclose(entry);
      stop("Could not write " + name + ": " + std::strerror(errno));
    }
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(entry, buffer, sizeof buffer);
      if (n < 0) {
        ::close(fd);
        zip_fclose(entry);
        stop("Package entry could not be read");
      }
      if (n == 0) break;
      write_all(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    zip_fclose(entry);
  }
}

void check_containment(const fs::path& staging) {
  std::error_code ec;
  const std::string root = platform::ascii_lowercase(fs::canonical(staging, ec).string() + "/");
  if (ec) stop("Package extraction escaped staging directory");
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path resolved = fs::weakly_canonical(it->path(), ec);
    if (ec || !platform::ascii_lowercase(resolved.string()).starts_with(root)) {
      stop("Package extraction escaped staging directory");
    }
  }
  if (ec) stop("Package extraction escaped staging directory");
}

void run_installer(const fs::path& installer, const std::string& package_folder, const Arguments& a) {
  std::vector<std::string> args = {"/bin/sh",
                                   installer.string(),
                                   "-Action",
                                   "Update",
                                   "-PackagePath",
                                   package_folder,
                                   "-InstallDirectory",
                                   a[kInstallDirectory],
                                   "-DataDirectory",
                                   a[kDataDirectory],
                                   "-UpdateJobId",
                                   a[kJobId],
                                   "-UpdateVersion",
                                   a[kVersion],
                                   "-UpdateSha256",
                                   a[kSha256],
                                   "-UpdatePreviousVersion",
                                   a[kPreviousVersion],
                                   "-UpdatePreviousSha256",
                                   a[kPreviousSha256]};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) stop("Package installer could not be started");
  const pid_t pid = ::fork();
  if (pid < 0) stop("Package installer could not be started");
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::execv("/bin/sh", argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  std::string errors;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (errors.size() < 65536) errors.append(buffer, static_cast<std::size_t>(n));
    (void)!::write(2, buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 0) return;
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == '\r')) errors.pop_back();
  const std::size_t line = errors.rfind('\n');
  const std::string last = line == std::string::npos ? errors : errors.substr(line + 1);
  stop(last.empty() ? "Package installer failed with exit code " + std::to_string(code) : last);
}

}  // namespace

std::uint32_t run_zip_update() {
  const Arguments a = read_arguments();
  try {
    const std::string archive = host_path(a[kArchive]).string();
    const fs::path staging = host_path(a[kExtract]);
    check_archive(archive);
    extract_archive(archive, staging);
    check_containment(staging);
    const fs::path installer = staging / "windows-x86_64" / "install-ostrel-agent.ps1";
    std::error_code ec;
    if (!fs::is_regular_file(installer, ec)) stop("Package installer missing");
    // Its parameters are drive paths too, as Join-Path writes them.
    run_installer(installer, a[kExtract] + "\\windows-x86_64", a);
    write_result(a, "succeeded", "");
    return 0;
  } catch (const std::exception& e) {
    try {
      write_result(a, "failed", e.what());
    } catch (const std::exception&) {
      // The trap itself failed: PowerShell ends with the error.
    }
    return 1;
  }
}

}  // namespace ostrel::standins::powershell
