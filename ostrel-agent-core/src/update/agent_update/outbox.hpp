// The durable queue of update reports: one compact JSON file per pending
// report in the data directory's "updates" folder, a counter that hands out
// strictly increasing sequence numbers, crash-safe renumbering (a rebase)
// of reports the server's acknowledgement has overtaken, and a bounded
// quarantine for reports that can no longer be delivered.
//
// A ReportOutbox keeps nothing in memory but its folder: every operation
// lists and reads the folder afresh. Operations on one data directory never
// overlap within the process: each holds that directory's OutboxLock, which
// the update client also holds around its sending (the update worker and the
// installer monitor threads both record reports). Only the service process
// uses the outbox. Errors are texts: the fixed ones below, else the system's
// text of the failed file operation or the JSON writer's message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::agent_update {

inline constexpr std::string_view kUpdatesDirectoryName = "updates";
inline constexpr std::string_view kLastSequenceFileName = "last-sequence";
inline constexpr std::string_view kDeferredReportsDirectoryName = "deferred-reports";
// The quarantine admits a report while it holds fewer than this many files...
inline constexpr std::uint64_t kMaxDeferredReports = 128;
// ...and its files together with the new one stay within this many bytes.
inline constexpr std::uint64_t kMaxDeferredBytes = 1'048'576;
// Largest outbox file read; a report is a few hundred bytes.
inline constexpr std::uint64_t kMaxOutboxFileBytes = 1'048'576;

inline constexpr std::string_view kSequenceInvalid = "persisted update report sequence is invalid";
inline constexpr std::string_view kReportInvalid = "persisted update report is invalid";
inline constexpr std::string_view kRebaseInvalid = "persisted report rebase transaction is invalid";
inline constexpr std::string_view kSequenceExhausted = "update report sequence is exhausted";
inline constexpr std::string_view kQuarantineFull = "deferred update report quarantine is full";
inline constexpr std::string_view kQuarantineConflict = "conflicting deferred update report exists";

// One step of a self-update as the server is told of it; also the file
// format of the queue and the payload of the report request.
struct UpdateReport {
  std::string job_id;
  std::uint64_t report_seq = 0;  // 0 until queued
  std::string version;
  std::string phase;
  std::string status;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> bytes_downloaded;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_sha256;
  std::uint64_t occurred_at_ms = 0;

  friend bool operator==(const UpdateReport&, const UpdateReport&) = default;
};

// The same report: every field equal but report_seq and occurred_at_ms.
bool same_report(const UpdateReport& a, const UpdateReport& b);

// Unknown keys ignored, null or absent optionals absent, a missing required
// key or a wrong type (integers of their exact width) refused.
[[nodiscard]] Result<UpdateReport, json::Error> read_update_report(const json::Value& value);
[[nodiscard]] Result<UpdateReport, json::Error> parse_update_report(std::string_view text);
// The object in key-table order; absent optionals are left out, never null.
json::Value to_json(const UpdateReport& report);
[[nodiscard]] Result<std::string, json::Error> write_update_report(const UpdateReport& report);

// One renumbering in progress: the report already carries its new number.
struct ReportRebase {
  std::uint64_t from_sequence = 0;
  UpdateReport report;
  friend bool operator==(const ReportRebase&, const ReportRebase&) = default;
};
[[nodiscard]] Result<ReportRebase, json::Error> parse_report_rebase(std::string_view text);
[[nodiscard]] Result<std::string, json::Error> write_report_rebase(const ReportRebase& rebase);

// The counter file's text: surrounding Unicode white space, an optional "+",
// decimal digits within 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_last_sequence(std::string_view text);

// "report-" or "rebase-", the number in exactly 20 digits, ".json".
std::string report_file_name(std::uint64_t sequence);
std::string rebase_file_name(std::uint64_t sequence);
// The number a "report-NNNNNNNNNNNNNNNNNNNN.json" name carries; nothing for
// any other name.
std::optional<std::uint64_t> sequence_of_report_file_name(std::string_view name);

