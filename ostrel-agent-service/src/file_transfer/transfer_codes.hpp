// The error codes of file transfer: one vocabulary for the "error" replies
// to the browser, the upload results sent to the server, the errors that end
// a transfer session and the verdicts on an upload constraint. Each code's
// uses are in kTransferCodes; which upload failures are permanent is decided
// in upload_constraint.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::service::file_transfer {

namespace codes {
inline constexpr std::string_view kInvalidMessage = "invalid_message";
inline constexpr std::string_view kOperationNotAuthorized = "operation_not_authorized";
inline constexpr std::string_view kUploadConstraintMismatch = "upload_constraint_mismatch";
inline constexpr std::string_view kInvalidFileId = "invalid_file_id";
inline constexpr std::string_view kTransferNotFound = "transfer_not_found";
inline constexpr std::string_view kDownloadIntegrityFailed = "download_integrity_failed";
inline constexpr std::string_view kInvalidChunk = "invalid_chunk";
inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kPathUnavailable = "path_unavailable";
inline constexpr std::string_view kRootUnavailable = "root_unavailable";
inline constexpr std::string_view kDirectoryUnavailable = "directory_unavailable";
inline constexpr std::string_view kFileUnavailable = "file_unavailable";
inline constexpr std::string_view kReparsePointNotAllowed = "reparse_point_not_allowed";
inline constexpr std::string_view kInvalidCursor = "invalid_cursor";
inline constexpr std::string_view kInvalidOffset = "invalid_offset";
inline constexpr std::string_view kFileReadFailed = "file_read_failed";
inline constexpr std::string_view kFileExceedsTransferLimit = "file_exceeds_transfer_limit";
inline constexpr std::string_view kInsufficientDiskSpace = "insufficient_disk_space";
inline constexpr std::string_view kPartialUploadQuotaExceeded = "partial_upload_quota_exceeded";
inline constexpr std::string_view kDestinationExists = "destination_exists";
inline constexpr std::string_view kInvalidTransferMetadata = "invalid_transfer_metadata";
inline constexpr std::string_view kResumeStateMissing = "resume_state_missing";
inline constexpr std::string_view kResumeFileInvalid = "resume_file_invalid";
inline constexpr std::string_view kResumeFileUnavailable = "resume_file_unavailable";
inline constexpr std::string_view kResumeMetadataInvalid = "resume_metadata_invalid";
inline constexpr std::string_view kResumeMetadataMismatch = "resume_metadata_mismatch";
inline constexpr std::string_view kResumeMetadataUnavailable = "resume_metadata_unavailable";
inline constexpr std::string_view kTransferStateCreateFailed = "transfer_state_create_failed";
inline constexpr std::string_view kTransferStateDeleteFailed = "transfer_state_delete_failed";
inline constexpr std::string_view kCommittedUploadStateInvalid = "committed_upload_state_invalid";
inline constexpr std::string_view kCommittedUploadReceiptMissing = "committed_upload_receipt_missing";
inline constexpr std::string_view kCommittedUploadReceiptMismatch = "committed_upload_receipt_mismatch";
inline constexpr std::string_view kCommittedUploadIntegrityFailed = "committed_upload_integrity_failed";
inline constexpr std::string_view kCommittedUploadReadFailed = "committed_upload_read_failed";
inline constexpr std::string_view kUnexpectedChunkOffset = "unexpected_chunk_offset";
inline constexpr std::string_view kUploadAlreadyCommitted = "upload_already_committed";
inline constexpr std::string_view kTransferWriteFailed = "transfer_write_failed";
inline constexpr std::string_view kTransferReadFailed = "transfer_read_failed";
inline constexpr std::string_view kTransferSizeMismatch = "transfer_size_mismatch";
inline constexpr std::string_view kTransferHashMismatch = "transfer_hash_mismatch";
inline constexpr std::string_view kInvalidOperationId = "invalid_operation_id";
inline constexpr std::string_view kCommitReceiptWriteFailed = "commit_receipt_write_failed";
inline constexpr std::string_view kDestinationPublishFailed = "destination_publish_failed";
inline constexpr std::string_view kOperationIdMismatch = "operation_id_mismatch";
inline constexpr std::string_view kInvalidSessionId = "invalid_session_id";
inline constexpr std::string_view kInvalidSha256 = "invalid_sha256";
inline constexpr std::string_view kSizeLimitExceeded = "size_limit_exceeded";
inline constexpr std::string_view kInvalidUploadCapability = "invalid_upload_capability";
inline constexpr std::string_view kInvalidExpiry = "invalid_expiry";
inline constexpr std::string_view kDownloadReadFailed = "download_read_failed";
inline constexpr std::string_view kChunkEncodeFailed = "chunk_encode_failed";

// The sentences of the publication's re-authorization, which travel where a
// code would.
inline constexpr std::string_view kAuthorizationExpiredOrCancelled =
    "file-transfer authorization expired or cancelled";
inline constexpr std::string_view kAuthorizationExpired = "file-transfer authorization expired";
}  // namespace codes

