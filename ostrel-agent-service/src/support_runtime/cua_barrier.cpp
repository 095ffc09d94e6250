#include "support_runtime/cua_barrier.hpp"

#include <algorithm>

#include "base/json_reader.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/process_snapshot.hpp"
#include "ostrel/platform/system_info.hpp"
#include "ostrel/platform/utf16.hpp"
#include "support_runtime/stored_room.hpp"
#include "support_runtime/windows_acl.hpp"

namespace ostrel::service::support_runtime {
namespace {

namespace pf = platform;

bool older_than(std::uint64_t then_ms, std::uint64_t now_ms, std::uint64_t limit_ms) {
  return now_ms > then_ms && now_ms - then_ms > limit_ms;
}

// Whether `pid` runs the same executable as this process: an agent process.
bool agent_process_running(std::uint32_t pid) {
  auto self = pf::current_executable_path();
  if (!self) return true;  // cannot tell: keep the marker
  auto process = pf::system_process_table().open_limited(pid);
  if (!process) return false;
  auto image = (*process)->image_path();
  if (!image) return true;
  auto own = pf::utf16::from_utf8(self->string());
  return !own || *image == *own;
}

struct MarkerFields {
  std::uint32_t pid = 0;
  std::uint64_t started_at_ms = 0;
};

std::optional<MarkerFields> read_marker_fields(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return std::nullopt;
  MarkerFields f;
  std::uint32_t schema = 0;
  std::uint64_t sequence = 0;
  core::json::RecordReader r(*parsed, core::json::Unknown::kRefuse);
  r.required("schema_version", schema)
      .required("pid", f.pid)
      .required("sequence", sequence)
      .required("started_at_ms", f.started_at_ms);
  if (!r.finish() || schema != 1) return std::nullopt;
  return f;
}

}  // namespace

namespace windows_barrier {

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    drop();
    mutex_ = std::move(other.mutex_);
  }
  return *this;
}

Guard::~Guard() { drop(); }

void Guard::drop() {
  if (!mutex_.valid()) return;
  (void)mutex_.release();
  mutex_.close();
}

Result<Guard, std::string> acquire(std::string name, std::chrono::milliseconds timeout) {
  auto mutex = pf::NamedMutex::create(name, kBarrierSddl);
  if (!mutex) return fail(std::string(kBarrierUnavailable));
  const auto wait = std::clamp(timeout, std::chrono::milliseconds::zero(), kMaxBarrierWait);
  switch (mutex->wait(wait)) {
    case pf::MutexWait::kAcquired:
      return Guard(std::move(mutex).value());
    case pf::MutexWait::kAbandoned:
      (void)mutex->release();
      return fail(std::string(kHandoffBusy));
    case pf::MutexWait::kTimedOut:
    case pf::MutexWait::kFailed:
      break;
  }
  return fail(std::string(kHandoffBusy));
}

}  // namespace windows_barrier

std::string barrier_name(const RuntimeConfig& config) { return std::string(kBarrierNamePrefix) + config.device_uuid; }

Result<windows_barrier::Guard, std::string> acquire_cua_barrier(std::chrono::milliseconds timeout) {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const RuntimeConfig& c = **settings;
  if (!valid_device_uuid(c.device_uuid)) return fail(std::string(kDeviceIdInvalid));
  auto guard = windows_barrier::acquire(barrier_name(c), timeout);
  if (!guard) return fail(std::move(guard).error());
  auto marker = pf::query_entry(c.state_directory / std::string(kCuaMarkerFileName));
  if (!marker || marker->exists()) return fail(std::string(kWorkerCleanupUnconfirmed));  // the guard releases
  return std::move(guard).value();
}

std::string cua_marker_text(std::uint32_t pid, std::uint64_t sequence, std::uint64_t started_at_ms) {
  return R"({"schema_version":1,"pid":)" + std::to_string(pid) + R"(,"sequence":)" + std::to_string(sequence) +
         R"(,"started_at_ms":)" + std::to_string(started_at_ms) + "}\n";
}

Result<CuaWorkerLease, std::string> begin_cua_worker() {
  auto settings = config();
  if (!settings) return fail(std::move(settings).error());
  const RuntimeConfig& c = **settings;
  if (auto prepared = prepare_state_directory(c.state_directory); !prepared) return fail(prepared.error());
  CuaWorkerLease lease;
  lease.path = c.state_directory / std::string(kCuaMarkerFileName);
  if (auto s = reject_reparse(lease.path); !s) return fail(s.error());
  lease.text = cua_marker_text(pf::current_process_id(), next_temp_sequence(), now_ms());

  auto file = pf::create_new_file(lease.path);
  if (!file) return fail(std::string(kWorkerMarkerCreateFailed));
  // A marker that could not be completed would block every later run, and
  // nobody else can have written it: it goes again.
  if (!file->write_all(lease.text).ok() || !file->flush_to_disk().ok()) {
    *file = pf::File();
    (void)pf::remove_file(lease.path);
    return fail(std::string(kWorkerMarkerWriteFailed));
  }
  if (auto protected_ = windows_acl::set_system_admin_acl(lease.path); !protected_) {
    *file = pf::File();
    (void)pf::remove_file(lease.path);
    return fail(protected_.error());
  }
  (void)file->close();
  return lease;
}

Status<std::string> finish_cua_worker(CuaWorkerLease lease) {
  if (auto s = reject_reparse(lease.path); !s) return s;
  auto file = pf::open_for_read(lease.path);
  if (!file) return fail(std::string(kWorkerCleanupUnconfirmed));
  auto bytes = file->read_to_end(lease.text.size());
  if (!bytes || *bytes != lease.text) return fail(std::string(kWorkerCleanupUnconfirmed));
  (void)file->close();
  if (!pf::remove_file(lease.path).ok()) return fail(std::string(kWorkerCleanupUnconfirmed));
  return {};
}

MarkerRecovery recover_stale_cua_marker(const RuntimeConfig& config, std::uint64_t now) {
  const std::filesystem::path path = config.state_directory / std::string(kCuaMarkerFileName);
  auto entry = pf::query_entry(path);
  if (!entry || entry->kind != pf::EntryKind::kRegularFile) return {};

  // An abandoned barrier is reported once and free afterwards.
  auto guard = windows_barrier::acquire(barrier_name(config), kMaxBarrierWait);
  if (!guard) guard = windows_barrier::acquire(barrier_name(config), kMaxBarrierWait);
  if (!guard) return {};

  entry = pf::query_entry(path);
  if (!entry || entry->kind != pf::EntryKind::kRegularFile) return {};
  auto text = pf::read_file_bounded(path, 1024);
  if (!text) return {};
  MarkerRecovery recovery;
  bool stale;
  if (auto fields = read_marker_fields(*text)) {
    recovery.pid = fields->pid;
    // This runs at the service's start, before it starts any run: a marker
    // naming its own pid was left by an earlier process that had that pid.
    stale = fields->pid == pf::current_process_id() || older_than(fields->started_at_ms, now, kStaleCuaMarkerMs) ||
            !agent_process_running(fields->pid);
  } else {
    stale = older_than(pf::unix_ms_of_file_time(entry->last_write_time).value_or(0), now, kStaleCuaMarkerMs);
  }
  if (!stale || !pf::remove_file(path).ok()) return {};
  recovery.removed = true;
  return recovery;
}

}  // namespace ostrel::service::support_runtime
