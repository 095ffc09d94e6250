// The browser's requests on a transfer session, against a real drive of the
// host layer and a recording data channel: replies, the constrained
// session's gate and the order of its upload results, the download pump
// and its window, and the replies that must stay within one message.
#include "file_transfer/transfer_requests.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "file_transfer/transfer_codes.hpp"
#include "file_transfer/transfer_disk.hpp"
#include "ostrel/platform/known_folders.hpp"
#include "support/event_log.hpp"
#include "support/recording_transfer_channel.hpp"

namespace ostrel::service::file_transfer {
namespace {

using Json = nlohmann::json;
using testing::RecordingTransferChannel;
using namespace std::chrono_literals;

constexpr const char* kFileId = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherId = "fedcba9876543210fedcba9876543210";

class TransferRequestsTest : public testing::TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    clock_.set_wall_ms(1'700'000'000'000);
  }

  void make(std::optional<UploadConstraint> constraint = std::nullopt, std::vector<RemoteRoot> roots = {}) {
    auto [tx, rx] = make_channel<core::json::Value>(128);
    results_ = std::move(rx);
    TransferRequestsSetup setup{WindowsFileSystem(roots.empty() ? this->roots() : std::move(roots), wall()),
                                std::move(constraint), clock_.wall_ms() + 600'000, std::move(tx), notice_, wall()};
    requests_ = std::make_unique<TransferRequests>(std::move(setup));
    requests_->set_channel(channel_);
  }
  const core::WallClock* wall() { return clock_.clocks().wall; }

  Status<std::string> text(const Json& request) { return text(request.dump()); }
  Status<std::string> text(const std::string& raw) {
    return requests_->handle_text(raw, [] { return true; },
                                  [](std::chrono::milliseconds) -> Status<std::string> { return {}; });
  }
  // The one reply a request gets.
  Json ask(const Json& request) {
    auto handled = text(request);
    EXPECT_TRUE(handled.ok()) << handled.error();
    auto replies = channel_->take();
    EXPECT_EQ(replies.size(), 1u) << request.dump();
    return replies.empty() ? Json() : replies.front();
  }
  std::vector<Json> results() {
    std::vector<Json> out;
    core::json::Value v;
    while (results_.try_receive(v) == ReceiveStatus::kReceived) {
      out.push_back(Json::parse(*write_transfer_json(v)));
    }
    return out;
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(d() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
  }
  static Json error(const std::string& id, std::string_view code) {
    return Json{{"code", code}, {"id", id}, {"message", code}, {"type", "error"}, {"v", 1}};
  }
  // Sends every chunk of `bytes` from `offset`; the acknowledgements.
  std::vector<Json> upload_bytes(const std::string& file_id, const std::vector<std::uint8_t>& bytes,
                                 std::uint64_t offset = 0) {
    std::vector<Json> acks;
    for (std::uint64_t at = offset; at < bytes.size(); at += kMaxChunkPayload) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxChunkPayload, bytes.size() - at));
      auto frame = encode_transfer_chunk(file_id, at, std::span(bytes).subspan(at, n));
      EXPECT_TRUE(frame.ok());
      auto handled = requests_->handle_binary(*frame);
      EXPECT_TRUE(handled.ok()) << handled.error();
      for (auto& r : channel_->take()) acks.push_back(r);
    }
    return acks;
  }

  core::FakeClock clock_;
  std::shared_ptr<RecordingTransferChannel> channel_ = std::make_shared<RecordingTransferChannel>();
  std::shared_ptr<RootListNotice> notice_ = std::make_shared<RootListNotice>();
  std::unique_ptr<TransferRequests> requests_;
  Receiver<core::json::Value> results_;
};

