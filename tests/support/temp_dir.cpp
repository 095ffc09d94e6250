#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/platform/known_folders.hpp"
#if defined(_WIN32)
#include "ostrel/platform/random.hpp"
#else
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/host_root.hpp"
#include "process_end.hpp"
#endif

namespace ostrel::testing {

#if defined(_WIN32)

// The user's temporary folder (GetTempPathW), a name nobody else picks.
TempDir::TempDir(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix + "-";
    for (const std::uint8_t b : platform::random_bytes(6)) name += "0123456789abcdef"[b & 0xF];
    std::error_code ec;
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Windows has no host root: the machine's own ProgramData is the known
// folder, and a test that must not touch the machine's state is kept to
// the Linux build (standin_only.hpp).
ScopedHostRoot::ScopedHostRoot() : dir_("ostrel-host") { program_data_ = platform::program_data_directory(); }

ScopedHostRoot::~ScopedHostRoot() = default;

std::string drive_path(const std::filesystem::path& folder) { return folder.string(); }

#else

TempDir::TempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on anything a test locked down, then remove.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedHostRoot::ScopedHostRoot() : dir_("ostrel-host") {
  previous_root_ = platform::host_root();
  platform::set_host_root(dir_.path());
  program_data_ = platform::program_data_directory();
  std::filesystem::create_directories(program_data_);
  if (const char* pd = std::getenv("ProgramData")) {
    had_program_data_ = true;
    previous_program_data_ = pd;
  }
  // As Windows writes it: "C:\ProgramData".
  setenv("ProgramData", platform::drives::drive_path_of(program_data_).value_or("").c_str(), 1);
}

ScopedHostRoot::~ScopedHostRoot() {
  // Nothing a test started at this root outlives it, and no service it ran
  // reported a sanitizer fault.
  expect_processes_ended(host_root_processes(root()), "a process of the test's host root " + root().string());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "services", ec)) {
    if (entry.path().extension() != ".output") continue;
    expect_no_sanitizer_report(read_file(entry.path()), entry.path().filename().string());
  }
  platform::set_host_root(previous_root_);
  if (had_program_data_) {
    setenv("ProgramData", previous_program_data_.c_str(), 1);
  } else {
    unsetenv("ProgramData");
  }
}

std::string drive_path(const std::filesystem::path& folder) {
  namespace drives = platform::drives;
  if (auto named = drives::drive_path_of(folder)) return *named;
  const char* tmp = std::getenv("TMPDIR");
  const std::string temporary = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/";
  if (!platform::host_root().string().starts_with(temporary)) {
    ADD_FAILURE() << "no drive holds " << folder << " and the host root is no test's own";
    return {};
  }
  std::vector<drives::DriveEntry> table = drives::drive_table();
  for (char letter = 'D'; letter <= 'Z'; ++letter) {
    if (std::any_of(table.begin(), table.end(), [&](const drives::DriveEntry& e) { return e.letter == letter; })) {
      continue;
    }
    table.push_back({letter, drives::DriveType::kFixed, folder});
    if (!drives::set_drive_table(table).ok()) break;
    return std::string(1, letter) + ":\\";
  }
  ADD_FAILURE() << "no drive letter left for " << folder;
  return {};
}

#endif

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write_file failed: " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read_file failed: " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ostrel::testing
