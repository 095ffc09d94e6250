#include "cua_driver/driver_pin.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "cua_driver/worker_lines.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/drives.hpp"
#include "ostrel/platform/environment.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/path_text.hpp"
#include "ostrel/platform/system_info.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::cua_driver {
namespace {

namespace json = core::json;
namespace platform = ostrel::platform;

constexpr std::size_t kHashChunk = 65'536;
constexpr std::chrono::milliseconds kExitPoll{50};
constexpr std::chrono::milliseconds kExitWait{2000};

std::string unavailable() { return std::string(kDriverUnavailable); }

// One executable's entry: exactly {"sha256": string}.
Result<std::string, json::Error> read_pinned_digest(const json::Value& entry) {
  std::string digest;
  json::RecordReader r(entry, json::Unknown::kRefuse);
  r.required("sha256", digest);
  if (auto read = r.finish(); !read) return fail(read.error());
  return digest;
}

// The worker's temporary folder: TEMP, a drive path as Windows gives it.
std::optional<std::filesystem::path> temp_directory() {
  for (const char* name : {"TEMP", "TMP"}) {
    auto value = platform::get_env(name);
    if (!value || value->empty()) continue;
    if (auto host = platform::drives::host_path_of(*value)) return *host;
    const std::filesystem::path path(*value);
    if (path.is_absolute()) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DriverPin> read_driver_pin(std::string_view manifest) {
  auto parsed = json::parse(manifest);
  if (!parsed) return std::nullopt;
  bool available = false;
  const json::Value* executables = nullptr;
  std::uint64_t schema = 0;
  std::string version;
  json::RecordReader r(*parsed, json::Unknown::kRefuse);
  r.required("available", available)
      .required("executables", executables)
      .required("schema_version", schema)
      .required("version", version);
  if (!r.finish() || schema != 1 || !available || version != kDriverVersion) return std::nullopt;
  DriverPin pin;
  json::RecordReader files(*executables, json::Unknown::kRefuse);
  files.required(kDriverTreeFile, pin.tree_sha256, read_pinned_digest)
      .required(kDriverFile, pin.driver_sha256, read_pinned_digest);
  if (!files.finish()) return std::nullopt;
  return pin;
}

bool safe_directory(const std::filesystem::path& path) {
  auto entry = platform::query_entry(path);
  return entry && entry->kind == platform::EntryKind::kDirectory && !entry->has_reparse_attribute();
}

Status<std::string> verify_pinned_file(const std::filesystem::path& path, std::string_view sha256,
                                       platform::ExecutableImage* image) {
  auto entry = platform::query_entry(path);
  if (!entry || entry->kind != platform::EntryKind::kRegularFile || entry->has_reparse_attribute() ||
      !platform::is_hex_text(sha256, 64)) {
    return fail(unavailable());
  }
  auto file = platform::open_file(path, platform::OpenOptions{});
  if (!file) return fail(unavailable());
  core::Sha256Stream digest;
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (;;) {
    auto n = file->read(chunk);
    if (!n) return fail(unavailable());
    if (*n == 0) break;
    const std::span<const std::uint8_t> bytes(chunk.data(), *n);
    if (!digest.update(bytes)) return fail(unavailable());
    // What runs is what was hashed, whatever becomes of the file.
    if (image != nullptr &&
        !image->append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())).ok()) {
      return fail(unavailable());
    }
  }
  if (!platform::equals_ignoring_ascii_case(digest.finish_hex(), sha256)) return fail(unavailable());
  if (image != nullptr && !image->seal().ok()) return fail(unavailable());
  return {};
}

Status<std::string> verify_driver_folder(const std::filesystem::path& folder, std::string_view manifest,
                                         platform::ExecutableImage* image) {
  auto pin = read_driver_pin(manifest);
  if (!pin || !safe_directory(folder)) return fail(unavailable());
  if (!verify_pinned_file(folder / kDriverFile, pin->driver_sha256, image)) return fail(unavailable());
  if (!verify_pinned_file(folder / kDriverTreeFile, pin->tree_sha256)) return fail(unavailable());
  return {};
}

std::optional<std::filesystem::path> driver_folder() {
  auto self = platform::current_executable_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path() / kDriverFolderName;
}

bool bundled_driver_available() {
  static const bool available = [] {
    auto folder = driver_folder();
    return folder.has_value() && verify_driver_folder(*folder, kDriverPinManifest).ok();
  }();
  return available;
}

std::vector<std::string> driver_environment(const std::filesystem::path& run_directory) {
  const std::string run = platform::path_utf8(run_directory);
  return {
      "DO_NOT_TRACK=1",
      "CUA_DRIVER_RS_TELEMETRY_ENABLED=false",
      "CUA_DRIVER_RECORDING_ENABLED=false",
      "CUA_HOME=" + run,
      "HOME=" + run,
      "USERPROFILE=" + run,
      "APPDATA=" + run,
      "LOCALAPPDATA=" + run,
      "SystemRoot=" + platform::get_env("SystemRoot").value_or(""),
      "WINDIR=" + platform::get_env("WINDIR").value_or(""),
      "TEMP=" + run,
      "TMP=" + run,
  };
}

DriverRuntime::DriverRuntime(platform::Process process, std::filesystem::path run_directory)
    : process_(std::move(process)), run_directory_(std::move(run_directory)) {}

DriverRuntime::~DriverRuntime() {
  terminate();
  const auto until = std::chrono::steady_clock::now() + kExitWait;
  while (!process_.exit_status() && std::chrono::steady_clock::now() < until) {
    (void)process_.wait_for(kExitPoll);
  }
  (void)platform::remove_directory_tree(run_directory_);
}

void DriverRuntime::terminate() { (void)process_.terminate(1); }

Result<StartedDriver, std::string> start_driver_in(const std::filesystem::path& folder, std::string_view manifest,
                                                   const std::filesystem::path& temp_directory) {
  auto image = platform::ExecutableImage::create();
  if (!image || !verify_driver_folder(folder, manifest, &*image)) return fail(unavailable());
  const std::filesystem::path run =
      temp_directory / ("ostrel-cua-" + std::to_string(platform::current_process_id()) + "-" +
                        std::to_string(unix_ms(*core::system_clocks().wall)));
  if (!platform::create_directory(run)) return fail(unavailable());
  platform::ProcessOptions options;
  options.executable = folder / kDriverFile;
  options.image = &*image;
  options.arguments = {"mcp", "--direct"};
  options.environment = platform::child_environment(driver_environment(run));
  options.working_directory = run;
  options.standard_input = platform::StdioSpec::pipe();
  options.standard_output = platform::StdioSpec::pipe();
  options.standard_error = platform::StdioSpec::null();
  auto started = platform::start_process(options);
  if (!started) {
    (void)platform::remove_directory_tree(run);
    return fail(unavailable());
  }
  StartedDriver out;
  out.runtime = std::make_unique<DriverRuntime>(std::move(started->process), run);
  out.input = std::move(started->stdin_pipe);
  out.output = std::move(started->stdout_pipe);
  return out;
}

Result<StartedDriver, std::string> start_driver() {
  auto folder = driver_folder();
  auto temp = temp_directory();
  if (!folder || !temp) return fail(unavailable());
  return start_driver_in(*folder, kDriverPinManifest, *temp);
}

}  // namespace ostrel::service::cua_driver
