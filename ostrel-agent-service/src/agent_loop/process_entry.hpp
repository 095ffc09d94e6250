// Process entry of the service executable: picks the mode from the first
// argument, parses the arguments of the chosen helper role, calls its entry
// and turns the outcome into the process exit code. Called once, from `main`
// on the main thread; the parsers and the desktop-name codec are pure and may
// run on any thread (the capture helper builds its worker command line with
// them).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

enum class ProcessMode : std::uint8_t {
  kService,
  kCuaWorker,
  kSupportUi,
  kCaptureHelper,
  kCaptureWorker,
};

inline constexpr std::string_view kCuaWorkerSwitch = "--cua-worker";
inline constexpr std::string_view kSupportUiSwitch = "--support-ui";
inline constexpr std::string_view kCaptureHelperSwitch = "--capture-helper";
inline constexpr std::string_view kCaptureWorkerSwitch = "--capture-worker";
inline constexpr std::string_view kCaptureHelperDesktopMode = "active";
inline constexpr std::string_view kCpuSafeModeFlag = "--cpu-safe-mode";

inline constexpr std::string_view kDispatcherFailedPrefix = "Ostrel service dispatcher failed: ";
inline constexpr std::string_view kCaptureHelperBadDesktop =
    "capture helper refused missing or unsupported desktop argument";
inline constexpr std::string_view kCaptureHelperBadEndpoint = "capture helper refused an invalid Gateway endpoint";
inline constexpr std::string_view kCaptureWorkerBadArguments = "capture worker rejected invalid launch arguments";

// `arguments` is the whole command line, the program path first.
ProcessMode select_mode(std::span<const std::string> arguments);

// The unsigned parse of command-line integers.
using core::encoding::parse_unsigned;

// Each UTF-8 byte of `name` as two lowercase hexadecimal digits.
std::string encode_desktop_name(std::string_view name);
// The reverse, refusing an empty or odd-length text, a pair that is not a
// byte, bytes that are not UTF-8 and names the input broker does not accept.
std::optional<std::string> decode_desktop_name(std::string_view hex);

// The seven positional values after "--capture-worker". The fourth is the
// highest frame sequence the helper has taken so far.
struct CaptureWorkerArguments {
  std::string desktop;  // decoded
  std::uint32_t helper_pid = 0;
  std::uint64_t generation = 0;
  std::uint64_t sequence_floor = 0;
  bool cpu_safe = false;
  std::uint64_t control_read_handle = 0;
  std::uint64_t frame_write_handle = 0;

  friend bool operator==(const CaptureWorkerArguments&, const CaptureWorkerArguments&) = default;
};

enum class CaptureWorkerArgument : std::uint8_t {
  kDesktop,
  kHelperPid,
  kGeneration,
  kSequenceFloor,
  kCpuSafe,
  kControlReadHandle,
  kFrameWriteHandle,
};

// The one order of the positions, for the builder and the parser alike.
inline constexpr std::array<CaptureWorkerArgument, 7> kCaptureWorkerArgumentOrder = {
    CaptureWorkerArgument::kDesktop,        CaptureWorkerArgument::kHelperPid,
    CaptureWorkerArgument::kGeneration,     CaptureWorkerArgument::kSequenceFloor,
    CaptureWorkerArgument::kCpuSafe,        CaptureWorkerArgument::kControlReadHandle,
    CaptureWorkerArgument::kFrameWriteHandle,
};

// The arguments after the program path: the switch, then the seven values.
std::vector<std::string> build_capture_worker_arguments(const CaptureWorkerArguments& values);
// `values` are the arguments after the switch; those after the seventh are
// ignored. Every position is parsed, also after a failed one.
std::optional<CaptureWorkerArguments> parse_capture_worker_arguments(std::span<const std::string> values);

struct CaptureHelperArguments {
  std::string endpoint;  // normalised
  bool cpu_safe_mode = false;

  friend bool operator==(const CaptureHelperArguments&, const CaptureHelperArguments&) = default;
};

enum class CaptureHelperRefusal : std::uint8_t { kMissingOrUnsupportedDesktop, kInvalidEndpoint };
std::string_view message(CaptureHelperRefusal refusal);

// `values` are the arguments after the switch: mode, API base, extras.
using EndpointNormalizer = std::function<std::optional<std::string>(std::string_view api_base)>;
Result<CaptureHelperArguments, CaptureHelperRefusal> parse_capture_helper_arguments(
    std::span<const std::string> values, const EndpointNormalizer& normalize);

// The role entries `run_process` hands the parsed arguments to.
struct ProcessEntries {
  std::function<bool()> run_cua_worker;  // true: the role succeeded
  std::function<bool()> run_support_ui;
  std::function<void(const std::string& endpoint, bool cpu_safe_mode)> run_capture_helper;
  std::function<void(const CaptureWorkerArguments&)> run_capture_worker;
  EndpointNormalizer normalize_capture_control_endpoint;
  // Starts the service control dispatcher; its error text when it cannot.
  std::function<Status<std::string>()> run_service_dispatcher;
  std::function<void(std::string_view)> log;
};

// The real roles; the service mode runs windows_host::run.
ProcessEntries default_process_entries();

// The whole of `main`: returns the process exit code.
int run_process(std::span<const std::string> arguments, const ProcessEntries& entries);

}  // namespace ostrel::service
