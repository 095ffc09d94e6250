#include "file_transfer/transfer_protocol.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "ostrel/platform/ascii.hpp"
#include "ostrel/platform/unicode.hpp"

namespace ostrel::service::file_transfer {

namespace {

constexpr std::uint8_t kMagic[4] = {'O', 'F', 'T', '1'};
constexpr std::size_t kFileIdBytes = 32;

using json::ErrorKind;
using json::Form;
using json::RecordReader;
using json::Unknown;

json::Error invalid(std::string_view field = {}) { return json::Error{ErrorKind::kInvalidValue, field}; }

template <typename Body, typename Declare>
Result<TransferMessage, json::Error> read_body(const json::Value& value, Declare&& declare) {
  TransferMessage m;
  Body body;
  std::string type;
  RecordReader r(value, Unknown::kSkip, Form::kObjectOrArray);
  r.required("type", type).required("v", m.v).required("id", body.id);
  declare(r, body);
  if (auto s = r.finish(); !s) return fail(s.error());
  m.body = std::move(body);
  return m;
}

std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

json::Value object(json::Object members) {
  json::sort_by_key(members);
  return json::Value(std::move(members));
}

}  // namespace

std::string_view TransferMessage::type() const {
  static constexpr std::string_view kTypes[] = {"list_roots",   "list_dir",  "download_start",
                                                "upload_start", "upload_finish", "chunk_ack",
                                                "download_complete_ack", "cancel"};
  return kTypes[body.index()];
}

const std::string& TransferMessage::id() const {
  return std::visit([](const auto& b) -> const std::string& { return b.id; }, body);
}

const std::string* TransferMessage::file_id() const {
  return std::visit(
      [](const auto& b) -> const std::string* {
        if constexpr (requires { b.file_id; }) {
          return &b.file_id;
        } else {
          return nullptr;
        }
      },
      body);
}

Result<json::Value, json::Error> parse_transfer_json(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::kRefuse;
  return json::parse(text, options);
}

Result<TransferMessage, json::Error> read_transfer_message(const json::Value& value) {
  const json::Value* tag = nullptr;
  if (value.is_object()) {
    tag = value.find("type");
  } else if (value.is_array() && !value.as_array().empty()) {
    tag = &value.as_array().front();
  } else {
    return fail(json::Error{ErrorKind::kNotRecord, {}});
  }
  if (tag == nullptr) return fail(json::Error{ErrorKind::kMissingField, "type"});
  if (!tag->is_string()) return fail(json::Error{ErrorKind::kWrongType, "type"});
  const std::string& type = tag->as_string();
  using namespace requests;
  if (type == "list_roots") return read_body<ListRoots>(value, [](RecordReader&, ListRoots&) {});
  if (type == "list_dir") {
    return read_body<ListDir>(value, [](RecordReader& r, ListDir& b) {
      std::optional<std::uint16_t> limit;
      r.required("path", b.path).optional("cursor", b.cursor).optional("limit", limit);
      b.limit = limit.value_or(kDefaultListLimit);
    });
  }
  if (type == "download_start") {
    return read_body<DownloadStart>(value, [](RecordReader& r, DownloadStart& b) {
      r.required("file_id", b.file_id).required("path", b.path).required("offset", b.offset)
          .optional("max_chunk_bytes", b.max_chunk_bytes);
    });
  }
  if (type == "upload_start") {
    return read_body<UploadStart>(value, [](RecordReader& r, UploadStart& b) {
      r.required("file_id", b.file_id).required("path", b.path).required("size", b.size)
          .required("sha256", b.sha256).required("offset", b.offset);
    });
  }
  if (type == "upload_finish") {
    return read_body<UploadFinish>(value, [](RecordReader& r, UploadFinish& b) { r.required("file_id", b.file_id); });
  }
  if (type == "chunk_ack") {
    return read_body<ChunkAck>(value, [](RecordReader& r, ChunkAck& b) {
      r.required("file_id", b.file_id).required("next_offset", b.next_offset);
    });
  }
  if (type == "download_complete_ack") {
    return read_body<DownloadCompleteAck>(value, [](RecordReader& r, DownloadCompleteAck& b) {
      r.required("file_id", b.file_id).required("ok", b.ok).required("sha256", b.sha256);
    });
  }
  if (type == "cancel") {
    return read_body<Cancel>(value, [](RecordReader& r, Cancel& b) { r.required("file_id", b.file_id); });
  }
  return fail(invalid("type"));
}

Result<TransferMessage, json::Error> parse_transfer_message(std::string_view text) {
  auto value = parse_transfer_json(text);
  if (!value) return fail(value.error());
  return read_transfer_message(*value);
}

void canonicalize_file_id(TransferMessage& message) {
  std::visit(
      [](auto& b) {
        if constexpr (requires { b.file_id; }) {
          for (char& c : b.file_id) c = platform::ascii_lower(c);
        }
      },
      message.body);
}

bool valid_file_id(std::string_view text) { return platform::is_hex_text(text, kFileIdBytes); }

bool valid_operation_id(std::string_view text) {
  if (text.size() != kFileIdBytes) return false;
  for (char c : text) {
    if (!platform::is_lower_hex_digit(c)) return false;
  }
  return true;
}

bool valid_request_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxRequestIdLength) return false;
  for (char c : text) {
    if (!platform::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// ---------------------------------------------------------------- replies

json::Value remote_root_value(const RemoteRoot& root) {
  return object({{"id", root.id}, {"label", root.label}, {"path", root.path}});
}

json::Value directory_entry_value(const RemoteDirectoryEntry& e) {
  return object({{"is_dir", e.is_dir},
                 {"modified_ms", e.modified_ms ? json::Value(*e.modified_ms) : json::Value(nullptr)},
                 {"name", e.name},
                 {"path", e.path},
                 {"size", e.size}});
}

json::Value upload_io_stats_value(const UploadIoStats& s) {
  return object({{"write_chunks", s.write_chunks},
                 {"write_us", s.write_us},
                 {"sync_data_count", s.sync_data_count},
                 {"sync_data_us", s.sync_data_us},
                 {"durable_ack_count", s.durable_ack_count},
                 {"final_hash_us", s.final_hash_us},
                 {"final_sync_us", s.final_sync_us},
                 {"commit_receipt_sync_us", s.commit_receipt_sync_us}});
}

json::Value roots_reply(std::string_view id, std::span<const RemoteRoot> roots) {
  json::Array list;
  for (const auto& r : roots) list.push_back(remote_root_value(r));
  return object({{"id", id}, {"roots", std::move(list)}, {"type", "roots"}, {"v", 1}});
}

json::Value directory_reply(std::string_view id, std::string_view path, std::span<const RemoteDirectoryEntry> entries,
                            const std::optional<std::string>& next_cursor) {
  json::Array list;
  for (const auto& e : entries) list.push_back(directory_entry_value(e));
  return object({{"entries", std::move(list)},
                 {"id", id},
                 {"next_cursor", next_cursor ? json::Value(*next_cursor) : json::Value(nullptr)},
                 {"path", path},
                 {"type", "directory"},
                 {"v", 1}});
}

json::Value download_ready_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                 std::string_view sha256, std::uint64_t offset, std::uint32_t chunk_bytes) {
  return object({{"chunk_bytes", chunk_bytes},
                 {"file_id", file_id},
                 {"id", id},
                 {"offset", offset},
                 {"sha256", sha256},
                 {"size", size},
                 {"type", "download_ready"},
                 {"v", 1}});
}

json::Value upload_ready_reply(std::string_view id, std::string_view file_id, std::uint64_t offset) {
  return object({{"chunk_bytes", std::uint64_t{kMaxChunkPayload}},
                 {"file_id", file_id},
                 {"id", id},
                 {"max_in_flight_bytes", kUploadMaxInFlightBytes},
                 {"offset", offset},
                 {"type", "upload_ready"},
                 {"v", 1}});
}

json::Value chunk_ack_notice(std::string_view file_id, std::uint64_t next_offset) {
  return object({{"file_id", file_id}, {"id", "agent"}, {"next_offset", next_offset}, {"type", "chunk_ack"}, {"v", 1}});
}

json::Value download_complete_notice(std::string_view id, std::string_view file_id, std::uint64_t size,
                                     std::string_view sha256) {
  return object({{"file_id", file_id},
                 {"id", id},
                 {"sha256", sha256},
                 {"size", size},
                 {"type", "download_complete"},
                 {"v", 1}});
}

json::Value upload_complete_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                  std::string_view sha256, const UploadIoStats& stats) {
  return object({{"file_id", file_id},
                 {"id", id},
                 {"sha256", sha256},
                 {"size", size},
                 {"type", "transfer_complete"},
                 {"upload_io", upload_io_stats_value(stats)},
                 {"v", 1}});
}

