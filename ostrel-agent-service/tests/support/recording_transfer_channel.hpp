// A file-transfer data channel for the request tests: records what the
// handlers send and reports the open state and buffered amount a test sets.
// One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "file_transfer/transfer_requests.hpp"

namespace ostrel::service::file_transfer::testing {

class RecordingTransferChannel final : public TransferDataChannel {
 public:
  bool is_open() const override { return open; }
  std::uint64_t buffered_amount() const override { return buffered; }
  Status<std::string> send_text(std::string_view text) override {
    if (on_send) on_send();
    texts.emplace_back(text);
    return {};
  }
  Status<std::string> send_binary(std::span<const std::uint8_t> bytes) override {
    binaries.emplace_back(bytes.begin(), bytes.end());
    return {};
  }

  // The texts sent, parsed, oldest first; the texts are cleared.
  std::vector<nlohmann::json> take() {
    std::vector<nlohmann::json> out;
    for (const auto& t : texts) out.push_back(nlohmann::json::parse(t));
    texts.clear();
    return out;
  }

  bool open = true;
  std::uint64_t buffered = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
  // Runs before each text is recorded (to look at the signaling queue then).
  std::function<void()> on_send;
};

}  // namespace ostrel::service::file_transfer::testing
