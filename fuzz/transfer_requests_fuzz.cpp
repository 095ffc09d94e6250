// A transfer session's request handling on any sequence of data-channel
// messages, on a recording channel and without roots (so no file is
// touched). The input's first byte picks an ordinary or a constrained
// session; then each message is a flag byte (text or binary), a 16-bit
// little-endian length and that many bytes. Every reply is one JSON text
// within the message size; a constrained session answers nothing but its
// gate's refusals and never queues a result without an upload.
#include <cstring>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "file_transfer/transfer_requests.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ft = ostrel::service::file_transfer;
namespace json = ostrel::core::json;

class Recording final : public ft::TransferDataChannel {
 public:
  bool is_open() const override { return true; }
  std::uint64_t buffered_amount() const override { return 0; }
  ostrel::Status<std::string> send_text(std::string_view text) override {
    OSTREL_FUZZ_CHECK(text.size() <= ft::kMaxReplyBytes);
    OSTREL_FUZZ_CHECK(json::parse(text).ok());
    ++texts;
    return {};
  }
  ostrel::Status<std::string> send_binary(std::span<const std::uint8_t>) override {
    ++binaries;
    return {};
  }
  int texts = 0;
  int binaries = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<ft::UploadConstraint> constraint;
  if (data[0] & 1) {
    ft::UploadConstraint c;
    c.operation_id = "00112233445566778899aabbccddeeff";
    c.session_id = "t";
    c.file_id = "0123456789abcdef0123456789abcdef";
    c.path = "D:\\u.bin";
    c.size = 10;
    c.sha256 = std::string(64, 'a');
    c.expires_at_ms = UINT64_MAX;
    c.direction = "upload";
    constraint = c;
  }
  auto [tx, rx] = ostrel::service::make_channel<json::Value>(128);
  ft::TransferRequests requests(ft::TransferRequestsSetup{ft::WindowsFileSystem(std::vector<ft::RemoteRoot>{}), constraint, UINT64_MAX, tx,
                                                          nullptr, nullptr});
  auto channel = std::make_shared<Recording>();
  requests.set_channel(channel);
  std::size_t at = 1;
  while (at + 3 <= size) {
    const bool binary = data[at] & 1;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (std::size_t{data[at + 2]} << 8), size - at - 3);
    const std::span<const std::uint8_t> message(data + at + 3, length);
    at += 3 + length;
    auto handled = binary ? requests.handle_binary(message)
                          : requests.handle_text(ostrel::fuzz::as_text(message.data(), message.size()),
                                                 [] { return true; },
                                                 [](std::chrono::milliseconds) -> ostrel::Status<std::string> { return {}; });
    if (!handled) break;
    if (requests.pump_would_send()) (void)requests.pump_downloads();
  }
  OSTREL_FUZZ_CHECK(channel->binaries == 0);
  OSTREL_FUZZ_CHECK(rx.queued() == 0 || constraint.has_value());
  return 0;
}
