#include "ostrel/platform/known_folders.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "fault_points.hpp"

namespace ostrel::platform {

Result<std::filesystem::path, HResult> program_data_directory_with_hresult() {
  if (auto code = faults::take("SHGetKnownFolderPath")) return fail(static_cast<HResult>(*code));
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    ::CoTaskMemFree(path);
    return fail(static_cast<HResult>(static_cast<std::uint32_t>(hr)));
  }
  std::filesystem::path folder = path != nullptr ? std::filesystem::path(path) : std::filesystem::path();
  ::CoTaskMemFree(path);
  if (folder.empty()) return fail(hresult::kUnexpected);
  return folder;
}

std::filesystem::path program_data_directory() {
  auto folder = program_data_directory_with_hresult();
  return folder.ok() ? std::move(folder).value() : std::filesystem::path();
}

std::filesystem::path default_data_directory() {
  return program_data_directory() / "OstrelControl" / "Agent";
}

}  // namespace ostrel::platform
