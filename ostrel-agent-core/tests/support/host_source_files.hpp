// SourceFiles for tests on plain host files: drive C: of the host layer's
// drive table, every other letter is missing. Links anywhere on a path and
// files with a second link are refused, as the real facility refuses them.
#pragma once

#include <filesystem>

#include "reports/device_diagnostics/source_files.hpp"

namespace ostrel::core::testing {

class HostSourceFiles final : public device_diagnostics::SourceFiles {
 public:
  // The host path of a "C:\..." path; empty for anything else.
  static std::filesystem::path host_path(std::string_view path);

  Result<std::string, device_diagnostics::FileError> program_data() override;
  Result<std::unique_ptr<device_diagnostics::SourceFile>, device_diagnostics::FileError> open_regular(
      std::string_view path) override;
  Result<std::vector<std::string>, device_diagnostics::FileError> list_folder(std::string_view path,
                                                                              std::size_t max_names) override;

  bool fail_program_data = false;
};

}  // namespace ostrel::core::testing