// Where a code may go: an "error" reply to the browser, a failed upload
// result to the server, the end of the session (logged only), the verdict
// on an upload constraint.
enum CodeUse : std::uint8_t { kReply = 1, kResult = 2, kSession = 4, kConstraint = 8 };

struct TransferCode {
  std::string_view code;
  std::uint8_t uses;
};

inline constexpr TransferCode kTransferCodes[] = {
    {codes::kInvalidMessage, kReply},
    {codes::kOperationNotAuthorized, kReply},
    {codes::kUploadConstraintMismatch, kReply},
    {codes::kInvalidFileId, kReply | kConstraint},
    {codes::kTransferNotFound, kReply},
    {codes::kDownloadIntegrityFailed, kReply},
    {codes::kInvalidChunk, kReply},
    {codes::kInvalidPath, kReply | kResult | kConstraint},
    {codes::kPathUnavailable, kReply | kResult},
    {codes::kRootUnavailable, kReply | kResult},
    {codes::kDirectoryUnavailable, kReply | kResult},
    {codes::kFileUnavailable, kReply | kResult},
    {codes::kReparsePointNotAllowed, kReply | kResult},
    {codes::kInvalidCursor, kReply},
    {codes::kInvalidOffset, kReply},
    {codes::kFileReadFailed, kReply},
    {codes::kFileExceedsTransferLimit, kReply | kResult},
    {codes::kInsufficientDiskSpace, kReply | kResult},
    {codes::kPartialUploadQuotaExceeded, kReply | kResult},
    {codes::kDestinationExists, kReply | kResult},
    {codes::kInvalidTransferMetadata, kReply | kResult},
    {codes::kResumeStateMissing, kReply | kResult},
    {codes::kResumeFileInvalid, kReply | kResult},
    {codes::kResumeFileUnavailable, kReply | kResult},
    {codes::kResumeMetadataInvalid, kReply | kResult},
    {codes::kResumeMetadataMismatch, kReply | kResult},
    {codes::kResumeMetadataUnavailable, kReply | kResult},
    {codes::kTransferStateCreateFailed, kReply | kResult},
    // Deleting a partial file through its handle failed: worth a retry.
    {codes::kTransferStateDeleteFailed, kReply},
    {codes::kCommittedUploadStateInvalid, kReply | kResult},
    {codes::kCommittedUploadReceiptMissing, kReply | kResult},
    {codes::kCommittedUploadReceiptMismatch, kReply | kResult},
    {codes::kCommittedUploadIntegrityFailed, kReply | kResult},
    {codes::kCommittedUploadReadFailed, kReply | kResult},
    {codes::kUnexpectedChunkOffset, kReply},
    {codes::kUploadAlreadyCommitted, kReply},
    {codes::kTransferWriteFailed, kReply | kResult},
    {codes::kTransferReadFailed, kReply | kResult},
    {codes::kTransferSizeMismatch, kReply | kResult},
    {codes::kTransferHashMismatch, kReply | kResult},
    {codes::kInvalidOperationId, kReply},
    {codes::kCommitReceiptWriteFailed, kReply | kResult},
    {codes::kDestinationPublishFailed, kReply | kResult},
    {codes::kOperationIdMismatch, kConstraint},
    {codes::kInvalidSessionId, kConstraint},
    {codes::kInvalidSha256, kConstraint},
    {codes::kSizeLimitExceeded, kConstraint},
    {codes::kInvalidUploadCapability, kConstraint},
    {codes::kInvalidExpiry, kConstraint},
    {codes::kDownloadReadFailed, kSession},
    {codes::kChunkEncodeFailed, kSession},
};

// The uses of a code of the vocabulary; nothing for any other text.
constexpr std::optional<std::uint8_t> transfer_code_uses(std::string_view code) {
  for (const TransferCode& c : kTransferCodes) {
    if (c.code == code) return c.uses;
  }
  return std::nullopt;
}

}  // namespace ostrel::service::file_transfer
