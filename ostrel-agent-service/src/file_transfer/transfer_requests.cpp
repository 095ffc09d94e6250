#include "file_transfer/transfer_requests.hpp"

#include <algorithm>
#include <variant>

#include "base/agent_logging.hpp"
#include "base/encoding.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "ostrel/platform/drive_files.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;
namespace df = platform::drive_files;

namespace {

// The longest cursor a page can carry (a 64-bit count in decimal).
constexpr std::string_view kLongestCursor = "18446744073709551615";

std::size_t written_size(const json::Value& value) {
  auto text = write_transfer_json(value);
  return text ? text->size() : kMaxReplyBytes + 1;
}

}  // namespace

TransferRequests::TransferRequests(TransferRequestsSetup setup)
    : fs_(std::move(setup.fs)),
      constraint_(std::move(setup.upload_constraint)),
      expires_at_ms_(setup.expires_at_ms),
      signal_queue_(std::move(setup.signal_queue)),
      root_notice_(std::move(setup.root_notice)),
      clock_(setup.clock != nullptr ? setup.clock : core::system_clocks().wall) {}

bool TransferRequests::expired() const { return unix_time_ms(*clock_) >= expires_at_ms_; }

// ---------------------------------------------------------------- sending

Status<std::string> TransferRequests::send_json(const json::Value& value) {
  if (!channel_) return fail(std::string(kChannelNotOpen));
  auto text = write_transfer_json(value);
  if (!text) return fail(std::string(kReplySerializationFailed));
  if (text->size() > kMaxReplyBytes) return fail(std::string(kReplyTooLarge));
  return channel_->send_text(*text);
}

Status<std::string> TransferRequests::send_error(std::string_view id, std::string_view code) {
  return send_json(error_reply(id, code));
}

Status<std::string> TransferRequests::report_constrained_upload_failure(std::string_view code) {
  if (!constraint_) return {};
  if (signal_queue_.try_send(constrained_upload_failure_result(*constraint_, code)) != SendStatus::kSent) {
    return fail(std::string(kFailedResultNotQueued));
  }
  return {};
}

Status<std::string> TransferRequests::upload_failure(std::string_view id, std::string_view code, bool permanent) {
  if (!permanent) return send_error(id, code);
  auto reported = report_constrained_upload_failure(code);
  auto replied = send_error(id, code);
  if (!reported) return reported;
  return replied;
}

// ---------------------------------------------------------------- text

Status<std::string> TransferRequests::handle_text(std::string_view text, const KeepGoing& keep_going,
                                                  const Reauthorize& reauthorize) {
  if (expired()) return fail(std::string(kAuthorizationExpiredText));
  auto value = parse_transfer_json(text);
  // A constraint comes only inside the signed offer, never from the channel.
  if (value && value->is_object() && value->find("upload_constraint") != nullptr) {
    return send_error("", codes::kInvalidMessage);
  }
  if (!value) return send_error("", codes::kInvalidMessage);
  auto read = read_transfer_message(*value);
  if (!read) return send_error("", codes::kInvalidMessage);
  TransferMessage message = std::move(read).value();
  if (!constraint_) canonicalize_file_id(message);
  if (message.v != 1 || !valid_request_id(message.id())) return send_error(message.id(), codes::kInvalidMessage);

  if (constraint_) {
    const UploadConstraint& c = *constraint_;
    if (const auto* start = std::get_if<requests::UploadStart>(&message.body)) {
      const bool same = start->file_id == c.file_id && start->path == c.path && start->size == c.size &&
                        start->sha256 == c.sha256 && start->offset <= c.size && uploads_.empty();
      if (!same) return send_error(start->id, codes::kUploadConstraintMismatch);
    } else if (std::holds_alternative<requests::UploadFinish>(message.body) ||
               std::holds_alternative<requests::Cancel>(message.body)) {
      if (*message.file_id() != c.file_id) return send_error(message.id(), codes::kOperationNotAuthorized);
    } else {
      return send_error(message.id(), codes::kOperationNotAuthorized);
    }
  }

  return std::visit(
      [&](auto& request) -> Status<std::string> {
        using T = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<T, requests::ListRoots>) {
          return list_roots(request);
        } else if constexpr (std::is_same_v<T, requests::ListDir>) {
          return list_dir(request);
        } else if constexpr (std::is_same_v<T, requests::DownloadStart>) {
          return download_start(request, keep_going);
        } else if constexpr (std::is_same_v<T, requests::UploadStart>) {
          return upload_start(request);
        } else if constexpr (std::is_same_v<T, requests::UploadFinish>) {
          return upload_finish(request, keep_going, reauthorize);
        } else if constexpr (std::is_same_v<T, requests::ChunkAck>) {
          chunk_ack(request);
          return {};
        } else if constexpr (std::is_same_v<T, requests::DownloadCompleteAck>) {
          return download_complete_ack(request);
        } else {
          cancel(request);
          return {};
        }
      },
      message.body);
}

