#include "reports/inventory/windows_inventory.hpp"

#include <cmath>
#include <condition_variable>
#include <utility>

#include "base/json_reader.hpp"
#include "base/program_runner.hpp"
#include "ostrel/platform/registry.hpp"
#include "ostrel/platform/sessions.hpp"
#include "ostrel/platform/system_programs.hpp"
#include "ostrel/platform/unicode.hpp"
#include "ostrel/platform/utf16.hpp"
#include "ostrel/script_texts/windows_report_scripts.hpp"

namespace ostrel::core::inventory::windows_inventory {
namespace {

namespace platform = ostrel::platform;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::size_t kScriptOutputLimit = 65536;

bool recent(const MonotonicClock& clock, SteadyTime t) { return clock.now() - t < kFreshness; }

// Parses trimmed script output and reads it with `read`; nothing on any fault.
template <typename T, typename F>
std::optional<T> read_output(std::string_view output, F&& read) {
  if (!platform::is_valid_utf8(output)) return std::nullopt;
  auto record = json::read_text(platform::trim_unicode_white_space(output), [&](const json::Value& v) {
    T out;
    json::RecordReader r(v, json::Unknown::kSkip);
    read(r, out);
    if (auto s = r.finish(); !s) return Result<T, json::Error>(fail(s.error()));
    return Result<T, json::Error>(std::move(out));
  });
  if (!record) return std::nullopt;
  return std::move(record).value();
}

}  // namespace


std::optional<WindowsReportMetadata> read_report_metadata(std::string_view output) {
  return read_output<WindowsReportMetadata>(output, [](json::RecordReader& r, WindowsReportMetadata& m) {
    r.optional("cpu_name", m.cpu_name)
        .required("caption", m.caption)
        .required("version", m.version)
        .required("architecture", m.architecture)
        .optional("edition", m.edition)
        .optional("reboot_required", m.reboot_required);
  });
}

std::optional<WindowsLicenseSnapshot> read_license_snapshot(std::string_view output) {
  return read_output<WindowsLicenseSnapshot>(output, [](json::RecordReader& r, WindowsLicenseSnapshot& l) {
    r.required("activation_state", l.activation_state).optional("license_name", l.license_name);
  });
}

std::optional<WindowsUpdateScan> read_update_scan(std::string_view output) {
  return read_output<WindowsUpdateScan>(
      output, [](json::RecordReader& r, WindowsUpdateScan& u) { r.required("pending_count", u.pending_count); });
}

std::optional<std::string> run_powershell_script(std::string_view script, std::chrono::milliseconds timeout) {
  // By its absolute system path: a powershell.exe found through the search
  // order could be any planted program, and it would run with the service's
  // rights and feed the inventory.
  const auto powershell = platform::system_program_path(platform::SystemProgram::kPowerShell);
  if (powershell.empty()) return std::nullopt;
  program_runner::Program program;
  program.executable = powershell;
  program.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
  // Read while it runs: each script prints one short line, and more than the
  // limit is no record anyway.
  program.output_limit = kScriptOutputLimit;
  program_runner::Watch watch;
  watch.time_limit = timeout;
  auto ran = program_runner::run(program, watch);
  if (!ran || ran->ending != program_runner::Ending::kExited || *ran->exit_code != 0) return std::nullopt;
  const platform::CapturedOutput& out = ran->output;
  if (out.error || out.truncated || out.cut_off || !platform::is_valid_utf8(out.bytes)) return std::nullopt;
  return out.bytes;
}

std::optional<WindowsReportMetadata> run_powershell_report_metadata(std::string_view script,
                                                                    std::chrono::milliseconds timeout) {
  auto out = run_powershell_script(script, timeout);
  return out ? read_report_metadata(*out) : std::nullopt;
}
std::optional<WindowsLicenseSnapshot> run_powershell_license_snapshot(std::string_view script,
                                                                      std::chrono::milliseconds timeout) {
  auto out = run_powershell_script(script, timeout);
  return out ? read_license_snapshot(*out) : std::nullopt;
}
std::optional<WindowsUpdateScan> run_powershell_update_scan(std::string_view script,
                                                            std::chrono::milliseconds timeout) {
  auto out = run_powershell_script(script, timeout);
  return out ? read_update_scan(*out) : std::nullopt;
}

// ---- Caches -------------------------------------------------------------------

template <typename T>
struct BackgroundCache {
  std::mutex mutex;
  std::optional<StoredReport<T>> value;
  std::optional<SteadyTime> last_attempt;
  bool in_flight = false;
};

struct ReportCaches::Shared {
  explicit Shared(ReportCachesOptions o) : options(std::move(o)) {}

  ReportCachesOptions options;

  // System report. Lock order: entry, then last attempt.
  std::mutex entry_mutex;
  std::optional<std::pair<SteadyTime, WindowsReportMetadata>> entry;
  std::mutex attempt_mutex;
  std::optional<SteadyTime> last_attempt;