// Creates the target's folder with its parents, writes "<stem>.<pid>.tmp"
// (the target's extension replaced; created or truncated), flushes it and
// moves it over the target in one step with write-through. A temporary
// that could not be finished is left where it is.
[[nodiscard]] Status<std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The process-wide lock of the outbox in one data directory, held for the
// lifetime of the object. Reentrant on its thread, so that a flush that
// holds it can run the outbox operations, which take it themselves.
class OutboxLock {
 public:
  explicit OutboxLock(const std::filesystem::path& data_directory);
  ~OutboxLock();
  OutboxLock(const OutboxLock&) = delete;
  OutboxLock& operator=(const OutboxLock&) = delete;

 private:
  std::shared_ptr<std::recursive_mutex> mutex_;
  std::unique_lock<std::recursive_mutex> lock_;
};

class ReportOutbox {
 public:
  // Creates "<data directory>/updates" with its parents, then finishes every
  // interrupted rebase (in directory order); the first failure fails the open.
  [[nodiscard]] static Result<ReportOutbox, std::string> open(const std::filesystem::path& data_directory);

  // The last number handed out; 0 while "last-sequence" does not exist.
  [[nodiscard]] Result<std::uint64_t, std::string> last_sequence() const;
  // Numbers the report (its report_seq is ignored), writes the counter, then
  // the report; the report as stored. A failure after the counter leaves
  // the number used up.
  [[nodiscard]] Result<UpdateReport, std::string> enqueue(UpdateReport report) const;
  // The queued report that is the same report, unchanged; else enqueue.
  [[nodiscard]] Result<UpdateReport, std::string> enqueue_or_reuse(UpdateReport report) const;
  // The queued report with the lowest number, or nothing. Only that file is
  // read; one whose name does not carry the number inside it is invalid (it
  // could never be acknowledged and would be sent without end).
  [[nodiscard]] Result<std::optional<UpdateReport>, std::string> next() const;
  // Removes the report of that number; a missing file is success.
  [[nodiscard]] Status<std::string> acknowledge(std::uint64_t sequence) const;
  // Applies the server's acknowledgement: the counter rises to at least
  // `ack`; each queued report at or below `ack` is renumbered above the
  // counter when it belongs to `job_id`, and otherwise moved into the
  // quarantine. A report that the full quarantine cannot take leaves the
  // queue with a log line: the server has acknowledged past its number, and
  // holding it would fail every later update check. Returns how many
  // reports this call moved into the quarantine.
  [[nodiscard]] Result<std::uint64_t, std::string> reconcile_server_ack(
      std::uint64_t ack, std::optional<std::string_view> job_id) const;

  // The queued report files in ascending byte order of their names.
  [[nodiscard]] Result<std::vector<std::filesystem::path>, std::string> report_paths() const;
  // Stores the report under its new number, then removes the old file
  // (already gone is fine). Idempotent.
  [[nodiscard]] Status<std::string> apply_rebase(const ReportRebase& rebase) const;
  [[nodiscard]] Status<std::string> recover_pending_rebases() const;

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& data_directory() const { return data_directory_; }

 private:
  ReportOutbox(std::filesystem::path data_directory, std::filesystem::path directory)
      : data_directory_(std::move(data_directory)), directory_(std::move(directory)) {}

  // Reads one queued file: its bytes and the report.
  struct QueuedFile {
    std::string bytes;
    UpdateReport report;
  };
  [[nodiscard]] Result<QueuedFile, std::string> read_queued(const std::filesystem::path& path) const;
  [[nodiscard]] Status<std::string> write_counter(std::uint64_t value) const;
  [[nodiscard]] Status<std::string> write_report(const UpdateReport& report) const;
  // Moves one queued file into the quarantine: whether it was counted.
  [[nodiscard]] Result<bool, std::string> quarantine(const std::filesystem::path& path, const QueuedFile& file) const;

  std::filesystem::path data_directory_;
  std::filesystem::path directory_;
};

}  // namespace ostrel::core::agent_update
