#include "file_transfer/transfer_protocol.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "file_transfer/transfer_codes.hpp"
#include "trust/digest.hpp"

namespace ostrel::service::file_transfer {
namespace {

const std::string kId = "0123456789abcdefABCDEF0123456789";

TEST(TransferMessages, RequestsInBothFormsAndTheTextsThatAreRefused) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {R"({"v":1,"id":"r1","type":"list_roots"})", true},
      {R"({"type":"list_roots","v":1,"id":"r1","extra":{"a":[1]}})", true},  // unknown members ignored
      {R"({"type":"list_roots","v":1,"id":"r1","v":1})", false},              // a member twice
      {R"({"type":"list_roots","v":1,"id":"r1","extra":{"a":1,"a":2}})", false},
      {R"({"v":1,"id":"r1"})", false},                                        // no type
      {R"({"type":"list_all","v":1,"id":"r1"})", false},
      {R"({"type":"list_roots","v":1.0,"id":"r1"})", false},
      {R"({"type":"list_roots","v":"1","id":"r1"})", false},
      {R"({"type":"list_roots","v":256,"id":"r1"})", false},
      {R"({"type":"list_roots","v":2,"id":"r1"})", true},  // refused later by the version rule
      {R"({"type":"cancel","v":1,"id":"r1"})", false},     // file_id required
      {R"({"type":"list_dir","v":1,"id":"r1","path":"C:\\","limit":70000})", false},
      {R"({"type":"download_start","v":1,"id":"r","file_id":"x","path":"C:\\a","offset":-1})", false},
      {R"({"type":"list_roots","v":1,"id":"r1"} x)", false},
      {R"(["list_roots",1,"r1"])", true},
      {R"(["list_roots",1,"r1","more"])", false},
      {R"(["list_dir",1,"r1","C:\\"])", true},
      {R"(["download_start",1,"r1","id","C:\\a",5])", true},
      {R"(["upload_start",1,"r1","id","C:\\a",5,"00"])", false},  // offset missing
      {R"([1,"list_roots"])", false},
      {R"("list_roots")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_transfer_message(c.text).ok(), c.valid) << c.text;
}

TEST(TransferMessages, MembersAreReadIntoTheirVariant) {
  auto dir = parse_transfer_message(R"({"type":"list_dir","v":1,"id":"a.b","path":"C:\\x","cursor":null,"limit":null})");
  ASSERT_TRUE(dir.ok());
  const auto& d = std::get<requests::ListDir>(dir->body);
  EXPECT_EQ(d.limit, 256);
  EXPECT_FALSE(d.cursor.has_value());
  EXPECT_EQ(dir->type(), "list_dir");
  EXPECT_EQ(dir->id(), "a.b");

  auto up = parse_transfer_message(
      R"(["upload_start",1,"u","ABCDEF0123456789abcdef0123456789","D:\\f",10,"aa",4])");
  ASSERT_TRUE(up.ok());
  canonicalize_file_id(*up);
  const auto& u = std::get<requests::UploadStart>(up->body);
  EXPECT_EQ(u.file_id, "abcdef0123456789abcdef0123456789");
  EXPECT_EQ(u.size, 10u);
  EXPECT_EQ(u.offset, 4u);

  auto ack = parse_transfer_message(R"({"type":"download_complete_ack","v":1,"id":"d","file_id":"F","ok":true,"sha256":"s"})");
  ASSERT_TRUE(ack.ok());
  EXPECT_TRUE(std::get<requests::DownloadCompleteAck>(ack->body).ok);
  EXPECT_EQ(*ack->file_id(), "F");
}

TEST(TransferMessages, IdentifierRules) {
  EXPECT_TRUE(valid_file_id(kId));
  EXPECT_FALSE(valid_file_id(kId.substr(1)));
  EXPECT_FALSE(valid_file_id("0123456789abcdefABCDEF012345678g"));
  EXPECT_TRUE(valid_operation_id("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(valid_operation_id(kId));
  EXPECT_TRUE(valid_request_id(std::string(128, 'a')));
  EXPECT_FALSE(valid_request_id(std::string(129, 'a')));
  EXPECT_FALSE(valid_request_id(""));
  EXPECT_TRUE(valid_request_id("A-z.0_9"));
  EXPECT_FALSE(valid_request_id("a b"));
}

TEST(TransferMessages, RepliesAreCompactSortedAndCarryTheVersion) {
  EXPECT_EQ(*write_transfer_json(error_reply("r1", codes::kInvalidPath)),
            R"({"code":"invalid_path","id":"r1","message":"invalid_path","type":"error","v":1})");
  EXPECT_EQ(*write_transfer_json(directory_reply("r", "C:\\a", {}, std::nullopt)),
            R"({"entries":[],"id":"r","next_cursor":null,"path":"C:\\a","type":"directory","v":1})");
  const RemoteDirectoryEntry e{"b", "C:\\a\\b", false, 3, std::nullopt};
  EXPECT_EQ(*write_transfer_json(directory_entry_value(e)),
            R"({"is_dir":false,"modified_ms":null,"name":"b","path":"C:\\a\\b","size":3})");
  EXPECT_EQ(*write_transfer_json(upload_ready_reply("u", kId, 7)),
            R"({"chunk_bytes":65455,"file_id":")" + kId +
                R"(","id":"u","max_in_flight_bytes":16777216,"offset":7,"type":"upload_ready","v":1})");
  EXPECT_EQ(*write_transfer_json(chunk_ack_notice(kId, 9)),
            R"({"file_id":")" + kId + R"(","id":"agent","next_offset":9,"type":"chunk_ack","v":1})");
  const std::string done = *write_transfer_json(upload_complete_reply("f", kId, 1, "s", UploadIoStats{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(done.find(R"("upload_io":{"commit_receipt_sync_us":8,"durable_ack_count":5,"final_hash_us":6,)"
                      R"("final_sync_us":7,"sync_data_count":3,"sync_data_us":4,"write_chunks":1,"write_us":2})"),
            std::string::npos)
      << done;
}

std::vector<std::uint8_t> frame_with(std::vector<std::uint8_t> payload, std::string_view id = kId) {
  return encode_transfer_chunk(id, 42, payload).value();
}

TEST(TransferChunks, DecodingChecksInOrder) {
  const std::vector<std::uint8_t> good = frame_with({1, 2, 3});
  auto with = [&](std::size_t at, std::uint8_t value) {
    auto f = good;
    f[at] = value;
    return f;
  };
  auto with_length = [&](std::vector<std::uint8_t> f, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) f[45 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return f;
  };
  auto with_g = with(5 + 31, 'g');
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::optional<TransferError> error;
  } cases[] = {
      {"good", good, std::nullopt},
      {"empty frame", frame_with({}), std::nullopt},
      {"80 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 80), TransferError::kInvalidChunk},
      {"magic", with(3, '2'), TransferError::kInvalidChunk},
      {"version 2", with(4, 2), TransferError::kInvalidChunk},
      {"id not UTF-8", with(10, 0xFF), TransferError::kInvalidChunk},
      {"id with g", with_g, TransferError::kInvalidFileId},
      {"g before a bad length", with_length(with_g, 65456), TransferError::kInvalidFileId},
      {"length 65456 on a short frame", with_length(good, 65456), TransferError::kChunkTooLarge},
      {"length 65455 on a short frame", with_length(good, 65455), TransferError::kInvalidChunk},
      {"one more byte", [&] { auto f = good; f.push_back(0); return f; }(), TransferError::kInvalidChunk},
      {"flipped payload bit", with(81, 1 ^ 0x80), TransferError::kChecksumMismatch},
  };
  for (const auto& c : cases) {
    auto decoded = decode_transfer_chunk(c.frame);
    if (c.error) {
      ASSERT_FALSE(decoded.ok()) << c.name;
      EXPECT_EQ(decoded.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(decoded.ok()) << c.name;
    }
  }
  auto decoded = decode_transfer_chunk(good);
  EXPECT_EQ(decoded->file_id, "0123456789abcdefabcdef0123456789");
  EXPECT_EQ(decoded->offset, 42u);
  EXPECT_EQ(decoded->payload, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(message(TransferError::kChunkTooLarge), "chunk exceeds the maximum message size");
}

TEST(TransferChunks, EncodingKeepsTheCaseAndBoundsThePayload) {
  auto f = frame_with({});
  EXPECT_EQ(f.size(), 81u);
  EXPECT_EQ(std::string(f.begin() + 5, f.begin() + 37), kId);
  EXPECT_EQ(core::sha256_hex({}), [&] {
    std::string hex;
    for (int i = 49; i < 81; ++i) {
      static const char* digits = "0123456789abcdef";
      hex += digits[f[i] >> 4];
      hex += digits[f[i] & 15];
    }
    return hex;
  }());
  EXPECT_EQ(encode_transfer_chunk(kId.substr(1), 0, {}).error(), TransferError::kInvalidFileId);
  const std::vector<std::uint8_t> largest(kMaxChunkPayload, 7);
  EXPECT_EQ(encode_transfer_chunk(kId, 0, largest)->size(), 65536u);
  const std::vector<std::uint8_t> too_large(kMaxChunkPayload + 1, 7);
  EXPECT_EQ(encode_transfer_chunk(kId, 0, too_large).error(), TransferError::kChunkTooLarge);
}

TEST(TransferCodes, EveryCodeOnceWithItsUses) {
  std::set<std::string_view> seen;
  for (const auto& c : kTransferCodes) EXPECT_TRUE(seen.insert(c.code).second) << c.code;
  EXPECT_EQ(transfer_code_uses(codes::kTransferStateDeleteFailed), std::uint8_t{kReply});
  EXPECT_EQ(transfer_code_uses(codes::kInvalidPath), std::uint8_t{kReply | kResult | kConstraint});
  EXPECT_FALSE(transfer_code_uses("__not_found").has_value());
}

}  // namespace
}  // namespace ostrel::service::file_transfer
