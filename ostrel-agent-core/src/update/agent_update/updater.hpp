// The update client of the service: asks the Gateway for an Admin-signed
// update manifest, downloads its package, and tells the server every step
// through the report outbox.
//
// The update worker builds one AgentUpdater per worker run and hands copies
// to its installer tasks; copies share the credentials, the verifier and the
// transport (each guards itself) and nothing else. An updater does not
// change after create(). Every call blocks its thread for its file work and
// sealed requests. The report operations hold the data directory's
// OutboxLock for their whole run, deliveries included, so the worker and
// the installer monitor threads never interleave their outbox work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "identity/heartbeat_transport.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"
#include "update/agent_update/download.hpp"
#include "update/agent_update/journal.hpp"
#include "update/agent_update/manifest.hpp"
#include "update/agent_update/outbox.hpp"

namespace ostrel::core::agent_update {

inline constexpr std::string_view kUnsupportedEndpoint =
    "update endpoint must derive from a supported HTTPS heartbeat endpoint";
inline constexpr std::string_view kCredentialUnavailable = "agent credential is unavailable";
inline constexpr std::string_view kInvalidResponseJson = "encrypted update API response was invalid JSON";
inline constexpr std::string_view kManifestKindMismatch = "update manifest kind/device mismatch";
inline constexpr std::string_view kManifestOmittedBody = "signed update manifest omitted body";
inline constexpr std::string_view kManifestBodyInvalid = "signed update manifest body is invalid";
inline constexpr std::string_view kAckMismatch = "update check acknowledgement did not match signed manifest";
inline constexpr std::string_view kReportAckMismatch = "update report acknowledgement did not match sequence";
inline constexpr std::string_view kRollbackMessage = "Update was rolled back to the last known good agent.";

// "encrypted update API returned HTTP N", the text the worker looks for
// (409 makes it check at once).
std::string encrypted_api_status_text(std::uint16_t status);

// What one update check gives the worker.
struct UpdateCheck {
  std::uint64_t quarantined = 0;  // reports this check's acknowledgement parked
  std::optional<UpdateManifest> manifest;
};

// Applies the check's acknowledgement: with a manifest, the response's ack
// (when present) must equal the signed one, which is then applied with the
// manifest's job; without one, the response's ack (when present) is
// applied with no job. The count of reconcile_server_ack, 0 when not called.
[[nodiscard]] Result<std::uint64_t, std::string> reconcile_update_check_ack(
    const ReportOutbox& outbox, std::optional<std::uint64_t> response_ack, const UpdateManifest* manifest);

class AgentUpdater {
 public:
  struct Options {
    // Null: HTTPS through the process-wide client.
    std::shared_ptr<HeartbeatTransport> transport;
    RangeRequestOptions range_requests;
    // Null: the system clock. Must outlive every copy.
    const WallClock* clock = nullptr;
  };

  // Splits the control endpoint into origin and API route; the API base is
  // the two joined. The credentials and verifier are shared with copies.
  [[nodiscard]] static Result<AgentUpdater, std::string> create(
      std::string_view control_endpoint, std::string device_id, std::filesystem::path data_directory,
      AgentCredentials credentials, std::shared_ptr<const AdminMessageVerifier> verifier, Options options);
  [[nodiscard]] static Result<AgentUpdater, std::string> create(
      std::string_view control_endpoint, std::string device_id, std::filesystem::path data_directory,
      AgentCredentials credentials, std::shared_ptr<const AdminMessageVerifier> verifier);

  // A second updater for an installer task (the same as a copy).
  AgentUpdater clone() const { return *this; }

  // One sealed POST of `request`; the opened plaintext parsed as JSON. The
  // bound status must equal the transport's and lie in 200..299.
  [[nodiscard]] Result<json::Value, std::string> post_encrypted(std::string_view url,
                                                                const json::Value& request) const;

  // The update check: sends the outbox's last sequence, verifies a manifest
  // that comes back (kind, device, body, the eight rules) and only then
  // applies the acknowledgement.
  [[nodiscard]] Result<UpdateCheck, std::string> poll(std::string_view current_version,
                                                      std::string_view current_sha256) const;

  // Re-validates the manifest (it may have expired since the check), then
  // downloads and verifies its package; the path of the final file.
  [[nodiscard]] Result<std::filesystem::path, std::string> download_artifact(const UpdateManifest& manifest) const;

  // --- Reports ---
  // Queues a new report (error_code "update_error" with a message), then
  // delivers the queue; fails only when the report cannot be queued.
  [[nodiscard]] Status<std::string> record_phase(std::string_view job_id, std::string_view version,
                                                 std::string_view phase, std::string_view status,
                                                 std::optional<std::string_view> error_message) const;
  // Queues the report unless the same report is queued already; does not deliver.
  [[nodiscard]] Result<UpdateReport, std::string> queue_report(UpdateReport report) const;
  // Stamps the time, queues (or reuses) and delivers; the delivery's result.
  [[nodiscard]] Status<std::string> record_report(UpdateReport report) const;
  // Delivers the queue in ascending report_seq until it is empty or a
  // report is refused.
  [[nodiscard]] Status<std::string> flush_reports() const;
  // Delivers one report; removes it only once the server accepted exactly
  // its number.
  [[nodiscard]] Status<std::string> send_report(const UpdateReport& report) const;
  // Queues one report per journal phase (the history, or the single phase),
  // then delivers; fails only when a report cannot be queued.
  [[nodiscard]] Status<std::string> record_journal_phases(const UpdateJournal& journal) const;

  const std::string& api_base() const { return api_base_; }
  const std::string& device_id() const { return device_id_; }
  const std::string& platform() const { return platform_; }
  const std::string& channel() const { return channel_; }
  const std::filesystem::path& data_directory() const { return data_directory_; }

 private:
  AgentUpdater(AgentCredentials credentials) : credentials_(std::move(credentials)) {}
  std::uint64_t now_ms() const;

  std::string api_base_;
  std::string device_id_;
  std::string platform_;
  std::string channel_;
  std::filesystem::path data_directory_;
  AgentCredentials credentials_;
  std::shared_ptr<const AdminMessageVerifier> verifier_;
  std::shared_ptr<HeartbeatTransport> transport_;
  RangeRequestOptions range_options_;
  const WallClock* clock_ = nullptr;
};

// The report record_phase queues (report_seq 0): with an error, the code
// "update_error" and the error as its message.
UpdateReport phase_report(std::string_view job_id, std::string_view version, std::string_view phase,
                          std::string_view status, std::optional<std::string_view> error_message,
                          std::uint64_t occurred_at_ms);

// The report of one journal phase, as record_journal_phases queues it
// (report_seq 0).
UpdateReport journal_phase_report(const UpdateJournal& journal, std::string_view phase, std::uint64_t occurred_at_ms);

}  // namespace ostrel::core::agent_update