Status<std::string> TransferRequests::list_roots(const requests::ListRoots& request) {
  // The roots that fit one message, in their order; the rest are left out.
  const std::vector<RemoteRoot>& all = fs_.roots();
  std::size_t used = written_size(roots_reply(request.id, {}));
  std::size_t fit = 0;
  for (; fit < all.size(); ++fit) {
    const std::size_t bytes = written_size(remote_root_value(all[fit])) + (fit == 0 ? 0 : 1);
    if (used + bytes > kMaxReplyBytes) break;
    used += bytes;
  }
  if (fit < all.size() && !(root_notice_ && root_notice_->logged.exchange(true))) {
    core::log_agent_event(kRootListCut);
  }
  return send_json(roots_reply(request.id, std::span<const RemoteRoot>(all.data(), fit)));
}

Status<std::string> TransferRequests::list_dir(const requests::ListDir& request) {
  // The page gets what the reply leaves of one message, with room for the
  // longest cursor.
  const std::size_t frame = written_size(directory_reply(request.id, request.path, {}, std::string(kLongestCursor)));
  if (frame >= kMaxReplyBytes) return send_error(request.id, codes::kInvalidPath);
  auto page = fs_.list_directory(request.path, request.cursor, request.limit, kMaxReplyBytes - frame);
  if (!page) return send_error(request.id, page.error());
  return send_json(directory_reply(request.id, request.path, page->entries, page->next_cursor));
}

Status<std::string> TransferRequests::download_start(const requests::DownloadStart& request,
                                                     const KeepGoing& keep_going) {
  if (!valid_file_id(request.file_id)) return send_error(request.id, codes::kInvalidFileId);
  auto opened = fs_.open_download(request.path, request.offset, keep_going);
  if (!opened) return send_error(request.id, opened.error());
  const std::uint32_t chunk_bytes =
      request.max_chunk_bytes
          ? std::clamp<std::uint32_t>(*request.max_chunk_bytes, 1, static_cast<std::uint32_t>(kMaxChunkPayload))
          : static_cast<std::uint32_t>(kMaxChunkPayload);
  DownloadState state;
  state.request_id = request.id;
  state.sha256 = opened->sha256;
  state.file = std::move(opened->file);
  state.size = opened->size;
  state.next_offset = request.offset;
  state.acked_offset = request.offset;
  state.chunk_bytes = chunk_bytes;
  const std::uint64_t size = state.size;
  const std::string sha256 = state.sha256;
  downloads_.insert_or_assign(request.file_id, std::move(state));
  return send_json(download_ready_reply(request.id, request.file_id, size, sha256, request.offset, chunk_bytes));
}

Status<std::string> TransferRequests::upload_start(const requests::UploadStart& request) {
  if (!valid_file_id(request.file_id)) return send_error(request.id, codes::kInvalidFileId);
  // An upload still held under this identifier lets go of its files first,
  // so a browser that starts again (after a failed chunk, say) resumes where
  // the disk stands instead of finding its own files held.
  uploads_.erase(request.file_id);
  const std::optional<std::string> operation_id =
      constraint_ ? std::optional<std::string>(constraint_->operation_id) : std::nullopt;
  auto upload = fs_.begin_upload(request.path, request.file_id, request.size, request.sha256, request.offset,
                                 operation_id);
  if (!upload) {
    return upload_failure(request.id, upload.error(), is_permanent_upload_start_error(upload.error()));
  }
  const std::uint64_t offset = upload->resume_offset();
  uploads_.insert_or_assign(request.file_id, std::move(upload).value());
  return send_json(upload_ready_reply(request.id, request.file_id, offset));
}

Status<std::string> TransferRequests::upload_finish(const requests::UploadFinish& request,
                                                    const KeepGoing& keep_going, const Reauthorize& reauthorize) {
  auto found = uploads_.find(request.file_id);
  if (found == uploads_.end()) return send_error(request.id, codes::kTransferNotFound);
  UploadFile upload = std::move(found->second);
  uploads_.erase(found);
  const std::optional<std::string> operation_id =
      constraint_ ? std::optional<std::string>(constraint_->operation_id) : std::nullopt;
  PublishAuthorization authorization{keep_going, reauthorize, expires_at_ms_, clock_};
  auto finished = std::move(upload).finish(operation_id, authorization);
  if (!finished) {
    return upload_failure(request.id, finished.error(), is_permanent_upload_finish_error(finished.error()));
  }
  if (constraint_) {
    if (finished->size != constraint_->size || finished->sha256 != constraint_->sha256) {
      return fail(std::string(kConstraintMismatchAfterVerify));
    }
    if (signal_queue_.try_send(constrained_upload_success_result(constraint_->file_id, finished->size,
                                                                 finished->sha256)) != SendStatus::kSent) {
      return fail(std::string(kVerifiedResultNotQueued));
    }
  }
  return send_json(
      upload_complete_reply(request.id, request.file_id, finished->size, finished->sha256, finished->io));
}

