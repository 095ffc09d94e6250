// The browser's requests on one transfer session's data channel
// "ostrel.file-transfer.v1": the session's open downloads and uploads, the
// answer to each text request and binary chunk, the gate of a session
// bound to one signed upload, and the download pump that sends chunks under
// the 4 MiB window. GstFileTransferPeer (transfer_peer.hpp) owns one and
// feeds it; tests feed it through a recording channel.
//
// Everything runs on the file-transfer thread, one message at a time. An
// error result ends the session (nothing more is sent); what the browser
// gets wrong is answered with an "error" reply and the session goes on.
// File work is the back end's (WindowsFileSystem, UploadFile), called
// synchronously.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "file_transfer/upload_constraint.hpp"
#include "file_transfer/windows_file_system.hpp"
#include "ostrel/platform/result.hpp"
#include "webrtc/bounded_channel.hpp"

namespace ostrel::service::file_transfer {

// A download's next chunk goes out only while its unacknowledged bytes and
// the channel's buffered amount are each at most this.
inline constexpr std::uint64_t kDownloadWindowBytes = 4194303;
inline constexpr std::size_t kMaxReplyBytes = 65536;

inline constexpr std::string_view kAuthorizationExpiredText = "file-transfer authorization expired";
inline constexpr std::string_view kChannelNotOpen = "data channel not open";
inline constexpr std::string_view kReplySerializationFailed = "message serialization failed";
inline constexpr std::string_view kReplyTooLarge = "data channel response too large";
inline constexpr std::string_view kConstraintMismatchAfterVerify = "verified upload did not match signed constraint";
inline constexpr std::string_view kVerifiedResultNotQueued = "could not queue verified upload result";
inline constexpr std::string_view kFailedResultNotQueued = "could not queue failed upload result";
inline constexpr std::string_view kRootListCut = "File transfer root list cut to fit one message";

// The accepted data channel as the handlers use it. Sends run on the
// file-transfer thread; the channel may close under them at any time.
class TransferDataChannel {
 public:
  virtual ~TransferDataChannel() = default;
  virtual bool is_open() const = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  [[nodiscard]] virtual Status<std::string> send_text(std::string_view text) = 0;
  [[nodiscard]] virtual Status<std::string> send_binary(std::span<const std::uint8_t> bytes) = 0;
};

// The signaling session's outbound queue (128 JSON values).
using SignalQueue = Sender<core::json::Value>;
// Whether the Control Plane still authorizes the transfer, asked with a
// time-out before a constrained upload is published.
using Reauthorize = std::function<Status<std::string>(std::chrono::milliseconds timeout)>;

// Shared by every session of one worker: the cut root list is logged once.
struct RootListNotice {
  std::atomic<bool> logged{false};
};

struct DownloadState {
  std::string request_id;
  std::string sha256;
  windows_fs::Handle file;
  std::uint64_t size = 0;
  std::uint64_t next_offset = 0;
  std::uint64_t acked_offset = 0;
  std::uint32_t chunk_bytes = 0;
  bool complete_sent = false;
};

struct TransferRequestsSetup {
  WindowsFileSystem fs;
  std::optional<UploadConstraint> upload_constraint;
  // The constraint's expiry when there is one, else the grant's.
  std::uint64_t expires_at_ms = 0;
  SignalQueue signal_queue;
  std::shared_ptr<RootListNotice> root_notice;  // null: logged every time
  const core::WallClock* clock = nullptr;       // null: the system clock
};

class TransferRequests {
 public:
  explicit TransferRequests(TransferRequestsSetup setup);
  TransferRequests(const TransferRequests&) = delete;
  TransferRequests& operator=(const TransferRequests&) = delete;

  // The channel replies and chunks go out on (the last one accepted).
  void set_channel(std::shared_ptr<TransferDataChannel> channel) { channel_ = std::move(channel); }
  const std::shared_ptr<TransferDataChannel>& channel() const { return channel_; }

  // One text request; `keep_going` is asked while a long file read runs and
  // both callbacks go on to the publish step of an upload.
  [[nodiscard]] Status<std::string> handle_text(std::string_view text, const KeepGoing& keep_going,
                                                const Reauthorize& reauthorize);
  // One binary message: an upload chunk frame.
  [[nodiscard]] Status<std::string> handle_binary(std::span<const std::uint8_t> bytes);

  // One pass of the download pump over the downloads as they stand: at
  // most one chunk (or the completion notice) per download. The caller runs
  // it only while the channel is open.
  [[nodiscard]] Status<std::string> pump_downloads();
  // Whether a pump pass now would send something.
  bool pump_would_send() const;

  [[nodiscard]] Status<std::string> send_json(const core::json::Value& value);
  [[nodiscard]] Status<std::string> send_error(std::string_view id, std::string_view code);
  // A constrained session's failed upload_result on the signaling queue;
  // nothing without a constraint.
  [[nodiscard]] Status<std::string> report_constrained_upload_failure(std::string_view code);

  std::uint64_t expires_at_ms() const { return expires_at_ms_; }
  const std::optional<UploadConstraint>& upload_constraint() const { return constraint_; }
  const std::map<std::string, DownloadState>& downloads() const { return downloads_; }
  std::size_t open_uploads() const { return uploads_.size(); }

 private:
  bool expired() const;
  Status<std::string> list_roots(const requests::ListRoots& request);
  Status<std::string> list_dir(const requests::ListDir& request);
  Status<std::string> download_start(const requests::DownloadStart& request, const KeepGoing& keep_going);
  Status<std::string> upload_start(const requests::UploadStart& request);
  Status<std::string> upload_finish(const requests::UploadFinish& request, const KeepGoing& keep_going,
                                    const Reauthorize& reauthorize);
  void chunk_ack(const requests::ChunkAck& request);
  Status<std::string> download_complete_ack(const requests::DownloadCompleteAck& request);
  void cancel(const requests::Cancel& request);
  // The error reply, after the failed result of a permanent upload failure.
  Status<std::string> upload_failure(std::string_view id, std::string_view code, bool permanent);
  Status<std::string> pump_one(const std::string& file_id, DownloadState& download);

  WindowsFileSystem fs_;
  std::optional<UploadConstraint> constraint_;
  std::uint64_t expires_at_ms_ = 0;
  SignalQueue signal_queue_;
  std::shared_ptr<RootListNotice> root_notice_;
  const core::WallClock* clock_ = nullptr;
  std::shared_ptr<TransferDataChannel> channel_;
  std::map<std::string, UploadFile> uploads_;
  std::map<std::string, DownloadState> downloads_;
  std::vector<std::uint8_t> read_buffer_;
};

}  // namespace ostrel::service::file_transfer
