#include "operations/agent_lookup/artifact_upload.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "base/json_writer.hpp"
#include "support/operation_server.hpp"

namespace ostrel::core::agent_lookup {
namespace {

using testing::OperationServer;

std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 251) & 0xFF);
  return bytes;
}

class ArtifactUploadTest : public ::testing::Test {
 protected:
  Result<json::Value, ArtifactError> upload(std::vector<std::uint8_t> bytes, std::size_t limit = 1 << 20,
                                            bool partial = false) {
    return upload_artifact(grant_, control_, stop_, std::move(bytes), partial, limit);
  }

  OperationServer server_;
  AgentLookupControl control_ = server_.control();
  AgentOperationGrant grant_ = server_.grant("inventory.hardware", json::Object{});
  std::atomic<bool> stop_{false};
};

TEST_F(ArtifactUploadTest, ChunkBoundaries) {
  for (const std::size_t size : {std::size_t{1}, kArtifactChunkBytes, kArtifactChunkBytes + 1}) {
    OperationServer server;
    AgentLookupControl control = server.control();
    const auto bytes = pattern(size);
    auto summary = upload_artifact(grant_, control, stop_, bytes, true, 1 << 20);
    ASSERT_TRUE(summary.ok()) << size;
    const std::string digest = sha256_hex(bytes);
    EXPECT_EQ(json::write_compact(*summary).value(),
              R"({"partial":true,"sha256":")" + digest + R"(","size":)" + std::to_string(size) + "}");

    const auto chunks = server.requests("artifact");
    ASSERT_EQ(chunks.size(), size > kArtifactChunkBytes ? 2u : 1u) << size;
    std::vector<std::uint8_t> joined;
    for (const auto& c : chunks) {
      EXPECT_EQ(c.url, std::string(testing::kOperationBase) + "/op-1/artifact");
      EXPECT_EQ(c.timeout, kArtifactTimeout);
      EXPECT_EQ(c.payload.find("sha256")->as_string(), digest);
      EXPECT_EQ(c.payload.find("size")->as_number().unsigned_value(), size);
      EXPECT_EQ(c.payload.find("session_id")->as_string(), grant_.session_id);
      EXPECT_EQ(c.payload.find("payload_digest")->as_string(), grant_.payload_digest);
      EXPECT_EQ(c.payload.find("offset")->as_number().unsigned_value(), joined.size());
      auto part = encoding::base64_decode(c.payload.find("content_base64")->as_string());
      ASSERT_TRUE(part.has_value());
      joined.insert(joined.end(), part->begin(), part->end());
    }
    EXPECT_EQ(joined, bytes);
    if (size == kArtifactChunkBytes + 1) {
      EXPECT_EQ(chunks[1].payload.find("offset")->as_number().unsigned_value(), kArtifactChunkBytes);
      EXPECT_EQ(encoding::base64_decode(chunks[1].payload.find("content_base64")->as_string())->size(), 1u);
    }
    // Two authorizations per chunk (before it and before its attempt), one at the end.
    EXPECT_EQ(server.requests("authorize").size(), chunks.size() * 2 + 1);
  }
}

TEST_F(ArtifactUploadTest, SizeRulesSendNothing) {
  EXPECT_EQ(upload({}).error(), ArtifactError::kEmpty);
  EXPECT_EQ(upload(pattern(101), 100).error(), ArtifactError::kExceedsSizeLimit);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(upload(pattern(100), 100).ok());
  EXPECT_EQ(message(ArtifactError::kExceedsSizeLimit), "artifact_exceeds_size_limit");
  EXPECT_EQ(message(ArtifactError::kEmpty), "artifact_empty");
}

TEST_F(ArtifactUploadTest, AttemptsPerChunk) {
  struct Case {
    std::vector<std::uint16_t> statuses;
    bool ok;
    std::size_t attempts;
  };
  const Case cases[] = {
      {{500, 500}, true, 4},        // third attempt of chunk 1, then chunk 2
      {{500, 500, 500}, false, 3},  // chunk 1 gives up
      {{204, 204}, true, 2},        // 204 is success
      {{201, 201, 201}, false, 3},  // 201 is not
  };
  for (const Case& c : cases) {
    OperationServer server;
    AgentLookupControl control = server.control();
    server.script_artifact(c.statuses);
    const auto bytes = pattern(kArtifactChunkBytes + 10);
    auto summary = upload_artifact(grant_, control, stop_, bytes, false, 1 << 20);
    EXPECT_EQ(summary.ok(), c.ok) << c.statuses.size() << " " << c.statuses[0];
    if (!c.ok) {
      EXPECT_EQ(summary.error(), ArtifactError::kUploadFailed);
    }
    EXPECT_EQ(server.requests("artifact").size(), c.attempts) << c.statuses[0];
  }
}

TEST_F(ArtifactUploadTest, LostAuthorizationAndStopEndTheUpload) {
  struct Case {
    const char* name;
    std::vector<bool> answers;
    std::size_t chunks_sent;
  };
  const Case cases[] = {
      {"refused before the first chunk", {false}, 0},
      {"refused before the first attempt", {true, false}, 0},
      {"refused before the second chunk", {true, true, false}, 1},
      {"refused at the end", {true, true, true, true, false}, 2},
  };
  for (const Case& c : cases) {
    OperationServer server;
    AgentLookupControl control = server.control();
    server.script_authorize(c.answers);
    auto summary = upload_artifact(grant_, control, stop_, pattern(kArtifactChunkBytes + 1), false, 1 << 20);
    ASSERT_FALSE(summary.ok()) << c.name;
    EXPECT_EQ(summary.error(), ArtifactError::kAuthorizationExpiredOrRevoked) << c.name;
    EXPECT_EQ(server.requests("artifact").size(), c.chunks_sent) << c.name;
  }

  core::request_stop(stop_);
  EXPECT_EQ(upload(pattern(10)).error(), ArtifactError::kAuthorizationExpiredOrRevoked);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ArtifactUploadTest, AStopBetweenAttemptsIsSeenBeforeTheNextOne) {
  server_.on_artifact = [this](const json::Value&) {
    core::request_stop(stop_);
    return testing::OperationReply::failure();
  };
  EXPECT_EQ(upload(pattern(10)).error(), ArtifactError::kAuthorizationExpiredOrRevoked);
  EXPECT_EQ(server_.requests("artifact").size(), 1u);
}

}  // namespace
}  // namespace ostrel::core::agent_lookup
