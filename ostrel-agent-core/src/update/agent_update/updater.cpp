#include "update/agent_update/updater.hpp"

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "policy/gateway_policy.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core::agent_update {
std::string encrypted_api_status_text(std::uint16_t status) {
  return "encrypted update API returned HTTP " + std::to_string(status);
}

Result<std::uint64_t, std::string> reconcile_update_check_ack(const ReportOutbox& outbox,
                                                              std::optional<std::uint64_t> response_ack,
                                                              const UpdateManifest* manifest) {
  if (manifest != nullptr) {
    if (response_ack && *response_ack != manifest->report_seq_ack) return fail_text(kAckMismatch);
    return outbox.reconcile_server_ack(manifest->report_seq_ack, std::string_view(manifest->job_id));
  }
  if (!response_ack) return std::uint64_t{0};
  return outbox.reconcile_server_ack(*response_ack, std::nullopt);
}

Result<AgentUpdater, std::string> AgentUpdater::create(std::string_view control_endpoint, std::string device_id,
                                                       std::filesystem::path data_directory,
                                                       AgentCredentials credentials,
                                                       std::shared_ptr<const AdminMessageVerifier> verifier) {
  return create(control_endpoint, std::move(device_id), std::move(data_directory), std::move(credentials),
                std::move(verifier), Options{});
}

Result<AgentUpdater, std::string> AgentUpdater::create(std::string_view control_endpoint, std::string device_id,
                                                       std::filesystem::path data_directory,
                                                       AgentCredentials credentials,
                                                       std::shared_ptr<const AdminMessageVerifier> verifier,
                                                       Options options) {
  auto parts = gateway_policy::heartbeat_endpoint_parts(control_endpoint);
  if (!parts) return fail_text(kUnsupportedEndpoint);
  AgentUpdater updater(std::move(credentials));
  updater.api_base_ = parts->origin + std::string(parts->api_route);
  updater.device_id_ = std::move(device_id);
  updater.platform_ = std::string(kUpdatePlatform);
  updater.channel_ = std::string(kUpdateChannel);
  updater.data_directory_ = std::move(data_directory);
  updater.verifier_ = std::move(verifier);
  updater.transport_ = options.transport ? std::move(options.transport) : std::make_shared<HttpHeartbeatTransport>();
  updater.range_options_ = std::move(options.range_requests);
  updater.clock_ = options.clock != nullptr ? options.clock : system_clocks().wall;
  return updater;
}

std::uint64_t AgentUpdater::now_ms() const { return unix_now_ms(*clock_); }

Result<json::Value, std::string> AgentUpdater::post_encrypted(std::string_view url,
                                                              const json::Value& request) const {
  const auto token = credentials_.agent_token();
  if (!token) return fail_text(kCredentialUnavailable);
  auto sealed = credentials_.seal_http_request_with_id("POST", url, device_id_, request);
  if (!sealed) return fail(std::move(sealed).error());
  auto reply = transport_->post_json(url, sealed->body, *token);
  if (!reply) return fail(std::move(reply).error());
  auto opened = credentials_.open_http_response("POST", url, reply->body);
  if (!opened) return fail(std::move(opened).error());
  if (opened->status != reply->status || opened->status < 200 || opened->status > 299) {
    return fail(encrypted_api_status_text(opened->status));
  }
  auto parsed = json::parse(encoding::as_chars(opened->body));
  if (!parsed) return fail_text(kInvalidResponseJson);
  return std::move(parsed).value();
}

Result<UpdateCheck, std::string> AgentUpdater::poll(std::string_view current_version,
                                                    std::string_view current_sha256) const {
  auto outbox = ReportOutbox::open(data_directory_);
  if (!outbox) return fail(std::move(outbox).error());
  const std::string url = api_base_ + "/agents/" + device_id_ + "/updates/check";
  auto last = outbox->last_sequence();
  if (!last) return fail(std::move(last).error());

  const UpdateCheckRequest request{std::string(current_version), std::string(current_sha256), platform_, channel_,
                                   *last};
  auto answer = post_encrypted(url, to_json(request));
  if (!answer) return fail(std::move(answer).error());
  auto response = read_update_check_response(*answer);
  if (!response) return fail_text(kInvalidResponseJson);

  if (!response->manifest) {
    auto reopened = ReportOutbox::open(data_directory_);
    if (!reopened) return fail(std::move(reopened).error());
    auto count = reconcile_update_check_ack(*reopened, response->report_seq_ack, nullptr);
    if (!count) return fail(std::move(count).error());
    return UpdateCheck{*count, std::nullopt};
  }

  const std::uint64_t now = now_ms();
  auto payload = verifier_->verify(*response->manifest, now);
  if (!payload) return fail(std::string(message(payload.error())));
  if (payload->kind != kManifestKind || payload->device_id != device_id_) return fail_text(kManifestKindMismatch);
  const json::Value* body = payload->find_extra("body");
  if (body == nullptr) return fail_text(kManifestOmittedBody);
  auto manifest = read_update_manifest(*body);
  if (!manifest) return fail_text(kManifestBodyInvalid);
  if (auto valid = validate_manifest(*manifest, platform_, now); !valid) return fail(valid.error());

  auto reopened = ReportOutbox::open(data_directory_);
  if (!reopened) return fail(std::move(reopened).error());
  auto count = reconcile_update_check_ack(*reopened, response->report_seq_ack, &*manifest);
  if (!count) return fail(std::move(count).error());
  return UpdateCheck{*count, std::move(manifest).value()};
}

