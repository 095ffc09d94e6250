#include "update/agent_update/outbox.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/saturating.hpp"
#include "base/state_file.hpp"
#include "ostrel/platform/file_system.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::core::agent_update {
namespace {

namespace fs = std::filesystem;
namespace pf = platform;

constexpr std::string_view kReportPrefix = "report-";
constexpr std::string_view kRebasePrefix = "rebase-";
constexpr std::string_view kJsonSuffix = ".json";
constexpr std::size_t kSequenceDigits = 20;

Err<std::string> io_failure(const pf::IoError& error) { return fail(error.text()); }

std::string padded(std::uint64_t sequence) {
  char text[kSequenceDigits + 1];
  std::snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(sequence));
  return std::string(text, kSequenceDigits);
}

bool has_affixes(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && name.size() >= kJsonSuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kJsonSuffix);
}

// The names a directory listing gives, kept when valid UTF-8 with the affixes.
std::vector<std::string> names_with(const std::vector<std::string>& names, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (pf::is_valid_utf8(name) && has_affixes(name, prefix)) kept.push_back(name);
  }
  return kept;
}

Result<std::string, std::string> read_whole(const fs::path& path) {
  auto bytes = pf::read_file_bounded(path, kMaxOutboxFileBytes);
  if (!bytes) return io_failure(bytes.error());
  return std::move(bytes).value();
}

// Only "not found" is absence; any other failure to look is the caller's error.
Result<bool, std::string> entry_exists(const fs::path& path) {
  auto info = pf::query_entry(path);
  if (!info) return io_failure(info.error());
  return info->exists();
}

Status<std::string> remove_if_present(const fs::path& path) {
  auto present = entry_exists(path);
  if (!present) return fail(std::move(present).error());
  if (!*present) return {};
  if (auto removed = pf::remove_file(path); !removed) {
    if (removed.error().kind == pf::IoErrorKind::kNotFound) return {};
    return io_failure(removed.error());
  }
  return {};
}

struct LockTable {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>> locks;
};

LockTable& lock_table() {
  static auto* table = new LockTable;  // used by threads that may outlive static destruction
  return *table;
}

std::shared_ptr<std::recursive_mutex> lock_for(const fs::path& data_directory) {
  std::error_code ec;
  fs::path absolute = fs::absolute(data_directory, ec);
  if (ec) absolute = data_directory;
  const std::string key = absolute.lexically_normal().string();
  LockTable& table = lock_table();
  std::lock_guard guard(table.mutex);
  std::shared_ptr<std::recursive_mutex>& slot = table.locks[key];
  if (!slot) slot = std::make_shared<std::recursive_mutex>();
  return slot;
}

}  // namespace

bool same_report(const UpdateReport& a, const UpdateReport& b) {
  return a.job_id == b.job_id && a.version == b.version && a.phase == b.phase && a.status == b.status &&
         a.percent == b.percent && a.bytes_downloaded == b.bytes_downloaded && a.total_bytes == b.total_bytes &&
         a.error_code == b.error_code && a.error_message == b.error_message &&
         a.installed_version == b.installed_version && a.installed_sha256 == b.installed_sha256;
}

Result<UpdateReport, json::Error> read_update_report(const json::Value& value) {
  UpdateReport r;
  json::RecordReader reader(value, json::Unknown::kSkip);
  reader.required("job_id", r.job_id)
      .required("report_seq", r.report_seq)
      .required("version", r.version)
      .required("phase", r.phase)
      .required("status", r.status)
      .optional("percent", r.percent)
      .optional("bytes_downloaded", r.bytes_downloaded)
      .optional("total_bytes", r.total_bytes)
      .optional("error_code", r.error_code)
      .optional("error_message", r.error_message)
      .optional("installed_version", r.installed_version)
      .optional("installed_sha256", r.installed_sha256)
      .required("occurred_at_ms", r.occurred_at_ms);
  if (auto s = reader.finish(); !s) return fail(s.error());
  return r;
}

