// The file-transfer data channel's messages: the browser's JSON requests
// (object and array forms), the agent's replies and notices written compact
// with their members in ascending name order, the identifier rules and the
// binary chunk frame "OFT1" (81-byte header, little-endian, payload at most
// 65455 bytes). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service::file_transfer {

namespace json = core::json;

inline constexpr std::string_view kChannelLabel = "ostrel.file-transfer.v1";
inline constexpr std::size_t kMaxMessageBytes = 65536;
inline constexpr std::size_t kChunkHeaderBytes = 81;
inline constexpr std::size_t kMaxChunkPayload = 65455;
inline constexpr std::uint64_t kUploadMaxInFlightBytes = 16777216;
inline constexpr std::uint16_t kDefaultListLimit = 256;
inline constexpr std::size_t kMaxRequestIdLength = 128;

namespace requests {
struct ListRoots {
  std::string id;
  friend bool operator==(const ListRoots&, const ListRoots&) = default;
};
struct ListDir {
  std::string id;
  std::string path;
  std::optional<std::string> cursor;
  std::uint16_t limit = kDefaultListLimit;
  friend bool operator==(const ListDir&, const ListDir&) = default;
};
struct DownloadStart {
  std::string id;
  std::string file_id;
  std::string path;
  std::uint64_t offset = 0;
  std::optional<std::uint32_t> max_chunk_bytes;
  friend bool operator==(const DownloadStart&, const DownloadStart&) = default;
};
struct UploadStart {
  std::string id;
  std::string file_id;
  std::string path;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t offset = 0;
  friend bool operator==(const UploadStart&, const UploadStart&) = default;
};
struct UploadFinish {
  std::string id;
  std::string file_id;
  friend bool operator==(const UploadFinish&, const UploadFinish&) = default;
};
struct ChunkAck {
  std::string id;
  std::string file_id;
  std::uint64_t next_offset = 0;
  friend bool operator==(const ChunkAck&, const ChunkAck&) = default;
};
struct DownloadCompleteAck {
  std::string id;
  std::string file_id;
  bool ok = false;
  std::string sha256;
  friend bool operator==(const DownloadCompleteAck&, const DownloadCompleteAck&) = default;
};
struct Cancel {
  std::string id;
  std::string file_id;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
}  // namespace requests

// One request of the browser. `v` is as received: only 1 is accepted, which
// the request handling checks (as it checks the request id).
struct TransferMessage {
  using Body = std::variant<requests::ListRoots, requests::ListDir, requests::DownloadStart, requests::UploadStart,
                            requests::UploadFinish, requests::ChunkAck, requests::DownloadCompleteAck,
                            requests::Cancel>;
  std::uint8_t v = 1;
  Body body;

  std::string_view type() const;
  const std::string& id() const;
  // The file identifier of the variants that carry one.
  const std::string* file_id() const;
  friend bool operator==(const TransferMessage&, const TransferMessage&) = default;
};

// The text as a JSON value: one value, no repeated member at any level.
[[nodiscard]] Result<json::Value, json::Error> parse_transfer_json(std::string_view text);
// A parsed value as a request (object with `type` anywhere, or the array
// form); members a type does not define are ignored. Failing texts are
// answered "invalid_message".
[[nodiscard]] Result<TransferMessage, json::Error> read_transfer_message(const json::Value& value);
[[nodiscard]] Result<TransferMessage, json::Error> parse_transfer_message(std::string_view text);

// The request's file identifier in ASCII lower case (nothing validated).
void canonicalize_file_id(TransferMessage& message);

// 32 hexadecimal digits of either case.
bool valid_file_id(std::string_view text);
// 32 lowercase hexadecimal digits.
bool valid_operation_id(std::string_view text);
// 1 to 128 ASCII letters, digits, "-", "." and "_".
bool valid_request_id(std::string_view text);

// ---------------------------------------------------------------- replies

struct RemoteRoot {
  std::string id;
  std::string path;
  std::string label;
  friend bool operator==(const RemoteRoot&, const RemoteRoot&) = default;
};

struct RemoteDirectoryEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
  friend bool operator==(const RemoteDirectoryEntry&, const RemoteDirectoryEntry&) = default;
};

struct UploadIoStats {
  std::uint64_t write_chunks = 0;
  std::uint64_t write_us = 0;
  std::uint64_t sync_data_count = 0;
  std::uint64_t sync_data_us = 0;
  std::uint64_t durable_ack_count = 0;
  std::uint64_t final_hash_us = 0;
  std::uint64_t final_sync_us = 0;
  std::uint64_t commit_receipt_sync_us = 0;
  friend bool operator==(const UploadIoStats&, const UploadIoStats&) = default;
};

json::Value remote_root_value(const RemoteRoot& root);
json::Value directory_entry_value(const RemoteDirectoryEntry& entry);
json::Value upload_io_stats_value(const UploadIoStats& stats);

json::Value roots_reply(std::string_view id, std::span<const RemoteRoot> roots);
json::Value directory_reply(std::string_view id, std::string_view path, std::span<const RemoteDirectoryEntry> entries,
                            const std::optional<std::string>& next_cursor);
json::Value download_ready_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                 std::string_view sha256, std::uint64_t offset, std::uint32_t chunk_bytes);
json::Value upload_ready_reply(std::string_view id, std::string_view file_id, std::uint64_t offset);
json::Value chunk_ack_notice(std::string_view file_id, std::uint64_t next_offset);
json::Value download_complete_notice(std::string_view id, std::string_view file_id, std::uint64_t size,
                                     std::string_view sha256);
json::Value upload_complete_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                  std::string_view sha256, const UploadIoStats& stats);
json::Value download_complete_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                    std::string_view sha256);
json::Value error_reply(std::string_view id, std::string_view code);

// Compact, members in ascending byte order at every level.
[[nodiscard]] Result<std::string, json::Error> write_transfer_json(const json::Value& value);

// ---------------------------------------------------------------- chunks

struct TransferChunk {
  std::string file_id;  // lower case
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> payload;
  friend bool operator==(const TransferChunk&, const TransferChunk&) = default;
};

enum class TransferError : std::uint8_t { kInvalidPath, kInvalidFileId, kChunkTooLarge, kInvalidChunk, kChecksumMismatch };
std::string_view message(TransferError error);

[[nodiscard]] Result<std::vector<std::uint8_t>, TransferError> encode_transfer_chunk(
    std::string_view file_id, std::uint64_t offset, std::span<const std::uint8_t> payload);
// Checks in this order: size, magic, version, the identifier's UTF-8, its
// digits, the length field, the total length, the digest.
[[nodiscard]] Result<TransferChunk, TransferError> decode_transfer_chunk(std::span<const std::uint8_t> frame);

}  // namespace ostrel::service::file_transfer
