#include "job_cgroups_linux.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "proc_stat_linux.hpp"

namespace ostrel::platform::job_cgroups {
namespace {

namespace fs = std::filesystem;

struct Mount {
  fs::path point;
  std::string root;  // the mount's root within its hierarchy
};

// Mounted hierarchies: v1 by controller name, the unified one under "".
std::map<std::string, Mount> mounts() {
  std::map<std::string, Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    fields >> id >> parent >> device >> root >> point >> options;
    while (fields >> word && word != "-") {
    }
    std::string type, source, super;
    fields >> type >> source >> super;
    if (type == "cgroup2") {
      out.emplace("", Mount{point, root});
    } else if (type == "cgroup") {
      std::istringstream names(super);
      std::string name;
      while (std::getline(names, name, ',')) {
        if (name == "pids" || name == "memory") out.emplace(name, Mount{point, root});
      }
    }
  }
  return out;
}

// This process's cgroup path in each hierarchy, by controller ("" unified).
std::map<std::string, std::string> own_cgroups() {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      out.emplace("", path);
      continue;
    }
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) out.emplace(name, path);
  }
  return out;
}

fs::path folder_of(const Mount& mount, std::string path) {
  // A mount of part of the hierarchy shows that part at its mount point.
  if (mount.root != "/" && path.starts_with(mount.root)) path = path.substr(mount.root.size());
  return mount.point / fs::path(path).relative_path();
}

Status<IoError> write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  if (!out) return fail(IoError::from_errno(errno != 0 ? errno : EACCES));
  out << text;
  out.flush();
  if (!out) return fail(IoError::from_errno(errno != 0 ? errno : EINVAL));
  return {};
}

bool file_lists(const fs::path& file, std::string_view word) {
  std::ifstream in(file);
  std::string item;
  while (in >> item) {
    if (item == word || item == "+" + std::string(word)) return true;
  }
  return false;
}

constexpr std::string_view kFolderPrefix = "ostrel-job-";

std::string job_folder_name() {
  static std::atomic<std::uint64_t> counter{0};
  return std::string(kFolderPrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1) + 1);
}

// Job folders whose creating process has gone (it crashed, or a member whose
// termination was refused outlived its job) are removed once empty.
void remove_stale_folders(const fs::path& parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
    std::uint32_t owner = 0;
    const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), owner);
    if (err != std::errc() || end == rest.data() || posix::read_proc_stat(owner)) continue;
    (void)::rmdir(entry.path().c_str());
  }
}

Status<IoError> make_folder(const fs::path& folder, std::vector<fs::path>& made) {
  remove_stale_folders(folder.parent_path());
  std::error_code ec;
  if (!fs::create_directory(folder, ec) || ec) {
    return fail(IoError::from_errno(ec ? ec.value() : EEXIST));
  }
  made.push_back(folder);
  return {};
}

Status<IoError> limit_v1(const std::map<std::string, Mount>& hierarchies, const std::map<std::string, std::string>& own,
                         const std::string& controller, const std::string& name, const JobLimits& limits,
                         std::vector<fs::path>& made) {
  auto mount = hierarchies.find(controller);
  auto path = own.find(controller);
  if (mount == hierarchies.end() || path == own.end()) return fail(IoError::from_errno(ENOSYS));
  const fs::path folder = folder_of(mount->second, path->second) / name;
  if (auto s = make_folder(folder, made); !s) return s;
  if (controller == "pids") return write_file(folder / "pids.max", std::to_string(*limits.active_processes));
  const std::string bytes = std::to_string(*limits.job_memory_bytes);
  if (auto s = write_file(folder / "memory.limit_in_bytes", bytes); !s) return s;
  // With swap accounting, swapped-out pages count too.
  if (fs::exists(folder / "memory.memsw.limit_in_bytes")) return write_file(folder / "memory.memsw.limit_in_bytes", bytes);
  return {};
}

Status<IoError> limit_v2(const Mount& mount, const std::string& own, const std::string& name, const JobLimits& limits,
                         std::vector<fs::path>& made) {
  const fs::path parent = folder_of(mount, own);
  for (const char* controller : {"pids", "memory"}) {
    const bool needed = std::string_view(controller) == "pids" ? limits.active_processes.has_value()
                                                               : limits.job_memory_bytes.has_value();
    if (!needed || file_lists(parent / "cgroup.subtree_control", controller)) continue;
    if (!file_lists(parent / "cgroup.controllers", controller)) return fail(IoError::from_errno(ENOSYS));
    // Refused while processes live in the parent (other than at the root).
    if (auto s = write_file(parent / "cgroup.subtree_control", std::string("+") + controller); !s) return s;
  }
  const fs::path folder = parent / name;
  if (auto s = make_folder(folder, made); !s) return s;
  if (limits.active_processes) {
    if (auto s = write_file(folder / "pids.max", std::to_string(*limits.active_processes)); !s) return s;
  }
  if (limits.job_memory_bytes) {
    if (auto s = write_file(folder / "memory.max", std::to_string(*limits.job_memory_bytes)); !s) return s;
    if (fs::exists(folder / "memory.swap.max")) return write_file(folder / "memory.swap.max", "0");
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>, IoError> create(const JobLimits& limits) {
  std::vector<fs::path> made;
  if (!limits.active_processes && !limits.job_memory_bytes) return made;
  const auto hierarchies = mounts();
  const auto own = own_cgroups();
  const std::string name = job_folder_name();
  Status<IoError> status;
  const bool v1 = (!limits.active_processes || hierarchies.count("pids") != 0) &&
                  (!limits.job_memory_bytes || hierarchies.count("memory") != 0);
  if (v1) {
    if (limits.active_processes) status = limit_v1(hierarchies, own, "pids", name, limits, made);
    if (status.ok() && limits.job_memory_bytes) status = limit_v1(hierarchies, own, "memory", name, limits, made);
  } else if (auto unified = hierarchies.find(""); unified != hierarchies.end() && own.count("") != 0) {
    status = limit_v2(unified->second, own.at(""), name, limits, made);
  } else {
    status = fail(IoError::make(IoErrorKind::kOther, "no cgroup controller for the job's limits is mounted", ENOSYS));
  }
  if (!status.ok()) {
    remove(made);
    return fail(status.error());
  }
  return made;
}

void remove(const std::vector<fs::path>& folders) {
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A reaped process leaves its cgroup a moment later.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (::rmdir(it->c_str()) == 0 || errno != EBUSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace ostrel::platform::job_cgroups