Result<UpdateReport, json::Error> parse_update_report(std::string_view text) {
  return json::read_text(text, read_update_report);
}

json::Value to_json(const UpdateReport& r) {
  json::Object o;
  o.push_back({"job_id", r.job_id});
  o.push_back({"report_seq", r.report_seq});
  o.push_back({"version", r.version});
  o.push_back({"phase", r.phase});
  o.push_back({"status", r.status});
  if (r.percent) o.push_back({"percent", *r.percent});
  if (r.bytes_downloaded) o.push_back({"bytes_downloaded", *r.bytes_downloaded});
  if (r.total_bytes) o.push_back({"total_bytes", *r.total_bytes});
  if (r.error_code) o.push_back({"error_code", *r.error_code});
  if (r.error_message) o.push_back({"error_message", *r.error_message});
  if (r.installed_version) o.push_back({"installed_version", *r.installed_version});
  if (r.installed_sha256) o.push_back({"installed_sha256", *r.installed_sha256});
  o.push_back({"occurred_at_ms", r.occurred_at_ms});
  return o;
}

Result<std::string, json::Error> write_update_report(const UpdateReport& report) {
  return json::write_compact(to_json(report));
}

Result<ReportRebase, json::Error> parse_report_rebase(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> Result<ReportRebase, json::Error> {
    ReportRebase rebase;
    json::RecordReader reader(value, json::Unknown::kSkip);
    reader.required("from_sequence", rebase.from_sequence).required("report", rebase.report, read_update_report);
    if (auto s = reader.finish(); !s) return fail(s.error());
    return rebase;
  });
}

Result<std::string, json::Error> write_report_rebase(const ReportRebase& rebase) {
  return json::write_compact(json::Object{{"from_sequence", rebase.from_sequence}, {"report", to_json(rebase.report)}});
}

std::optional<std::uint64_t> parse_last_sequence(std::string_view text) {
  return encoding::parse_unsigned(pf::trim_unicode_white_space(text));
}

std::string report_file_name(std::uint64_t sequence) {
  return std::string(kReportPrefix) + padded(sequence) + std::string(kJsonSuffix);
}

std::string rebase_file_name(std::uint64_t sequence) {
  return std::string(kRebasePrefix) + padded(sequence) + std::string(kJsonSuffix);
}