TEST_F(TransferRequestsTest, MalformedRequestsAreAnsweredAndTheSessionGoesOn) {
  make();
  const std::string long_id(129, 'a');
  const struct {
    std::string raw;
    std::string id;
  } cases[] = {
      {R"({"v":1,"id":"r1","type":"list_roots","upload_constraint":{}})", ""},
      {"not json", ""},
      {R"({"v":1,"id":"r1","type":"no_such_request"})", ""},
      {R"({"v":2,"id":"r2","type":"list_roots"})", "r2"},
      {R"({"v":1,"id":")" + long_id + R"(","type":"list_roots"})", long_id},
      {R"({"v":1,"id":"a b","type":"list_roots"})", "a b"},
      {std::string(R"({"v":1,"id":"r1","type":"list_roots"})") + '\0' + "x", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(text(c.raw).ok()) << c.raw;
    auto replies = channel_->take();
    ASSERT_EQ(replies.size(), 1u) << c.raw;
    EXPECT_EQ(replies[0], error(c.id, codes::kInvalidMessage)) << c.raw;
  }
  // A well-formed request after them is served.
  EXPECT_EQ(ask({{"v", 1}, {"id", "ok"}, {"type", "list_roots"}})["type"], "roots");
}

TEST_F(TransferRequestsTest, RootsAndFolderPagesComeFromTheBackEnd) {
  make();
  EXPECT_EQ(ask({{"v", 1}, {"id", "r"}, {"type", "list_roots"}}),
            (Json{{"id", "r"}, {"roots", {{{"id", "D"}, {"label", "D:"}, {"path", "D:\\"}}}}, {"type", "roots"}, {"v", 1}}));
  for (int i = 0; i < 300; ++i) write("f" + std::to_string(1000 + i), {1});
  // Without a limit a page holds 256 entries; the path comes back as sent.
  Json page = ask({{"v", 1}, {"id", "l"}, {"type", "list_dir"}, {"path", "d:/"}});
  EXPECT_EQ(page["type"], "directory");
  EXPECT_EQ(page["path"], "d:/");
  EXPECT_EQ(page["entries"].size(), 256u);
  ASSERT_TRUE(page["next_cursor"].is_string());
  page = ask({{"v", 1}, {"id", "l2"}, {"type", "list_dir"}, {"path", "d:/"}, {"cursor", page["next_cursor"]}});
  EXPECT_EQ(page["entries"].size(), 44u);
  EXPECT_TRUE(page["next_cursor"].is_null());
  EXPECT_EQ(ask({{"v", 1}, {"id", "m"}, {"type", "list_dir"}, {"path", "D:\\missing"}}),
            error("m", codes::kPathUnavailable));
}

TEST_F(TransferRequestsTest, ListingsAndRootListsStayWithinOneMessage) {
  // 256 names of 200 characters take about 128 KiB of entries: a page is cut
  // to fit one message, and the next pages carry the rest.
  for (int i = 0; i < 256; ++i) write(std::string(196, 'n') + std::to_string(1000 + i), {1});
  std::vector<RemoteRoot> roots = this->roots();
  for (int i = 0; i < 600; ++i) {
    roots.push_back({"unc-" + std::to_string(i), "\\\\server\\" + std::string(100, 's') + std::to_string(i) + "\\",
                     std::string(100, 'l')});
  }
  make(std::nullopt, roots);
  std::size_t listed = 0;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    Json request{{"v", 1}, {"id", "l"}, {"type", "list_dir"}, {"path", "D:\\"}};
    if (cursor) request["cursor"] = *cursor;
    ASSERT_TRUE(text(request).ok());
    ASSERT_EQ(channel_->texts.size(), 1u);
    EXPECT_LE(channel_->texts[0].size(), kMaxReplyBytes);
    Json page = channel_->take()[0];
    listed += page["entries"].size();
    cursor = page["next_cursor"].is_null() ? std::nullopt : std::optional<std::string>(page["next_cursor"]);
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(listed, 256u);
  EXPECT_GE(pages, 2);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(text(Json{{"v", 1}, {"id", "r"}, {"type", "list_roots"}}).ok());
    ASSERT_EQ(channel_->texts.size(), 1u);
    EXPECT_LE(channel_->texts[0].size(), kMaxReplyBytes);
    Json reply = channel_->take()[0];
    ASSERT_GT(reply["roots"].size(), 0u);
    ASSERT_LT(reply["roots"].size(), roots.size());
    EXPECT_EQ(reply["roots"][0]["id"], "D");
    EXPECT_EQ(reply["roots"].back()["id"], "unc-" + std::to_string(reply["roots"].size() - 2));
  }
  // Logged once however often it happens.
  std::size_t cut = 0;
  for (const auto& line : service::testing::event_log_messages(platform::program_data_directory())) {
    if (line == kRootListCut) ++cut;
  }
  EXPECT_EQ(cut, 1u);
}

