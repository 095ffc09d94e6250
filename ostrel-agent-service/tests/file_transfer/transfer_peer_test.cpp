// The data-only peer on real webrtcbin against a browser webrtcbin in the
// same process: the answer and candidates it queues, the channel it takes
// and the one it closes, message sizes at and past 64 KiB both ways, and
// the event queue's bound when the loop stalls.
#include "file_transfer/transfer_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json_writer.hpp"
#include "eventually.hpp"
#include "file_transfer/transfer_disk.hpp"
#include "support/loopback_transfer_browser.hpp"

namespace ostrel::service::file_transfer {
namespace {

using Json = nlohmann::json;
using testing::LoopbackTransferBrowser;
using namespace std::chrono_literals;

constexpr const char* kFileId = "0123456789abcdef0123456789abcdef";

class TransferPeerTest : public testing::TransferDisk {
 protected:
  void SetUp() override {
    TransferDisk::SetUp();
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  }
  // The agent's peer for `browser`'s offer, with the answer and candidates
  // carried across until the file channel (index 0) is open.
  void link(LoopbackTransferBrowser& browser) {
    auto [tx, rx] = make_channel<core::json::Value>(128);
    signals_ = std::move(rx);
    TransferPeerSetup setup;
    setup.offer_sdp = browser.offer_sdp();
    setup.signal_queue = std::move(tx);
    setup.grant_expires_at_ms = core::unix_now_ms(*core::system_clocks().wall) + 600'000;
    setup.fs = WindowsFileSystem(roots());
    setup.stop = &stop_;
    auto peer = GstFileTransferPeer::create(std::move(setup));
    ASSERT_TRUE(peer.ok()) << peer.error();
    peer_ = std::move(peer).value();
    // The answer comes first; candidates found before it follow it.
    auto first = next_signal();
    ASSERT_TRUE(first);
    ASSERT_EQ((*first)["type"], "answer");
    answer_ = (*first)["sdp"];
    // The answer states no max-message-size, so a browser keeps to 64 KiB;
    // told more, this one sends past it, as a faulty or hostile one would.
    const std::size_t port = answer_.find("a=sctp-port:");
    ASSERT_NE(port, std::string::npos);
    std::string widened = answer_;
    widened.insert(port, "a=max-message-size:262144\r\n");
    ASSERT_TRUE(browser.accept_answer(widened).ok());
    const bool open = ostrel::testing::eventually(
        [&] {
          exchange(browser);
          EXPECT_TRUE(step());
          return browser.wait_open(0, 1ms) && peer_->service().has_channel();
        },
        60s);
    ASSERT_TRUE(open);
  }
  std::optional<Json> next_signal() {
    core::json::Value v;
    if (signals_.receive_for(v, 5s) != ReceiveStatus::kReceived) return std::nullopt;
    return Json::parse(*core::json::write_compact(v));
  }
  void exchange(LoopbackTransferBrowser& browser) {
    core::json::Value v;
    while (signals_.try_receive(v) == ReceiveStatus::kReceived) {
      Json s = Json::parse(*core::json::write_compact(v));
      if (s["type"] == "ice") browser.add_remote_candidate(s["sdpMLineIndex"], s["candidate"]);
    }
    for (const auto& [mline, candidate] : browser.take_candidates()) {
      peer_->add_ice(static_cast<std::uint16_t>(mline), candidate);
    }
  }
  // One service step; whether the peer goes on.
  bool step() {
    auto served = peer_->service_events(stop_, [](std::chrono::milliseconds) -> Status<std::string> { return {}; });
    EXPECT_TRUE(served.ok()) << (served.ok() ? "" : served.error());
    return served.ok() && *served;
  }
  // Steps until `done` or the peer ends; whether `done` came.
  template <typename Done>
  bool serve_until(Done done, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!step()) return done();
    }
    return false;
  }
  // Whether the peer reports the session over within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (!step()) return true;
    }
    return false;
  }

  std::atomic<bool> stop_{false};
  std::string answer_;
  Receiver<core::json::Value> signals_;
  std::unique_ptr<GstFileTransferPeer> peer_;
};

TEST_F(TransferPeerTest, AnExpiredGrantBuildsNothing) {
  TransferPeerSetup setup;
  setup.offer_sdp = "v=0";
  setup.grant_expires_at_ms = core::unix_now_ms(*core::system_clocks().wall);
  auto peer = GstFileTransferPeer::create(std::move(setup));
  ASSERT_FALSE(peer.ok());
  EXPECT_EQ(peer.error(), kGrantExpired);
}

TEST_F(TransferPeerTest, TheFileChannelIsServedAndAnotherLabelIsClosed) {
  auto browser = LoopbackTransferBrowser::create({std::string(kChannelLabel), "ostrel.control.v1"});
  ASSERT_TRUE(browser.ok()) << browser.error();
  link(**browser);
  EXPECT_TRUE((*browser)->wait_closed(1, 30s));
  ASSERT_TRUE((*browser)->send_text(0, R"({"v":1,"id":"r","type":"list_roots"})").ok());
  ASSERT_TRUE(serve_until([&] { return !(*browser)->texts().empty(); }));
  EXPECT_EQ(Json::parse((*browser)->texts()[0])["type"], "roots");
}