std::optional<std::uint64_t> sequence_of_report_file_name(std::string_view name) {
  if (name.size() != kReportPrefix.size() + kSequenceDigits + kJsonSuffix.size() ||
      !has_affixes(name, kReportPrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(kReportPrefix.size(), kSequenceDigits);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return encoding::parse_unsigned(digits);
}

Status<std::string> write_atomic(const fs::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    if (auto made = pf::create_directories(target.parent_path()); !made) return io_failure(made.error());
  }
  StateFileWrite write;
  write.target = target;
  write.temporary = pid_temporary_path(target);
  write.creation = TemporaryCreation::kCreateOrTruncate;
  write.remove_temporary_on_failure = false;
  if (auto replaced = replace_atomically(write, bytes); !replaced) return io_failure(replaced.error());
  return {};
}

OutboxLock::OutboxLock(const fs::path& data_directory)
    : mutex_(lock_for(data_directory)), lock_(*mutex_) {}

OutboxLock::~OutboxLock() = default;

Result<ReportOutbox, std::string> ReportOutbox::open(const fs::path& data_directory) {
  const OutboxLock lock(data_directory);
  ReportOutbox outbox(data_directory, data_directory / kUpdatesDirectoryName);
  if (auto made = pf::create_directories(outbox.directory_); !made) return io_failure(made.error());
  if (auto recovered = outbox.recover_pending_rebases(); !recovered) return fail(std::move(recovered).error());
  return outbox;
}

Result<std::uint64_t, std::string> ReportOutbox::last_sequence() const {
  const OutboxLock lock(data_directory_);
  const fs::path path = directory_ / kLastSequenceFileName;
  auto present = entry_exists(path);
  if (!present) return fail(std::move(present).error());
  if (!*present) return std::uint64_t{0};
  auto text = read_whole(path);
  if (!text) return fail(std::move(text).error());
  auto value = parse_last_sequence(*text);
  if (!value) return fail_text(kSequenceInvalid);
  return *value;
}

Status<std::string> ReportOutbox::write_counter(std::uint64_t value) const {
  return write_atomic(directory_ / kLastSequenceFileName, std::to_string(value));
}

Status<std::string> ReportOutbox::write_report(const UpdateReport& report) const {
  auto text = write_update_report(report);
  if (!text) return fail(text.error().message());
  return write_atomic(directory_ / report_file_name(report.report_seq), *text);
}

Result<UpdateReport, std::string> ReportOutbox::enqueue(UpdateReport report) const {
  const OutboxLock lock(data_directory_);
  auto last = last_sequence();
  if (!last) return fail(std::move(last).error());
  if (*last == UINT64_MAX) return fail_text(kSequenceExhausted);
  report.report_seq = *last + 1;
  if (auto written = write_counter(report.report_seq); !written) return fail(std::move(written).error());
  if (auto written = write_report(report); !written) return fail(std::move(written).error());
  return report;
}

Result<ReportOutbox::QueuedFile, std::string> ReportOutbox::read_queued(const fs::path& path) const {
  auto bytes = read_whole(path);
  if (!bytes) return fail(std::move(bytes).error());
  auto report = parse_update_report(*bytes);
  if (!report) return fail_text(kReportInvalid);
  // A file whose name does not carry its own number can never be
  // acknowledged or rebased by name: it would be sent or copied without end.
  if (sequence_of_report_file_name(path.filename().string()) != report->report_seq) return fail_text(kReportInvalid);
  return QueuedFile{std::move(bytes).value(), std::move(report).value()};
}

Result<UpdateReport, std::string> ReportOutbox::enqueue_or_reuse(UpdateReport report) const {
  const OutboxLock lock(data_directory_);
  auto paths = report_paths();
  if (!paths) return fail(std::move(paths).error());
  for (const fs::path& path : *paths) {
    auto queued = read_queued(path);
    if (!queued) return fail(std::move(queued).error());
    if (same_report(queued->report, report)) return std::move(queued->report);
  }
  return enqueue(std::move(report));
}

Result<std::optional<UpdateReport>, std::string> ReportOutbox::next() const {
  const OutboxLock lock(data_directory_);
  auto paths = report_paths();
  if (!paths) return fail(std::move(paths).error());
  if (paths->empty()) return std::optional<UpdateReport>();
  auto queued = read_queued(paths->front());
  if (!queued) return fail(std::move(queued).error());
  return std::optional<UpdateReport>(std::move(queued->report));
}

Status<std::string> ReportOutbox::acknowledge(std::uint64_t sequence) const {
  const OutboxLock lock(data_directory_);
  return remove_if_present(directory_ / report_file_name(sequence));
}

Result<std::vector<fs::path>, std::string> ReportOutbox::report_paths() const {
  const OutboxLock lock(data_directory_);
  auto names = pf::list_directory(directory_);
  if (!names) return io_failure(names.error());
  std::vector<std::string> kept = names_with(*names, kReportPrefix);
  std::stable_sort(kept.begin(), kept.end());
  std::vector<fs::path> paths;
  paths.reserve(kept.size());
  for (const std::string& name : kept) paths.push_back(directory_ / name);
  return paths;
}

Status<std::string> ReportOutbox::apply_rebase(const ReportRebase& rebase) const {
  const OutboxLock lock(data_directory_);
  if (auto written = write_report(rebase.report); !written) return written;
  return remove_if_present(directory_ / report_file_name(rebase.from_sequence));
}

Status<std::string> ReportOutbox::recover_pending_rebases() const {
  const OutboxLock lock(data_directory_);
  auto names = pf::list_directory(directory_);
  if (!names) return io_failure(names.error());
  // In the order the folder lists them: each rebase stands on its own.
  for (const std::string& name : names_with(*names, kRebasePrefix)) {
    const fs::path path = directory_ / name;
    auto bytes = read_whole(path);
    if (!bytes) return fail(std::move(bytes).error());
    auto rebase = parse_report_rebase(*bytes);
    if (!rebase) return fail_text(kRebaseInvalid);
    if (auto applied = apply_rebase(*rebase); !applied) return applied;
    if (auto removed = pf::remove_file(path); !removed) return io_failure(removed.error());
  }
  return {};
}

Result<bool, std::string> ReportOutbox::quarantine(const fs::path& path, const QueuedFile& file) const {
  const fs::path deferred = directory_ / kDeferredReportsDirectoryName;
  if (auto made = pf::create_directories(deferred); !made) return io_failure(made.error());
  const fs::path target = deferred / report_file_name(file.report.report_seq);
  auto present = entry_exists(target);
  if (!present) return fail(std::move(present).error());
  if (*present) {
    auto parked = read_whole(target);
    if (!parked) return fail(std::move(parked).error());
    if (*parked != file.bytes) return fail_text(kQuarantineConflict);
    if (auto removed = pf::remove_file(path); !removed) return io_failure(removed.error());
    return true;
  }

  auto names = pf::list_directory(deferred);
  if (!names) return io_failure(names.error());
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const std::string& name : *names) {
    auto info = pf::query_entry(deferred / name);
    if (!info) return io_failure(info.error());
    if (info->kind != pf::EntryKind::kRegularFile) continue;
    ++files;
    bytes = saturating_add(bytes, info->size);
  }
  bytes = saturating_add(bytes, file.bytes.size());
  if (files >= kMaxDeferredReports || bytes > kMaxDeferredBytes) {
    // Parked reports stay for good, so a full quarantine would otherwise
    // keep this report, and fail every later check, for ever.
    if (auto removed = pf::remove_file(path); !removed) return io_failure(removed.error());
    log_agent_event("Ostrel update report " + std::to_string(file.report.report_seq) + " of job " +
                    file.report.job_id + " left the queue undelivered: " + std::string(kQuarantineFull));
    return false;
  }
  if (auto moved = pf::publish_no_replace(path, target); !moved) return io_failure(moved.error());
  return true;
}

