#include "fake_data_channel.hpp"

namespace ostrel::service::testing {

void FakeDataChannel::send_string(std::string_view text) {
  std::lock_guard lock(mu_);
  sent_.emplace_back(text);
}

void FakeDataChannel::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::vector<std::string> FakeDataChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<nlohmann::json> FakeDataChannel::messages() const {
  std::vector<nlohmann::json> out;
  for (const std::string& text : sent()) out.push_back(nlohmann::json::parse(text));
  return out;
}

bool FakeDataChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeDataChannel::clear() {
  std::lock_guard lock(mu_);
  sent_.clear();
  closed_ = false;
}

}  // namespace ostrel::service::testing