// ---- Reports ----

Status<std::string> AgentUpdater::record_phase(std::string_view job_id, std::string_view version,
                                               std::string_view phase, std::string_view status,
                                               std::optional<std::string_view> error_message) const {
  const OutboxLock lock(data_directory_);
  UpdateReport report = phase_report(job_id, version, phase, status, error_message, now_ms());
  auto outbox = ReportOutbox::open(data_directory_);
  if (!outbox) return fail(std::move(outbox).error());
  if (auto queued = outbox->enqueue(std::move(report)); !queued) return fail(std::move(queued).error());
  (void)flush_reports();  // queued is enough: a later flush delivers it
  return {};
}

Result<UpdateReport, std::string> AgentUpdater::queue_report(UpdateReport report) const {
  const OutboxLock lock(data_directory_);
  auto outbox = ReportOutbox::open(data_directory_);
  if (!outbox) return fail(std::move(outbox).error());
  return outbox->enqueue_or_reuse(std::move(report));
}

Status<std::string> AgentUpdater::record_report(UpdateReport report) const {
  const OutboxLock lock(data_directory_);
  report.occurred_at_ms = now_ms();
  if (auto queued = queue_report(std::move(report)); !queued) return fail(std::move(queued).error());
  return flush_reports();
}

Status<std::string> AgentUpdater::flush_reports() const {
  const OutboxLock lock(data_directory_);
  auto outbox = ReportOutbox::open(data_directory_);
  if (!outbox) return fail(std::move(outbox).error());
  for (;;) {
    auto next = outbox->next();
    if (!next) return fail(std::move(next).error());
    if (!*next) return {};
    if (auto sent = send_report(**next); !sent) return sent;
  }
}

Status<std::string> AgentUpdater::send_report(const UpdateReport& report) const {
  const OutboxLock lock(data_directory_);
  const std::string url = api_base_ + "/agents/" + device_id_ + "/updates/report";
  auto answer = post_encrypted(url, to_json(report));
  if (!answer) return fail(std::move(answer).error());
  const json::Value* accepted = answer->find("accepted");
  const bool matches = accepted != nullptr && accepted->is_bool() && accepted->as_bool() &&
                       json::unsigned_member(*answer, "report_seq_ack") == report.report_seq;
  if (!matches) return fail_text(kReportAckMismatch);
  auto outbox = ReportOutbox::open(data_directory_);
  if (!outbox) return fail(std::move(outbox).error());
  return outbox->acknowledge(report.report_seq);
}

UpdateReport phase_report(std::string_view job_id, std::string_view version, std::string_view phase,
                          std::string_view status, std::optional<std::string_view> error_message,
                          std::uint64_t occurred_at_ms) {
  UpdateReport report;
  report.job_id = std::string(job_id);
  report.version = std::string(version);
  report.phase = std::string(phase);
  report.status = std::string(status);
  if (error_message) {
    report.error_code = "update_error";
    report.error_message = std::string(*error_message);
  }
  report.occurred_at_ms = occurred_at_ms;
  return report;
}

UpdateReport journal_phase_report(const UpdateJournal& journal, std::string_view phase, std::uint64_t occurred_at_ms) {
  UpdateReport report;
  report.job_id = journal.job_id;
  report.version = journal.new_version;
  report.phase = std::string(phase);
  if (phase == kPhaseCommitted) {
    report.status = "succeeded";
    report.installed_version = journal.new_version;
    report.installed_sha256 = journal.artifact_sha256 ? *journal.artifact_sha256 : journal.new_sha256;
  } else if (phase == kPhaseRollback) {
    report.status = "failed";
    report.error_code = "rollback";
    report.error_message = std::string(kRollbackMessage);
    report.installed_version = journal.old_version;
    report.installed_sha256 = journal.old_sha256;
  } else {
    report.status = "in_progress";
    report.installed_version = journal.old_version;
    report.installed_sha256 = journal.old_sha256;
  }
  report.occurred_at_ms = occurred_at_ms;
  return report;
}

Status<std::string> AgentUpdater::record_journal_phases(const UpdateJournal& journal) const {
  const OutboxLock lock(data_directory_);
  std::vector<std::string> phases = journal.phase_history;
  if (phases.empty()) phases.push_back(journal.phase);
  for (const std::string& phase : phases) {
    auto outbox = ReportOutbox::open(data_directory_);
    if (!outbox) return fail(std::move(outbox).error());
    if (auto queued = outbox->enqueue(journal_phase_report(journal, phase, now_ms())); !queued) {
      return fail(std::move(queued).error());
    }
  }
  (void)flush_reports();
  return {};
}

}  // namespace ostrel::core::agent_update