json::Value download_complete_reply(std::string_view id, std::string_view file_id, std::uint64_t size,
                                    std::string_view sha256) {
  return object({{"file_id", file_id},
                 {"id", id},
                 {"sha256", sha256},
                 {"size", size},
                 {"type", "transfer_complete"},
                 {"v", 1}});
}

json::Value error_reply(std::string_view id, std::string_view code) {
  return object({{"code", code}, {"id", id}, {"message", code}, {"type", "error"}, {"v", 1}});
}

Result<std::string, json::Error> write_transfer_json(const json::Value& value) {
  return json::write(value, json::Layout::kCompact, json::KeyOrder::kSorted);
}

// ---------------------------------------------------------------- chunks

std::string_view message(TransferError error) {
  switch (error) {
    case TransferError::kInvalidPath: return "invalid transfer path";
    case TransferError::kInvalidFileId: return "invalid file identifier";
    case TransferError::kChunkTooLarge: return "chunk exceeds the maximum message size";
    case TransferError::kInvalidChunk: return "invalid transfer chunk";
    case TransferError::kChecksumMismatch: return "transfer chunk checksum mismatch";
  }
  return "invalid transfer chunk";
}

Result<std::vector<std::uint8_t>, TransferError> encode_transfer_chunk(std::string_view file_id, std::uint64_t offset,
                                                                       std::span<const std::uint8_t> payload) {
  if (!valid_file_id(file_id)) return fail(TransferError::kInvalidFileId);
  if (payload.size() > kMaxChunkPayload) return fail(TransferError::kChunkTooLarge);
  std::vector<std::uint8_t> frame(kChunkHeaderBytes + payload.size());
  std::memcpy(frame.data(), kMagic, 4);
  frame[4] = 1;
  std::memcpy(frame.data() + 5, file_id.data(), kFileIdBytes);
  for (int i = 0; i < 8; ++i) frame[37 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) frame[45 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  SHA256(payload.data(), payload.size(), frame.data() + 49);
  if (!payload.empty()) std::memcpy(frame.data() + kChunkHeaderBytes, payload.data(), payload.size());
  return frame;
}

Result<TransferChunk, TransferError> decode_transfer_chunk(std::span<const std::uint8_t> frame) {
  if (frame.size() <= kChunkHeaderBytes - 1) return fail(TransferError::kInvalidChunk);
  if (std::memcmp(frame.data(), kMagic, 4) != 0) return fail(TransferError::kInvalidChunk);
  if (frame[4] != 1) return fail(TransferError::kInvalidChunk);
  const std::string_view id(reinterpret_cast<const char*>(frame.data() + 5), kFileIdBytes);
  if (!platform::is_valid_utf8(id)) return fail(TransferError::kInvalidChunk);
  if (!valid_file_id(id)) return fail(TransferError::kInvalidFileId);
  const std::uint32_t n = le32(frame.data() + 45);
  if (n > kMaxChunkPayload) return fail(TransferError::kChunkTooLarge);
  if (frame.size() != kChunkHeaderBytes + n) return fail(TransferError::kInvalidChunk);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(frame.data() + kChunkHeaderBytes, n, digest);
  if (std::memcmp(digest, frame.data() + 49, sizeof digest) != 0) return fail(TransferError::kChecksumMismatch);
  TransferChunk chunk;
  chunk.file_id = platform::ascii_lowercase(id);
  chunk.offset = le64(frame.data() + 37);
  chunk.payload.assign(frame.begin() + kChunkHeaderBytes, frame.end());
  return chunk;
}

}  // namespace ostrel::service::file_transfer
