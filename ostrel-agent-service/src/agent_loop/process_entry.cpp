#include "agent_loop/process_entry.hpp"

#include <limits>

#include "base/agent_logging.hpp"
#include "capture/capture_worker.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/process.hpp"
#include "ostrel/platform/unicode.hpp"
#include "session_host/capture_helper.hpp"
#include "cua_driver/worker.hpp"
#include "input/input_broker/desktop_state.hpp"
#include "support_runtime/support_ui.hpp"
#include "agent_loop/windows_host.hpp"

namespace ostrel::service {
namespace {

std::string text_of(const CaptureWorkerArguments& v, CaptureWorkerArgument position) {
  switch (position) {
    case CaptureWorkerArgument::kDesktop: return encode_desktop_name(v.desktop);
    case CaptureWorkerArgument::kHelperPid: return std::to_string(v.helper_pid);
    case CaptureWorkerArgument::kGeneration: return std::to_string(v.generation);
    case CaptureWorkerArgument::kSequenceFloor: return std::to_string(v.sequence_floor);
    case CaptureWorkerArgument::kCpuSafe: return v.cpu_safe ? "1" : "0";
    case CaptureWorkerArgument::kControlReadHandle: return std::to_string(v.control_read_handle);
    case CaptureWorkerArgument::kFrameWriteHandle: return std::to_string(v.frame_write_handle);
  }
  return {};
}

// Parses one position into `v`; false when the text is not valid there.
bool parse_position(CaptureWorkerArguments& v, CaptureWorkerArgument position, std::string_view text) {
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  auto u64_into = [&](std::uint64_t& out, std::uint64_t max) {
    const auto parsed = parse_unsigned(text, max);
    if (parsed) out = *parsed;
    return parsed.has_value();
  };
  switch (position) {
    case CaptureWorkerArgument::kDesktop: {
      auto decoded = decode_desktop_name(text);
      if (decoded) v.desktop = std::move(*decoded);
      return decoded.has_value();
    }
    case CaptureWorkerArgument::kHelperPid: {
      const auto parsed = parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
      if (parsed) v.helper_pid = static_cast<std::uint32_t>(*parsed);
      return parsed.has_value();
    }
    case CaptureWorkerArgument::kGeneration: return u64_into(v.generation, kU64);
    case CaptureWorkerArgument::kSequenceFloor: return u64_into(v.sequence_floor, kU64);
    case CaptureWorkerArgument::kCpuSafe: {
      const auto parsed = parse_unsigned(text, std::numeric_limits<std::uint8_t>::max());
      if (!parsed || *parsed > 1) return false;
      v.cpu_safe = *parsed == 1;
      return true;
    }
    case CaptureWorkerArgument::kControlReadHandle: return u64_into(v.control_read_handle, kU64);
    case CaptureWorkerArgument::kFrameWriteHandle: return u64_into(v.frame_write_handle, kU64);
  }
  return false;
}

int run_service_mode(const ProcessEntries& entries) {
  auto dispatched = entries.run_service_dispatcher();
  if (!dispatched) entries.log(std::string(kDispatcherFailedPrefix) + dispatched.error());
  return 0;
}

}  // namespace

ProcessMode select_mode(std::span<const std::string> arguments) {
  if (arguments.size() < 2) return ProcessMode::kService;
  const std::string& selector = arguments[1];
  if (selector == kCuaWorkerSwitch) return ProcessMode::kCuaWorker;
  if (selector == kSupportUiSwitch) return ProcessMode::kSupportUi;
  if (selector == kCaptureHelperSwitch) return ProcessMode::kCaptureHelper;
  if (selector == kCaptureWorkerSwitch) return ProcessMode::kCaptureWorker;
  return ProcessMode::kService;
}

std::string encode_desktop_name(std::string_view name) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size() * 2);
  for (char c : name) {
    const auto byte = static_cast<std::uint8_t>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

std::optional<std::string> decode_desktop_name(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // Two digits: the number parser's leading "+" is no digit here.
    if (!platform::is_hex_digit(hex[i]) || !platform::is_hex_digit(hex[i + 1])) return std::nullopt;
    const auto byte = parse_unsigned(hex.substr(i, 2), 0xFF, 16);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<char>(*byte));
  }
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  if (!core::input_broker::valid_input_desktop_name(bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::string> build_capture_worker_arguments(const CaptureWorkerArguments& values) {
  std::vector<std::string> out;
  out.reserve(1 + kCaptureWorkerArgumentOrder.size());
  out.emplace_back(kCaptureWorkerSwitch);
  for (CaptureWorkerArgument position : kCaptureWorkerArgumentOrder) out.push_back(text_of(values, position));
  return out;
}

std::optional<CaptureWorkerArguments> parse_capture_worker_arguments(std::span<const std::string> values) {
  CaptureWorkerArguments parsed;
  bool all_valid = true;
  for (std::size_t i = 0; i < kCaptureWorkerArgumentOrder.size(); ++i) {
    const bool valid = i < values.size() && parse_position(parsed, kCaptureWorkerArgumentOrder[i], values[i]);
    all_valid = all_valid && valid;
  }
  if (!all_valid) return std::nullopt;
  return parsed;
}

std::string_view message(CaptureHelperRefusal refusal) {
  switch (refusal) {
    case CaptureHelperRefusal::kMissingOrUnsupportedDesktop: return kCaptureHelperBadDesktop;
    case CaptureHelperRefusal::kInvalidEndpoint: return kCaptureHelperBadEndpoint;
  }
  return kCaptureHelperBadDesktop;
}

Result<CaptureHelperArguments, CaptureHelperRefusal> parse_capture_helper_arguments(
    std::span<const std::string> values, const EndpointNormalizer& normalize) {
  if (values.size() < 2 || values[0] != kCaptureHelperDesktopMode) {
    return fail(CaptureHelperRefusal::kMissingOrUnsupportedDesktop);
  }
  auto endpoint = normalize(values[1]);
  if (!endpoint) return fail(CaptureHelperRefusal::kInvalidEndpoint);
  CaptureHelperArguments parsed;
  parsed.endpoint = std::move(*endpoint);
  for (const std::string& extra : values.subspan(2)) {
    if (extra == kCpuSafeModeFlag) parsed.cpu_safe_mode = true;
  }
  return parsed;
}

ProcessEntries default_process_entries() {
  ProcessEntries entries;
  entries.run_cua_worker = []() -> bool {
    // The service gives a worker two seconds to end after its result, and
    // nothing is left to unwind: the process ends as soon as it is written.
    platform::exit_process(cua_driver::run_worker_stdio() ? 0 : 1);
  };
  entries.run_support_ui = [] { return support_runtime::run_ui_stdio(); };
  entries.run_capture_helper = [](const std::string& endpoint, bool cpu_safe_mode) {
    run_capture_helper(endpoint, cpu_safe_mode);
  };
  entries.run_capture_worker = [](const CaptureWorkerArguments& a) {
    run_capture_worker(a);
    // Threads that serve for the life of the process may still be blocked
    // in a read or an accept: the process ends here, with nothing to unwind.
    platform::exit_process(0);
  };
  entries.normalize_capture_control_endpoint = [](std::string_view api_base) {
    return normalize_capture_control_endpoint(api_base);
  };
  entries.run_service_dispatcher = []() -> Status<std::string> {
    auto dispatched = windows_host::run();
    if (!dispatched) return fail(dispatched.error().message());
    return {};
  };
  entries.log = [](std::string_view line) { core::log_agent_event(line); };
  return entries;
}

int run_process(std::span<const std::string> arguments, const ProcessEntries& entries) {
  const ProcessMode mode = select_mode(arguments);
  switch (mode) {
    case ProcessMode::kService:
      return run_service_mode(entries);
    case ProcessMode::kCuaWorker:
    case ProcessMode::kSupportUi: {
      // These roles take no arguments; anything more is refused unrun and unlogged.
      if (arguments.size() > 2) return 1;
      const bool succeeded = mode == ProcessMode::kCuaWorker ? entries.run_cua_worker() : entries.run_support_ui();
      return succeeded ? 0 : 1;
    }
    case ProcessMode::kCaptureHelper: {
      auto parsed = parse_capture_helper_arguments(arguments.subspan(2), entries.normalize_capture_control_endpoint);
      if (!parsed) {
        entries.log(message(parsed.error()));
        return 0;
      }
      entries.run_capture_helper(parsed->endpoint, parsed->cpu_safe_mode);
      return 0;
    }
    case ProcessMode::kCaptureWorker: {
      auto parsed = parse_capture_worker_arguments(arguments.subspan(2));
      if (!parsed) {
        entries.log(kCaptureWorkerBadArguments);
        return 0;
      }
      entries.run_capture_worker(*parsed);
      return 0;
    }
  }
  return 0;
}

}  // namespace ostrel::service
