// Shared fixtures of the provisioning tool's tests: a fresh host root with
// the icacls.exe and sc.exe stand-ins installed, their recorded calls, and a
// valid configuration to vary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "provisioning_records.hpp"
#include "support/admin_signing.hpp"
#include "temp_dir.hpp"

namespace ostrel::provision::testing {

// A host root whose system directory holds the two stand-ins.
class StandinHost {
 public:
  StandinHost();
  const std::filesystem::path& root() const { return host_.root(); }
  // Every icacls.exe argument vector recorded so far, oldest first.
  std::vector<std::vector<std::string>> icacls_calls() const;
  // Makes icacls.exe fail with `code` (0 lifts it).
  void fail_icacls(unsigned code) const;

 private:
  ostrel::testing::ScopedHostRoot host_;
};

// An Admin of the tests' own: its signing key signs HPKE key descriptors.
class TestAdmin {
 public:
  TestAdmin();
  const std::string& signing_public_key() const { return signer_.public_key_b64(); }
  const std::string& signing_key_id() const { return signing_key_id_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& hpke_key_id() const { return hpke_key_id_; }
  const std::string& hpke_public_key() const { return hpke_public_key_; }

  struct DescriptorOptions {
    std::string kind = "key_descriptor";
    std::uint64_t issued_at_ms = 1'700'000'000'000;
    std::uint64_t expires_at_ms = 1'700'000'000'000 + 3'600'000;
    std::optional<std::string> hpke_public_key;  // the body's key, when another
  };
  // A signed "key_descriptor" envelope for the device, as a JSON value.
  json::Value descriptor(const std::string& device_id, const DescriptorOptions& options) const;
  json::Value descriptor(const std::string& device_id) const { return descriptor(device_id, DescriptorOptions{}); }
  // The Admin's pinned section for the device.
  Security security(const std::string& device_id) const;

 private:
  ostrel::testing::AdminSigner signer_;
  std::string signing_key_id_;
  std::string fingerprint_;
  std::string hpke_key_id_;
  std::string hpke_public_key_;
};

// A wall clock standing at the descriptors' issue time.
class FixedWallClock final : public core::WallClock {
 public:
  explicit FixedWallClock(std::uint64_t ms = 1'700'000'000'000 + 1000) : ms_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms_}};
  }

 private:
  std::uint64_t ms_;
};

// The text of a signed provisioning file over `payload` (written with
// `layout` and `order`), signed over the canonical payload by `signer`.
std::string signed_file(const json::Value& payload, const ostrel::testing::AdminSigner& signer,
                        json::Layout layout = json::Layout::kCompact, json::KeyOrder order = json::KeyOrder::kDocument);

// A version-1 setup record that passes every check but the Admin fetch.
BootstrapConfig valid_bootstrap();
// A valid enrollment token.
inline constexpr const char* kToken = "Ek-token-Abc123!";

}  // namespace ostrel::provision::testing
