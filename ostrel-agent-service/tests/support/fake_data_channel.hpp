// A data channel that records what the agent sends on it and whether it was
// closed, for the dispatcher, report and queue tests. Any thread.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/data_channels/data_channel.hpp"

namespace ostrel::service::testing {

class FakeDataChannel final : public webrtc::DataChannel {
 public:
  void send_string(std::string_view text) override;
  void close() override;

  std::vector<std::string> sent() const;
  // Each sent text parsed (they are always JSON here).
  std::vector<nlohmann::json> messages() const;
  bool closed() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

}  // namespace ostrel::service::testing