  BackgroundCache<WindowsLicenseSnapshot> license;
  BackgroundCache<WindowsUpdateScan> updates;

  // Signalled whenever a refresh ends (tests wait on it).
  std::mutex idle_mutex;
  std::condition_variable idle;

  template <typename T>
  std::optional<StoredReport<T>> background_snapshot(BackgroundCache<T>& cache, std::string_view script,
                                                     std::optional<T> (*read)(std::string_view),
                                                     const std::shared_ptr<Shared>& self);
};

template <typename T>
std::optional<StoredReport<T>> ReportCaches::Shared::background_snapshot(BackgroundCache<T>& cache,
                                                                         std::string_view script,
                                                                         std::optional<T> (*read)(std::string_view),
                                                                         const std::shared_ptr<Shared>& self) {
  const MonotonicClock& mono = *options.clocks.monotonic;
  std::optional<StoredReport<T>> result;
  {
    std::lock_guard lock(cache.mutex);
    result = cache.value;
    if ((cache.last_attempt && recent(mono, *cache.last_attempt)) || cache.in_flight) return result;
    cache.last_attempt = mono.now();
    cache.in_flight = true;
  }
  auto body = [self, &cache, script, read] {
    std::optional<T> record;
    if (auto out = self->options.runner(script, kBackgroundReportTimeout)) record = read(*out);
    {
      std::lock_guard lock(cache.mutex);
      if (record) {
        cache.value = StoredReport<T>{unix_now_ms(*self->options.clocks.wall), std::move(*record)};
      } else {
        cache.last_attempt = self->options.clocks.monotonic->now();
      }
      cache.in_flight = false;
    }
    std::lock_guard idle_lock(self->idle_mutex);
    self->idle.notify_all();
  };
  if (!options.start_thread(std::move(body))) {
    std::lock_guard lock(cache.mutex);
    cache.in_flight = false;
    cache.last_attempt.reset();  // the next collection tries again
  }
  return result;
}

ReportCaches::ReportCaches(ReportCachesOptions options) {
  if (!options.start_thread) {
    // Called only by this object's own collections, so the group outlives it.
    options.start_thread = [group = &refreshes_](std::function<void()> body) {
      return group->start(std::string(kRefreshThreadName), std::move(body));
    };
  }
  shared_ = std::make_shared<Shared>(std::move(options));
}

ReportCaches::~ReportCaches() = default;

void ReportCaches::join_refreshes() { refreshes_.close(); }

std::optional<WindowsReportMetadata> ReportCaches::system_report() {
  Shared& s = *shared_;
  const MonotonicClock& mono = *s.options.clocks.monotonic;
  std::lock_guard entry_lock(s.entry_mutex);
  std::optional<WindowsReportMetadata> result;
  if (s.entry) {
    result = s.entry->second;
    if (recent(mono, s.entry->first)) return result;
  }
  {
    std::lock_guard attempt_lock(s.attempt_mutex);
    if (s.last_attempt && recent(mono, *s.last_attempt)) return result;
    s.last_attempt = mono.now();
  }
  if (auto out = s.options.runner(script_texts::kSystemReport, kSystemReportTimeout)) {
    if (auto record = read_report_metadata(*out)) {
      s.entry.emplace(mono.now(), *record);
      return record;
    }
  }
  return result;
}

std::optional<StoredReport<WindowsLicenseSnapshot>> ReportCaches::license_snapshot() {
  return shared_->background_snapshot(shared_->license, script_texts::kLicenseSnapshot,
                                      &read_license_snapshot, shared_);
}

std::optional<StoredReport<WindowsUpdateScan>> ReportCaches::update_scan() {
  return shared_->background_snapshot(shared_->updates, script_texts::kUpdateScan, &read_update_scan,
                                      shared_);
}

bool ReportCaches::wait_until_idle(std::chrono::milliseconds timeout) {
  Shared& s = *shared_;
  auto idle = [&s] {
    std::scoped_lock lock(s.license.mutex, s.updates.mutex);
    return !s.license.in_flight && !s.updates.in_flight;
  };
  std::unique_lock lock(s.idle_mutex);
  return s.idle.wait_for(lock, timeout, idle);
}

ReportCaches& process_report_caches() {
  // Never destroyed: the service joins its refreshes before it exits
  // (join_refreshes); the system clocks live as long.
  static ReportCaches* caches = new ReportCaches(ReportCachesOptions{});
  return *caches;
}

std::optional<WindowsReportMetadata> cached_synchronous_snapshot() { return process_report_caches().system_report(); }

// ---- BIOS labels ----------------------------------------------------------------

std::optional<std::string> system_bios_label(std::string_view value_name) {
  namespace reg = platform::registry;
  constexpr std::size_t kUnits = 257;
  std::u16string name = platform::utf16::from_utf8_lossy(value_name);
  std::vector<std::uint8_t> buffer(kUnits * 2, 0);
  reg::ValueReport report;
  auto status = reg::get_value(reg::local_machine(), u"HARDWARE\\DESCRIPTION\\System\\BIOS", name, reg::kRrfRtRegSz,
                               std::span<std::uint8_t>(buffer), &report);
  if (!status) return std::nullopt;
  const std::u16string units = platform::utf16::units_from_le_bytes(buffer);
  std::size_t length = units.find(u'\0');
  if (length == std::u16string::npos || length > 256) return std::nullopt;
  auto text = platform::utf16::to_utf8(std::u16string_view(units).substr(0, length));
  if (!text) return std::nullopt;
  const std::string_view trimmed = platform::trim_unicode_white_space(text.value());
  if (trimmed.empty()) return std::nullopt;
  // Decode again to look at every character (C0, DEL and C1 controls).
  auto scalars = platform::utf16::from_utf8(trimmed);
  if (!scalars) return std::nullopt;
  for (char16_t u : scalars.value()) {
    if (platform::is_control_character(u)) return std::nullopt;
  }
  return std::string(trimmed);
}

// ---- Processor load -------------------------------------------------------------

std::optional<float> cpu_load_between(const platform::SystemTimes& previous, const platform::SystemTimes& current) {
  const auto delta = [](std::uint64_t before, std::uint64_t after) { return after > before ? after - before : 0; };
  const std::uint64_t kernel = delta(previous.kernel, current.kernel);
  const std::uint64_t user = delta(previous.user, current.user);
  const std::uint64_t total = kernel + user;
  if (total == 0) return std::nullopt;
  const std::uint64_t idle = delta(previous.idle, current.idle);
  const std::uint64_t busy = total > idle ? total - idle : 0;
  const auto load = static_cast<float>(static_cast<double>(busy) * 100.0 / static_cast<double>(total));
  if (!std::isfinite(load)) return std::nullopt;
  return std::min(load, 100.0f);
}

std::optional<float> CpuLoadMeter::sample(const std::optional<platform::SystemTimes>& current) {
  if (!current) return std::nullopt;
  std::lock_guard lock(mutex_);
  std::optional<float> load;
  if (previous_) load = cpu_load_between(*previous_, *current);
  previous_ = *current;
  return load;
}

CpuLoadMeter& process_cpu_load_meter() {
  static CpuLoadMeter meter;
  return meter;
}

// ---- Host calls -------------------------------------------------------------------

std::uint32_t HostCalls::computer_name(std::span<char16_t> buffer, std::uint32_t& size) const {
  return platform::physical_dns_host_name(buffer, size);
}

std::optional<platform::OsVersionNumbers> HostCalls::os_version() const {
  auto v = platform::os_version_numbers();
  if (!v) return std::nullopt;
  return v.value();
}

std::uint32_t HostCalls::active_processor_count() const { return platform::active_processor_count(); }

std::optional<platform::MemoryStatus> HostCalls::memory_status() const {
  auto m = platform::memory_status();
  if (!m) return std::nullopt;
  return m.value();
}

std::uint32_t HostCalls::logical_drives() const { return platform::drives::logical_drives(); }

platform::drives::DriveType HostCalls::drive_type(std::string_view root_path) const {
  return platform::drives::drive_type(root_path);
}

std::optional<platform::drives::DiskSpace> HostCalls::disk_free_space(std::string_view root_path) const {
  auto s = platform::drives::disk_free_space(root_path);
  if (!s) return std::nullopt;
  return s.value();
}

std::optional<platform::SystemTimes> HostCalls::system_times() const {
  auto t = platform::system_times();
  if (!t) return std::nullopt;
  return t.value();
}

std::uint32_t HostCalls::active_console_session_id() const { return platform::sessions::active_console_session_id(); }

std::optional<std::vector<std::uint8_t>> HostCalls::session_user_name(std::uint32_t session_id) const {
  auto buffer = platform::sessions::query_session_information(session_id, platform::sessions::InfoClass::kUserName);
  if (!buffer) return std::nullopt;
  return buffer->bytes();  // the buffer itself is released here
}

std::optional<std::vector<std::uint8_t>> HostCalls::session_information(std::uint32_t session_id,
                                                                        platform::sessions::InfoClass info) const {
  auto buffer = platform::sessions::query_session_information(session_id, info);
  if (!buffer) return std::nullopt;
  return buffer->bytes();
}

std::optional<std::string> HostCalls::bios_label(std::string_view value_name) const {
  return system_bios_label(value_name);
}

const HostCalls& system_host_calls() {
  static const HostCalls calls;
  return calls;
}

}  // namespace ostrel::core::inventory::windows_inventory