TEST_F(TransferRequestsTest, ADownloadIsPumpedUnderItsWindowAndCompletesOnceAcknowledged) {
  make();
  const auto small = testing::content(10, 1);
  write("small", small);
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(ask({{"v", 1}, {"id", "d1"}, {"type", "download_start"}, {"file_id", upper}, {"path", "D:\\small"}, {"offset", 0}}),
            (Json{{"chunk_bytes", 65455}, {"file_id", kFileId}, {"id", "d1"}, {"offset", 0},
                  {"sha256", testing::digest(small)}, {"size", 10}, {"type", "download_ready"}, {"v", 1}}));
  ASSERT_TRUE(requests_->pump_would_send());
  ASSERT_TRUE(requests_->pump_downloads().ok());
  ASSERT_EQ(channel_->binaries.size(), 1u);
  auto chunk = decode_transfer_chunk(channel_->binaries[0]);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(chunk->offset, 0u);
  EXPECT_EQ(chunk->payload, small);
  // Nothing more until the browser acknowledges; out-of-range acks change nothing.
  EXPECT_FALSE(requests_->pump_would_send());
  for (std::uint64_t bad : {11u, 20u}) {
    ASSERT_TRUE(text(Json{{"v", 1}, {"id", "a"}, {"type", "chunk_ack"}, {"file_id", kFileId}, {"next_offset", bad}}).ok());
  }
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_TRUE(channel_->texts.empty());
  ASSERT_TRUE(text(Json{{"v", 1}, {"id", "a"}, {"type", "chunk_ack"}, {"file_id", kFileId}, {"next_offset", 10}}).ok());
  EXPECT_TRUE(channel_->texts.empty());
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_EQ(channel_->take(), (std::vector<Json>{{{"file_id", kFileId}, {"id", "d1"}, {"sha256", testing::digest(small)},
                                                  {"size", 10}, {"type", "download_complete"}, {"v", 1}}}));
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_TRUE(channel_->texts.empty());
  std::string digest_upper = testing::digest(small);
  for (auto& c : digest_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ask({{"v", 1}, {"id", "c"}, {"type", "download_complete_ack"}, {"file_id", kFileId}, {"ok", true},
                 {"sha256", digest_upper}}),
            (Json{{"file_id", kFileId}, {"id", "c"}, {"sha256", testing::digest(small)}, {"size", 10},
                  {"type", "transfer_complete"}, {"v", 1}}));
  EXPECT_TRUE(requests_->downloads().empty());

  // An empty file completes at the next pass without a chunk.
  write("empty", {});
  EXPECT_EQ(ask({{"v", 1}, {"id", "e"}, {"type", "download_start"}, {"file_id", kOtherId}, {"path", "D:\\empty"}, {"offset", 0}})["size"], 0);
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_EQ(channel_->take()[0]["type"], "download_complete");
  EXPECT_EQ(channel_->binaries.size(), 1u);
}

TEST_F(TransferRequestsTest, TheWindowAndTheChannelBufferHoldChunksBack) {
  make();
  const auto bytes = testing::content(5 * 1048576, 2);
  write("big", bytes);
  ask({{"v", 1}, {"id", "d"}, {"type", "download_start"}, {"file_id", kFileId}, {"path", "D:\\big"}, {"offset", 0}});
  while (requests_->pump_would_send()) ASSERT_TRUE(requests_->pump_downloads().ok());
  // A chunk goes while at most 4,194,303 bytes are unacknowledged.
  EXPECT_EQ(channel_->binaries.size(), 65u);
  const std::uint64_t sent = 65 * kMaxChunkPayload;
  ASSERT_TRUE(text(Json{{"v", 1}, {"id", "a"}, {"type", "chunk_ack"}, {"file_id", kFileId}, {"next_offset", sent}}).ok());
  channel_->buffered = kDownloadWindowBytes + 1;
  EXPECT_FALSE(requests_->pump_would_send());
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_EQ(channel_->binaries.size(), 65u);
  channel_->buffered = kDownloadWindowBytes;
  ASSERT_TRUE(requests_->pump_downloads().ok());
  EXPECT_EQ(channel_->binaries.size(), 66u);

  // Acknowledged before every byte arrived: the download fails and is gone.
  EXPECT_EQ(ask({{"v", 1}, {"id", "c"}, {"type", "download_complete_ack"}, {"file_id", kFileId}, {"ok", true},
                 {"sha256", testing::digest(bytes)}}),
            error("c", codes::kDownloadIntegrityFailed));
  EXPECT_TRUE(requests_->downloads().empty());
  EXPECT_EQ(ask({{"v", 1}, {"id", "c2"}, {"type", "download_complete_ack"}, {"file_id", kFileId}, {"ok", true},
                 {"sha256", testing::digest(bytes)}}),
            error("c2", codes::kTransferNotFound));
}

