#include "msi_packages.hpp"

#include "ostrel/platform/process.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "outside_programs.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;
namespace platform = ostrel::platform;

Result<fs::path, std::string> build_msi_package(std::string_view name, const fs::path& out_dir) {
  const fs::path sources = fs::path(OSTREL_SOURCE_DIR) / "tests" / "msi-packages";
  const fs::path out = out_dir / (std::string(name) + ".msi");
  if (auto missing = missing_program(kWixlProgram)) return fail(std::move(*missing));
  platform::ProcessOptions options;
  options.executable = kWixlProgram.path;
  options.arguments = {"-a", "x64", "-o", out.string(), (sources / (std::string(name) + ".wxs")).string()};
  options.working_directory = sources;  // the File sources are relative
  options.standard_error = platform::StdioSpec::pipe();
  auto started = platform::start_process(options);
  if (!started) return fail("wixl could not be started: " + started.error().message);
  auto err = platform::BoundedPipeReader::start(std::move(started->stderr_pipe), 65536);
  const std::uint32_t code = started->process.wait().code;
  std::string text = err ? err->join().bytes : std::string();
  if (code != 0) return fail("wixl failed with " + std::to_string(code) + ": " + text);
  return out;
}

Status<std::string> install_msiexec_standin() {
  auto installed = platform::install_system_program(platform::SystemProgram::kMsiexec, OSTREL_MSIEXEC_STANDIN);
  if (!installed) return fail(installed.error().message);
  return {};
}

Status<std::string> install_powershell_standin() {
  auto installed = platform::install_system_program(platform::SystemProgram::kPowerShell, OSTREL_POWERSHELL_STANDIN);
  if (!installed) return fail(installed.error().message);
  return {};
}

Result<std::uint32_t, std::string> run_msiexec(const std::vector<std::string>& arguments) {
  platform::ProcessOptions options;
  options.executable = platform::system_program_path(platform::SystemProgram::kMsiexec);
  options.arguments = arguments;
  auto started = platform::start_process(options);
  if (!started) return fail("msiexec.exe could not be started: " + started.error().message);
  return started->process.wait().code;
}

}  // namespace ostrel::testing
