// The file-transfer channel's request reader on any text: a request that
// reads is written back as the same request in its object form, and the
// error reply to it stays within the message size.
#include <cstdint>
#include <string>

#include "base/json_writer.hpp"
#include "file_transfer/transfer_protocol.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ft = ostrel::service::file_transfer;
namespace json = ostrel::core::json;

json::Value object_form(const ft::TransferMessage& m) {
  json::Object o{{"type", std::string(m.type())}, {"v", std::uint64_t{m.v}}, {"id", m.id()}};
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        namespace r = ft::requests;
        if constexpr (std::is_same_v<B, r::ListDir>) {
          o.push_back({"path", b.path});
          if (b.cursor) o.push_back({"cursor", *b.cursor});
          o.push_back({"limit", std::uint64_t{b.limit}});
        } else if constexpr (std::is_same_v<B, r::DownloadStart>) {
          o.push_back({"file_id", b.file_id});
          o.push_back({"path", b.path});
          o.push_back({"offset", b.offset});
          if (b.max_chunk_bytes) o.push_back({"max_chunk_bytes", std::uint64_t{*b.max_chunk_bytes}});
        } else if constexpr (std::is_same_v<B, r::UploadStart>) {
          o.insert(o.end(), {{"file_id", b.file_id}, {"path", b.path}, {"size", b.size}, {"sha256", b.sha256},
                             {"offset", b.offset}});
        } else if constexpr (std::is_same_v<B, r::ChunkAck>) {
          o.insert(o.end(), {{"file_id", b.file_id}, {"next_offset", b.next_offset}});
        } else if constexpr (std::is_same_v<B, r::DownloadCompleteAck>) {
          o.insert(o.end(), {{"file_id", b.file_id}, {"ok", b.ok}, {"sha256", b.sha256}});
        } else if constexpr (requires { b.file_id; }) {
          o.push_back({"file_id", b.file_id});
        }
      },
      m.body);
  return json::Value(std::move(o));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = ostrel::fuzz::as_text(data, size);
  if (text.size() > ft::kMaxMessageBytes) return 0;  // ends the session before any parse
  auto parsed = ft::parse_transfer_message(text);
  if (!parsed) return 0;
  auto written = json::write_compact(object_form(*parsed));
  OSTREL_FUZZ_CHECK(written.ok());
  auto again = ft::parse_transfer_message(*written);
  OSTREL_FUZZ_CHECK(again.ok());
  OSTREL_FUZZ_CHECK(*again == *parsed);
  ft::TransferMessage lower = *parsed;
  ft::canonicalize_file_id(lower);
  if (const std::string* id = lower.file_id()) {
    for (char c : *id) OSTREL_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
  if (ft::valid_request_id(parsed->id())) {
    auto reply = ft::write_transfer_json(ft::error_reply(parsed->id(), "invalid_message"));
    OSTREL_FUZZ_CHECK(reply.ok() && reply->size() < 512);
  }
  return 0;
}
