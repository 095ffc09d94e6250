#include "tray_runtime/session_activity.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/clock.hpp"
#include "base/json_reader.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/system_info.hpp"

namespace ostrel::service::tray_runtime {
namespace {

namespace pf = platform;
namespace json = core::json;
using core::saturating_add;

std::mutex g_directory_mutex;
std::optional<std::filesystem::path> g_directory;  // DATA_DIRECTORY: set once
std::atomic<std::uint64_t> g_temp_id{1};           // TEMP_ID

std::optional<std::filesystem::path> lease_directory() {
  std::lock_guard lock(g_directory_mutex);
  return g_directory;
}

}  // namespace

std::string lease_text(std::uint64_t active_until_ms) {
  return R"({"active_until_ms":)" + std::to_string(active_until_ms) + R"(,"schema_version":1})";
}

Result<Lease, json::Error> parse_lease(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<Lease, json::Error> {
    Lease lease;
    json::RecordReader r(value, json::Unknown::kRefuse);
    r.required("active_until_ms", lease.active_until_ms).required("schema_version", lease.schema_version);
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return lease;
  });
}

Status<std::string> configure_session_activity(const std::filesystem::path& data_directory) {
  auto entry = pf::query_entry(data_directory);
  if (!entry) return fail(std::string(kInspectFailedPrefix) + entry.error().text());
  if (!entry->exists()) {
    auto opened = pf::open_directory(data_directory);
    return fail(std::string(kInspectFailedPrefix) + (opened ? std::string("not found") : opened.error().text()));
  }
  if (entry->kind != pf::EntryKind::kDirectory) return fail(std::string(kUntrustedDirectory));
  {
    std::lock_guard lock(g_directory_mutex);
    if (g_directory) return fail(std::string(kAlreadyConfigured));
    g_directory = data_directory;
  }
  (void)pf::remove_file(data_directory / std::string(kLeaseFileName));
  return {};
}

void adopt_session_activity_directory(const std::filesystem::path& data_directory) {
  std::lock_guard lock(g_directory_mutex);
  if (!g_directory) g_directory = data_directory;
}

void record_rtc_session_activity(bool active) {
  const auto directory = lease_directory();
  if (!directory) return;
  const std::filesystem::path target = *directory / std::string(kLeaseFileName);
  if (!active) {
    (void)pf::remove_file(target);
    return;
  }
  const std::uint64_t now = core::unix_ms_saturating(std::chrono::system_clock::now());
  (void)atomic_replace_json(target, lease_text(saturating_add(now, kLeaseLengthMs)));
}

std::optional<std::uint64_t> read_session_lease(const std::filesystem::path& data_directory, std::uint64_t now) {
  auto file = pf::open_file(data_directory / std::string(kLeaseFileName),
                            pf::OpenOptions{pf::FileAccess::kRead, pf::FileDisposition::kOpenExisting, true});
  if (!file) return std::nullopt;
  auto bytes = file->read_to_end(kMaxLeaseBytes);
  if (!bytes) return std::nullopt;
  auto lease = parse_lease(*bytes);
  if (!lease || lease->schema_version != 1) return std::nullopt;
  if (lease->active_until_ms < now || lease->active_until_ms > saturating_add(now, kLeaseAcceptanceWindowMs)) {
    return std::nullopt;
  }
  return lease->active_until_ms;
}

Status<std::string> atomic_replace_json(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temporary = target;
  temporary += "." + std::to_string(pf::current_process_id()) + "." + std::to_string(g_temp_id.fetch_add(1)) + ".tmp";
  core::StateFileWrite write{target, temporary, core::TemporaryCreation::kCreateNew, true};
  if (auto replaced = core::replace_atomically(write, bytes); !replaced) return fail(replaced.error().text());
  return {};
}

void reset_session_activity_for_testing() {
  std::lock_guard lock(g_directory_mutex);
  g_directory.reset();
  g_temp_id.store(1);
}

}  // namespace ostrel::service::tray_runtime
