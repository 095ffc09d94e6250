#include "file_transfer/upload_constraint.hpp"

#include <algorithm>

#include "base/json_reader.hpp"
#include "file_transfer/remote_path.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "ostrel/platform/ascii.hpp"

namespace ostrel::service::file_transfer {

namespace {

bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), platform::is_lower_hex_digit);
}

bool valid_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !platform::is_lower_hex_digit(text[i])) return false;
  }
  return true;
}

constexpr std::string_view kPermanentStart[] = {
    codes::kInvalidPath,
    codes::kRootUnavailable,
    codes::kPathUnavailable,
    codes::kDirectoryUnavailable,
    codes::kFileUnavailable,
    codes::kReparsePointNotAllowed,
    codes::kDestinationExists,
    codes::kInsufficientDiskSpace,
    codes::kFileExceedsTransferLimit,
    codes::kPartialUploadQuotaExceeded,
    codes::kInvalidTransferMetadata,
    codes::kResumeStateMissing,
    codes::kResumeFileInvalid,
    codes::kResumeFileUnavailable,
    codes::kResumeMetadataInvalid,
    codes::kResumeMetadataMismatch,
    codes::kResumeMetadataUnavailable,
    codes::kTransferStateCreateFailed,
    codes::kCommittedUploadStateInvalid,
    codes::kCommittedUploadReceiptMissing,
    codes::kCommittedUploadReceiptMismatch,
    codes::kCommittedUploadIntegrityFailed,
    codes::kCommittedUploadReadFailed,
};

constexpr std::string_view kPermanentFinish[] = {
    codes::kPathUnavailable,        codes::kTransferReadFailed,      codes::kTransferWriteFailed,
    codes::kTransferSizeMismatch,   codes::kTransferHashMismatch,    codes::kReparsePointNotAllowed,
    codes::kDestinationPublishFailed, codes::kCommitReceiptWriteFailed,
};

}  // namespace

std::optional<std::string_view> UploadConstraint::validate(std::string_view expected_operation_id,
                                                           std::uint64_t latest_expiry_ms,
                                                           std::uint64_t now_ms) const {
  if (!lower_hex(operation_id, 32) || expected_operation_id.size() != 32 || operation_id != expected_operation_id) {
    return codes::kOperationIdMismatch;
  }
  if (!valid_session_id(session_id)) return codes::kInvalidSessionId;
  if (!lower_hex(file_id, 32)) return codes::kInvalidFileId;
  if (path.size() < 2 || path.substr(0, 2) == "\\\\" || path[1] != ':') return codes::kInvalidPath;
  if (const auto normalized = normalize_remote_path(path); !normalized || *normalized != path) {
    return codes::kInvalidPath;
  }
  if (size > kMaxConstrainedUploadBytes) return codes::kSizeLimitExceeded;
  if (!lower_hex(sha256, 64)) return codes::kInvalidSha256;
  if (overwrite || direction != "upload") return codes::kInvalidUploadCapability;
  if (expires_at_ms <= now_ms || expires_at_ms > latest_expiry_ms) return codes::kInvalidExpiry;
  return std::nullopt;
}

Result<UploadConstraint, std::string> deserialize_upload_constraint(const json::Value& value) {
  if (value.is_null()) return fail(std::string(kNullConstraintError));
  UploadConstraint c;
  json::RecordReader r(value, json::Unknown::kRefuse, json::Form::kObjectOrArray);
  r.required("operation_id", c.operation_id)
      .required("session_id", c.session_id)
      .required("file_id", c.file_id)
      .required("path", c.path)
      .required("size", c.size)
      .required("sha256", c.sha256)
      .required("expires_at_ms", c.expires_at_ms)
      .required("overwrite", c.overwrite)
      .required("direction", c.direction);
  if (auto s = r.finish(); !s) return fail(s.error().message());
  return c;
}

std::uint64_t unix_time_ms(const core::WallClock& clock) { return core::unix_now_ms(clock); }

Status<std::string> authorize_upload_publish(const PublishAuthorization& a,
                                             const std::function<Status<std::string>()>& publish) {
  if (!a.keep_going || !a.keep_going()) return fail(std::string(codes::kAuthorizationExpiredOrCancelled));
  const std::uint64_t now = unix_time_ms(a.clock != nullptr ? *a.clock : *core::system_clocks().wall);
  if (now >= a.expires_at_ms) return fail(std::string(codes::kAuthorizationExpired));
  const std::uint64_t left = a.expires_at_ms - now;
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(left, static_cast<std::uint64_t>(kMaxReauthorizeTimeout.count())));
  if (!a.reauthorize) return fail(std::string(codes::kAuthorizationExpiredOrCancelled));
  if (auto ok = a.reauthorize(timeout); !ok) return fail(std::move(ok).error());
  if (!a.keep_going()) return fail(std::string(codes::kAuthorizationExpiredOrCancelled));
  return publish();
}

bool is_permanent_upload_start_error(std::string_view code) {
  return std::find(std::begin(kPermanentStart), std::end(kPermanentStart), code) != std::end(kPermanentStart);
}

bool is_permanent_upload_finish_error(std::string_view code) {
  return std::find(std::begin(kPermanentFinish), std::end(kPermanentFinish), code) != std::end(kPermanentFinish);
}

json::Value constrained_upload_failure_result(const UploadConstraint& c, std::string_view code) {
  json::Object o{{"error_code", code}, {"file_id", c.file_id}, {"ok", false},
                 {"sha256", c.sha256}, {"size", c.size},       {"type", "upload_result"}};
  return json::Value(std::move(o));
}

json::Value constrained_upload_success_result(std::string_view file_id, std::uint64_t size, std::string_view sha256) {
  json::Object o{{"file_id", file_id}, {"ok", true}, {"sha256", sha256}, {"size", size}, {"type", "upload_result"}};
  return json::Value(std::move(o));
}

}  // namespace ostrel::service::file_transfer