TEST_F(TransferRequestsTest, ChunkSizesAndReplacedDownloads) {
  make();
  write("f", testing::content(100, 3));
  const struct {
    std::optional<std::uint32_t> asked;
    std::uint32_t given;
  } cases[] = {{std::nullopt, 65455}, {0, 1}, {1000, 1000}, {100000, 65455}};
  for (const auto& c : cases) {
    Json request{{"v", 1}, {"id", "d"}, {"type", "download_start"}, {"file_id", kFileId}, {"path", "D:\\f"}, {"offset", 40}};
    if (c.asked) request["max_chunk_bytes"] = *c.asked;
    Json ready = ask(request);
    EXPECT_EQ(ready["chunk_bytes"], c.given);
    EXPECT_EQ(ready["offset"], 40);
  }
  // The last start replaced the others: one download, resumed at 40.
  ASSERT_EQ(requests_->downloads().size(), 1u);
  EXPECT_EQ(requests_->downloads().at(kFileId).next_offset, 40u);
  EXPECT_EQ(ask({{"v", 1}, {"id", "x"}, {"type", "download_start"}, {"file_id", "xyz"}, {"path", "D:\\f"}, {"offset", 0}}),
            error("x", codes::kInvalidFileId));
  EXPECT_EQ(ask({{"v", 1}, {"id", "o"}, {"type", "download_start"}, {"file_id", kFileId}, {"path", "D:\\f"}, {"offset", 101}}),
            error("o", codes::kInvalidOffset));
}

TEST_F(TransferRequestsTest, AnUploadIsAcknowledgedAsItBecomesDurableAndPublishedAtTheEnd) {
  make();
  const auto bytes = testing::content(3 * 1048576 + 100, 4);
  EXPECT_EQ(ask({{"v", 1}, {"id", "u"}, {"type", "upload_start"}, {"file_id", kFileId}, {"path", "D:\\up.bin"},
                 {"size", bytes.size()}, {"sha256", testing::digest(bytes)}, {"offset", 0}}),
            (Json{{"chunk_bytes", 65455}, {"file_id", kFileId}, {"id", "u"}, {"max_in_flight_bytes", 16777216},
                  {"offset", 0}, {"type", "upload_ready"}, {"v", 1}}));
  const auto acks = upload_bytes(kFileId, bytes);
  // Durable at every MiB and at the end.
  ASSERT_EQ(acks.size(), 3u);
  for (const auto& a : acks) {
    EXPECT_EQ(a["type"], "chunk_ack");
    EXPECT_EQ(a["id"], "agent");
  }
  EXPECT_EQ(acks.back()["next_offset"], bytes.size());
  Json done = ask({{"v", 1}, {"id", "f"}, {"type", "upload_finish"}, {"file_id", kFileId}});
  EXPECT_EQ(done["type"], "transfer_complete");
  EXPECT_EQ(done["size"], bytes.size());
  EXPECT_EQ(done["sha256"], testing::digest(bytes));
  EXPECT_TRUE(done["upload_io"].is_object());
  EXPECT_TRUE(std::filesystem::exists(d() / "up.bin"));
  EXPECT_TRUE(results().empty());  // no constraint, no results

  // Chunks the session has no upload for, or that do not decode.
  auto frame = encode_transfer_chunk(kOtherId, 0, std::vector<std::uint8_t>{1, 2});
  ASSERT_TRUE(requests_->handle_binary(*frame).ok());
  EXPECT_EQ(channel_->take(), std::vector<Json>{error("", codes::kTransferNotFound)});
  (*frame)[0] = 'X';
  ASSERT_TRUE(requests_->handle_binary(*frame).ok());
  EXPECT_EQ(channel_->take(), std::vector<Json>{error("", codes::kInvalidChunk)});
  EXPECT_EQ(ask({{"v", 1}, {"id", "f2"}, {"type", "upload_finish"}, {"file_id", kFileId}}),
            error("f2", codes::kTransferNotFound));
}