TEST_F(TransferPeerTest, MessagesOf64KiBPassBothWaysAndALargerOneEndsTheSession) {
  auto browser = LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  link(**browser);
  // A request padded to exactly 65,536 bytes is handled.
  std::string request = R"({"v":1,"id":"r","type":"list_roots"})";
  request.insert(request.size() - 1, std::string(kMaxDataMessageBytes - request.size(), ' '));
  ASSERT_EQ(request.size(), kMaxDataMessageBytes);
  ASSERT_TRUE((*browser)->send_text(0, request).ok());
  ASSERT_TRUE(serve_until([&] { return (*browser)->texts().size() == 1; }));

  // A download's full chunk frame is 65,536 bytes, and so is an upload's.
  const auto bytes = testing::content(kMaxChunkPayload, 9);
  std::ofstream(d() / "full", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
  (void)(*browser)->send_text(0, Json{{"v", 1}, {"id", "d"}, {"type", "download_start"}, {"file_id", kFileId},
                                {"path", "D:\\full"}, {"offset", 0}}.dump());
  ASSERT_TRUE(serve_until([&] { return !(*browser)->binaries().empty(); }));
  EXPECT_EQ((*browser)->binaries()[0].size(), kMaxDataMessageBytes);
  (void)(*browser)->send_text(0, Json{{"v", 1}, {"id", "u"}, {"type", "upload_start"}, {"file_id", kFileId},
                                {"path", "D:\\copy"}, {"size", bytes.size()}, {"sha256", testing::digest(bytes)}, {"offset", 0}}.dump());
  ASSERT_TRUE(serve_until([&] { return (*browser)->texts().size() == 3; }));
  auto frame = encode_transfer_chunk(kFileId, 0, bytes);
  ASSERT_EQ(frame->size(), kMaxDataMessageBytes);
  (*browser)->send_binary(0, *frame);
  ASSERT_TRUE(serve_until([&] { return (*browser)->texts().size() == 4; }));
  EXPECT_EQ(Json::parse((*browser)->texts()[3])["type"], "chunk_ack");

  // One byte more: a webrtcbin sender keeps to its own 64 KiB and refuses
  // it; one that sends it anyway ends the session without a reply.
  auto sent = (*browser)->send_text(0, request + " ");
  if (sent.ok()) {
    EXPECT_TRUE(ends_within(30s));
    EXPECT_FALSE(peer_->alive()->load());
  } else {
    EXPECT_NE(sent.error().find("too large"), std::string::npos) << sent.error();
  }
  EXPECT_EQ((*browser)->texts().size(), 4u);
}

// webrtcbin hands a text on cut at its first NUL byte; the peer reads the
// message whole, so such a text is refused, and one too long is too long.
TEST_F(TransferPeerTest, ATextIsReadWholePastItsFirstNulByte) {
  auto browser = LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  link(**browser);
  const std::string request = R"({"v":1,"id":"r","type":"list_roots"})";
  ASSERT_TRUE((*browser)->send_text_bytes(0, request + std::string(1, '\0') + "after").ok());
  ASSERT_TRUE(serve_until([&] { return (*browser)->texts().size() == 1; }));
  EXPECT_EQ(Json::parse((*browser)->texts()[0]), (Json{{"code", "invalid_message"}, {"id", ""},
                                                        {"message", "invalid_message"}, {"type", "error"}, {"v", 1}}));
  // The session goes on; a text without a NUL is read as before.
  ASSERT_TRUE((*browser)->send_text_bytes(0, request).ok());
  ASSERT_TRUE(serve_until([&] { return (*browser)->texts().size() == 2; }));
  EXPECT_EQ(Json::parse((*browser)->texts()[1])["type"], "roots");

  // Past 64 KiB behind a NUL: the whole length ends the session unanswered.
  std::string longer = request + std::string(1, '\0');
  longer.resize(kMaxDataMessageBytes + 1, ' ');
  ASSERT_TRUE((*browser)->send_text_bytes(0, longer).ok());
  EXPECT_TRUE(ends_within(30s));
  EXPECT_FALSE(peer_->alive()->load());
  EXPECT_EQ((*browser)->texts().size(), 2u);
}

TEST_F(TransferPeerTest, AStalledLoopEndsTheSessionOnceTheQueueOverflows) {
  auto browser = LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  link(**browser);
  // The loop is not serviced while the browser sends; the 321st waiting
  // event finds the queue full.
  for (int i = 0; i < 400; ++i) (void)(*browser)->send_text(0, R"({"v":1,"id":"c","type":"cancel","file_id":"x"})");
  EXPECT_TRUE(ostrel::testing::eventually([&] { return !peer_->alive()->load(); }, 30s));
  auto served = peer_->service_events(stop_, {});
  ASSERT_TRUE(served.ok());
  EXPECT_FALSE(*served);
}

TEST_F(TransferPeerTest, AClosedChannelEndsTheSession) {
  auto browser = LoopbackTransferBrowser::create({std::string(kChannelLabel)});
  ASSERT_TRUE(browser.ok()) << browser.error();
  link(**browser);
  (*browser)->close(0);
  EXPECT_TRUE(ends_within(30s));
}

}  // namespace
}  // namespace ostrel::service::file_transfer