void TransferRequests::chunk_ack(const requests::ChunkAck& request) {
  auto found = downloads_.find(request.file_id);
  if (found == downloads_.end()) return;
  DownloadState& d = found->second;
  if (request.next_offset >= d.acked_offset && request.next_offset <= d.next_offset) {
    d.acked_offset = request.next_offset;
  }
}

Status<std::string> TransferRequests::download_complete_ack(const requests::DownloadCompleteAck& request) {
  auto found = downloads_.find(request.file_id);
  if (found == downloads_.end()) return send_error(request.id, codes::kTransferNotFound);
  const DownloadState d = std::move(found->second);
  downloads_.erase(found);
  if (request.ok && core::encoding::equals_ignoring_ascii_case(request.sha256, d.sha256) &&
      d.acked_offset == d.size) {
    return send_json(download_complete_reply(request.id, request.file_id, d.size, d.sha256));
  }
  return send_error(request.id, codes::kDownloadIntegrityFailed);
}

void TransferRequests::cancel(const requests::Cancel& request) {
  downloads_.erase(request.file_id);
  uploads_.erase(request.file_id);
}

// ---------------------------------------------------------------- binary

Status<std::string> TransferRequests::handle_binary(std::span<const std::uint8_t> bytes) {
  if (expired()) return fail(std::string(kAuthorizationExpiredText));
  constexpr std::size_t kIdStart = 5;
  constexpr std::size_t kIdEnd = 37;
  if (constraint_) {
    if (bytes.size() < kIdEnd ||
        core::encoding::as_chars(bytes.subspan(kIdStart, kIdEnd - kIdStart)) != constraint_->file_id) {
      return send_error("", codes::kOperationNotAuthorized);
    }
  }
  auto chunk = decode_transfer_chunk(bytes);
  if (!chunk) return send_error("", codes::kInvalidChunk);
  if (constraint_ && chunk->file_id != constraint_->file_id) return send_error("", codes::kOperationNotAuthorized);
  auto found = uploads_.find(chunk->file_id);
  if (found == uploads_.end()) return send_error("", codes::kTransferNotFound);
  auto written = found->second.write_chunk(*chunk);
  if (!written) return send_error("", written.error());
  if (!*written) return {};
  return send_json(chunk_ack_notice(chunk->file_id, **written));
}

// ---------------------------------------------------------------- pump

namespace {

bool may_send_chunk(const DownloadState& d, std::uint64_t buffered) {
  const std::uint64_t unacked = d.next_offset > d.acked_offset ? d.next_offset - d.acked_offset : 0;
  return unacked <= kDownloadWindowBytes && buffered <= kDownloadWindowBytes && d.next_offset < d.size;
}

bool complete(const DownloadState& d) { return d.acked_offset == d.size && d.next_offset == d.acked_offset; }

}  // namespace

bool TransferRequests::pump_would_send() const {
  if (!channel_ || !channel_->is_open() || downloads_.empty()) return false;
  const std::uint64_t buffered = channel_->buffered_amount();
  for (const auto& [id, d] : downloads_) {
    if (d.complete_sent) continue;
    if (complete(d) || may_send_chunk(d, buffered)) return true;
  }
  return false;
}

Status<std::string> TransferRequests::pump_downloads() {
  std::vector<std::string> ids;
  ids.reserve(downloads_.size());
  for (const auto& [id, d] : downloads_) ids.push_back(id);
  for (const std::string& id : ids) {
    auto found = downloads_.find(id);
    if (found == downloads_.end() || found->second.complete_sent) continue;
    if (auto sent = pump_one(id, found->second); !sent) return sent;
  }
  return {};
}

Status<std::string> TransferRequests::pump_one(const std::string& file_id, DownloadState& d) {
  if (complete(d)) {
    d.complete_sent = true;
    return send_json(download_complete_notice(d.request_id, file_id, d.size, d.sha256));
  }
  if (!channel_ || !may_send_chunk(d, channel_->buffered_amount())) return {};
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(d.chunk_bytes, d.size - d.next_offset));
  read_buffer_.resize(length);
  if (!df::set_file_pointer(d.file, d.next_offset)) return fail(std::string(codes::kDownloadReadFailed));
  for (std::size_t got = 0; got < length;) {
    auto n = df::read_file(d.file, std::span<std::uint8_t>(read_buffer_).subspan(got));
    if (!n || *n == 0) return fail(std::string(codes::kDownloadReadFailed));
    got += *n;
  }
  auto frame = encode_transfer_chunk(file_id, d.next_offset, read_buffer_);
  if (!frame) return fail(std::string(codes::kChunkEncodeFailed));
  if (auto sent = channel_->send_binary(*frame); !sent) return sent;
  d.next_offset += length;
  return {};
}

}  // namespace ostrel::service::file_transfer