// A browser that starts an upload again after a chunk failed, without a
// cancel, goes on where the disk stands: the files this session still holds
// for the upload are let go first.
TEST_F(TransferRequestsTest, AStartAgainAfterAFailedChunkResumesWhereTheDiskStands) {
  const auto bytes = testing::content(3 * kMaxChunkPayload, 5);
  const Json start{{"v", 1}, {"id", "u"}, {"type", "upload_start"}, {"file_id", kFileId}, {"path", "D:\\again.bin"},
                   {"size", bytes.size()}, {"sha256", testing::digest(bytes)}, {"offset", 0}};
  const auto send_chunk = [&](std::uint64_t at) {
    auto frame = encode_transfer_chunk(kFileId, at, std::span(bytes).subspan(at, kMaxChunkPayload));
    EXPECT_TRUE(frame.ok());
    EXPECT_TRUE(requests_->handle_binary(*frame).ok());
    return channel_->take();
  };
  const struct {
    const char* failure;
    bool disk_full;
    std::uint64_t second_at;
    std::string_view code;
  } cases[] = {
      {"the disk filled", true, kMaxChunkPayload, codes::kTransferWriteFailed},
      {"a chunk past the offset", false, 2 * kMaxChunkPayload, codes::kUnexpectedChunkOffset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::filesystem::remove(d() / "again.bin");
    make();
    EXPECT_EQ(ask(start)["offset"], 0);
    EXPECT_TRUE(send_chunk(0).empty());
    if (c.disk_full) platform::faults::inject("WriteFile", platform::drive_files::kErrorDiskFull);
    EXPECT_EQ(send_chunk(c.second_at), std::vector<Json>{error("", c.code)});
    Json ready = ask(start);
    EXPECT_EQ(ready["type"], "upload_ready") << ready.dump();
    EXPECT_EQ(ready["offset"], kMaxChunkPayload);
    EXPECT_EQ(requests_->open_uploads(), 1u);
    upload_bytes(kFileId, bytes, kMaxChunkPayload);
    EXPECT_EQ(ask({{"v", 1}, {"id", "f"}, {"type", "upload_finish"}, {"file_id", kFileId}})["type"],
              "transfer_complete");
    EXPECT_EQ(ostrel::testing::read_file(d() / "again.bin"), std::string(bytes.begin(), bytes.end()));
  }
}

class ConstrainedRequestsTest : public TransferRequestsTest {
 protected:
  UploadConstraint constraint(const std::vector<std::uint8_t>& bytes) {
    UploadConstraint c;
    c.operation_id = "00112233445566778899aabbccddeeff";
    c.session_id = "transfer-1";
    c.file_id = kFileId;
    c.path = "D:\\signed.bin";
    c.size = bytes.size();
    c.sha256 = testing::digest(bytes);
    c.expires_at_ms = clock_.wall_ms() + 300'000;
    c.direction = "upload";
    return c;
  }
  Json start(const UploadConstraint& c) {
    return {{"v", 1}, {"id", "u"}, {"type", "upload_start"}, {"file_id", c.file_id}, {"path", c.path},
            {"size", c.size}, {"sha256", c.sha256}, {"offset", 0}};
  }
};

TEST_F(ConstrainedRequestsTest, OnlyTheSignedUploadIsServed) {
  const auto bytes = testing::content(200'000, 5);
  const UploadConstraint c = constraint(bytes);
  make(c);
  EXPECT_EQ(ask({{"v", 1}, {"id", "r"}, {"type", "list_roots"}}), error("r", codes::kOperationNotAuthorized));
  EXPECT_EQ(ask({{"v", 1}, {"id", "l"}, {"type", "list_dir"}, {"path", "D:\\"}}), error("l", codes::kOperationNotAuthorized));
  EXPECT_EQ(ask({{"v", 1}, {"id", "x"}, {"type", "cancel"}, {"file_id", kOtherId}}), error("x", codes::kOperationNotAuthorized));
  std::string upper_id = kFileId;
  for (auto& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const struct {
    const char* member;
    Json value;
  } bent[] = {{"file_id", upper_id}, {"path", "D:\\other.bin"}, {"size", c.size + 1},
              {"sha256", testing::digest({1})}, {"offset", c.size + 1}};
  for (const auto& b : bent) {
    Json request = start(c);
    request[b.member] = b.value;
    EXPECT_EQ(ask(request), error("u", codes::kUploadConstraintMismatch)) << b.member;
  }
  EXPECT_EQ(ask(start(c))["type"], "upload_ready");
  EXPECT_EQ(ask(start(c)), error("u", codes::kUploadConstraintMismatch));  // one upload at a time

  // Binary messages for another file, or too short to name one.
  auto other = encode_transfer_chunk(kOtherId, 0, std::vector<std::uint8_t>{1});
  for (const std::vector<std::uint8_t>& message : {*other, std::vector<std::uint8_t>(36, 'a')}) {
    ASSERT_TRUE(requests_->handle_binary(message).ok());
    EXPECT_EQ(channel_->take(), std::vector<Json>{error("", codes::kOperationNotAuthorized)});
  }

  // The verified result is queued before the reply goes out.
  upload_bytes(kFileId, bytes);
  std::size_t queued_at_reply = 0;
  channel_->on_send = [&] { queued_at_reply = results_.queued(); };
  Json done = ask({{"v", 1}, {"id", "f"}, {"type", "upload_finish"}, {"file_id", kFileId}});
  EXPECT_EQ(done["type"], "transfer_complete");
  EXPECT_EQ(queued_at_reply, 1u);
  EXPECT_EQ(results(), (std::vector<Json>{{{"file_id", kFileId}, {"ok", true}, {"sha256", c.sha256},
                                           {"size", c.size}, {"type", "upload_result"}}}));
}

TEST_F(ConstrainedRequestsTest, APermanentFailureIsReportedBeforeItsReply) {
  const auto signed_bytes = testing::content(70'000, 6);
  const auto sent_bytes = testing::content(70'000, 7);
  const UploadConstraint c = constraint(signed_bytes);
  make(c);
  ASSERT_EQ(ask(start(c))["type"], "upload_ready");
  upload_bytes(kFileId, sent_bytes);
  std::size_t queued_at_reply = 0;
  channel_->on_send = [&] { queued_at_reply = results_.queued(); };
  EXPECT_EQ(ask({{"v", 1}, {"id", "f"}, {"type", "upload_finish"}, {"file_id", kFileId}}),
            error("f", codes::kTransferHashMismatch));
  EXPECT_EQ(queued_at_reply, 1u);
  const auto failed = results();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["ok"], false);
  EXPECT_EQ(failed[0]["error_code"], codes::kTransferHashMismatch);
  EXPECT_FALSE(std::filesystem::exists(d() / "signed.bin"));
  // The wrong bytes are gone, so the same upload starts again from 0.
  EXPECT_FALSE(std::filesystem::exists(d() / (std::string(".ostrel-") + kFileId + ".part")));
  EXPECT_EQ(ask(start(c))["offset"], 0);
}

TEST_F(TransferRequestsTest, ExpiryAndUnsendableRepliesEndTheSession) {
  make();
  clock_.advance(600s);
  auto handled = text(Json{{"v", 1}, {"id", "r"}, {"type", "list_roots"}});
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error(), kAuthorizationExpiredText);
  auto binary = requests_->handle_binary(std::vector<std::uint8_t>(100, 0));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error(), kAuthorizationExpiredText);
  EXPECT_TRUE(channel_->texts.empty());

  core::json::Value big(core::json::Object{{"text", std::string(kMaxReplyBytes, 'x')}});
  auto too_large = requests_->send_json(big);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), kReplyTooLarge);
  EXPECT_TRUE(channel_->texts.empty());
  requests_->set_channel(nullptr);
  auto no_channel = requests_->send_json(core::json::Value(core::json::Object{}));
  ASSERT_FALSE(no_channel.ok());
  EXPECT_EQ(no_channel.error(), kChannelNotOpen);
}

}  // namespace
}  // namespace ostrel::service::file_transfer
