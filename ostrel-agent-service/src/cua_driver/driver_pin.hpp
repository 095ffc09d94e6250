// The pinned automation driver: the manifest compiled into the program
// names the driver's version and the SHA-256 of "cua-driver.exe" and
// "cua-driver-uia.exe" in the "cua-driver" folder beside the executable;
// no driver runs unless both files hash to their pins. A run gets a private
// folder in the worker's temporary folder, a cleared environment and pipes
// for MCP, and is always ended by terminating the driver. Every failure is
// "driver_unavailable"; nothing is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua_driver/mcp.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::cua_driver {

inline constexpr std::string_view kDriverUnavailable = "driver_unavailable";
inline constexpr std::string_view kDriverVersion = "0.51.5-ostrel.1";
inline constexpr std::string_view kDriverFolderName = "cua-driver";
inline constexpr std::string_view kDriverFile = "cua-driver.exe";
inline constexpr std::string_view kDriverTreeFile = "cua-driver-uia.exe";

// The manifest of this build (written by the build from the driver it
// ships).
extern const std::string_view kDriverPinManifest;

struct DriverPin {
  std::string driver_sha256;  // "cua-driver.exe"
  std::string tree_sha256;    // "cua-driver-uia.exe"
};

// The strict reader of the manifest: exactly its four members, each once,
// with the values this build requires; nothing on any other text.
std::optional<DriverPin> read_driver_pin(std::string_view manifest);

// True when `path`, not followed, is a directory without a reparse point.
bool safe_directory(const std::filesystem::path& path);

// Checks one file against its pinned digest (64 hexadecimal digits, either
// case); with `image`, the bytes hashed are also what the image holds.
[[nodiscard]] Status<std::string> verify_pinned_file(const std::filesystem::path& path, std::string_view sha256,
                                                     platform::ExecutableImage* image = nullptr);

// The whole check of `folder` against `manifest`; with `image`, the
// verified bytes of "cua-driver.exe" end up sealed in it.
[[nodiscard]] Status<std::string> verify_driver_folder(const std::filesystem::path& folder,
                                                       std::string_view manifest,
                                                       platform::ExecutableImage* image = nullptr);

// "cua-driver" beside the running executable.
std::optional<std::filesystem::path> driver_folder();

// The check of this process's driver folder, done once and cached.
bool bundled_driver_available();

// The driver's environment: the 12 variables of a run in `run_directory`
// (besides the host layer's own entries, which the start adds).
std::vector<std::string> driver_environment(const std::filesystem::path& run_directory);

// One running driver: ending it terminates the driver, waits for its exit
// (polled every 50 ms, at most 2 s) and removes its run folder.
class DriverRuntime final : public DriverRun {
 public:
  DriverRuntime(platform::Process process, std::filesystem::path run_directory);
  ~DriverRuntime() override;
  void terminate() override;
  const std::filesystem::path& run_directory() const { return run_directory_; }
  std::uint32_t process_id() const { return process_.id(); }

 private:
  platform::Process process_;
  std::filesystem::path run_directory_;
};

// A started driver with its pipes.
struct StartedDriver {
  std::unique_ptr<DriverRuntime> runtime;
  platform::PipeHandle input;   // the driver's standard input
  platform::PipeHandle output;  // its standard output
};

// Verifies `folder` against `manifest` again, makes the run folder
// "ostrel-cua-<pid>-<unix ms>" in `temp_directory` and starts the verified
// bytes of "cua-driver.exe" as "mcp --direct" there.
Result<StartedDriver, std::string> start_driver_in(const std::filesystem::path& folder, std::string_view manifest,
                                                   const std::filesystem::path& temp_directory);

// The same for this process: its driver folder, its manifest and the
// folder its TEMP variable names.
Result<StartedDriver, std::string> start_driver();

}  // namespace ostrel::service::cua_driver