Result<std::uint64_t, std::string> ReportOutbox::reconcile_server_ack(std::uint64_t ack,
                                                                      std::optional<std::string_view> job_id) const {
  const OutboxLock lock(data_directory_);
  auto last = last_sequence();
  if (!last) return fail(std::move(last).error());
  const std::uint64_t counter = std::max(*last, ack);
  if (auto written = write_counter(counter); !written) return fail(std::move(written).error());

  auto paths = report_paths();
  if (!paths) return fail(std::move(paths).error());
  std::uint64_t quarantined = 0;
  std::uint64_t next_free = counter + 1;  // 0 once the counter is exhausted
  for (const fs::path& path : *paths) {
    auto queued = read_queued(path);
    if (!queued) return fail(std::move(queued).error());
    if (queued->report.report_seq > ack) continue;
    if (job_id && queued->report.job_id == *job_id) {
      if (next_free == 0) return fail_text(kSequenceExhausted);
      ReportRebase rebase{queued->report.report_seq, queued->report};
      rebase.report.report_seq = next_free;
      if (auto written = write_counter(next_free); !written) return fail(std::move(written).error());
      auto text = write_report_rebase(rebase);
      if (!text) return fail(text.error().message());
      const fs::path record = directory_ / rebase_file_name(rebase.from_sequence);
      if (auto written = write_atomic(record, *text); !written) return fail(std::move(written).error());
      if (auto applied = apply_rebase(rebase); !applied) return fail(std::move(applied).error());
      if (auto removed = pf::remove_file(record); !removed) return io_failure(removed.error());
      ++next_free;
      continue;
    }
    auto counted = quarantine(path, *queued);
    if (!counted) return fail(std::move(counted).error());
    if (*counted) ++quarantined;
  }
  return quarantined;
}

}  // namespace ostrel::core::agent_update
