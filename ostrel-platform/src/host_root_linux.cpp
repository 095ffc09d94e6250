#include "ostrel/platform/host_root.hpp"

#include <cstdlib>
#include <mutex>

#include "fault_points.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/known_folders.hpp"

namespace ostrel::platform {
namespace {

std::mutex& root_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path& root_slot() {
  static std::filesystem::path root = [] {
    const char* env = std::getenv("OSTREL_HOST_ROOT");
    return std::filesystem::path(env != nullptr && *env != '\0' ? env : "/var/lib/ostrel-host");
  }();
  return root;
}

}  // namespace

std::filesystem::path host_root() {
  std::lock_guard lock(root_mutex());
  return root_slot();
}

void set_host_root(const std::filesystem::path& root) {
  std::lock_guard lock(root_mutex());
  root_slot() = root;
}

std::filesystem::path program_data_directory() { return drives::system_drive_folder() / "ProgramData"; }

Result<std::filesystem::path, HResult> program_data_directory_with_hresult() {
  if (auto code = faults::take("SHGetKnownFolderPath")) return fail(static_cast<HResult>(*code));
  std::filesystem::path path = program_data_directory();
  if (path.empty()) return fail(hresult::kUnexpected);
  return path;
}

std::filesystem::path default_data_directory() {
  return program_data_directory() / "OstrelControl" / "Agent";
}

}  // namespace ostrel::platform
