// The service's configuration from the process environment (filled by the
// service control manager from the service's "Environment" value), with the
// checks that must pass before the agent may start: endpoint shape, the
// Admin-signed HPKE key descriptor and, for the v2 API, the identity record.
//
// from_environment is called once per service start on the service worker
// thread; the other functions have no state and may run on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/owned_environment.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::service {

// The agent's names in the service "Environment" value, in retirement order;
// retirement matches them case-insensitively.
using core::kOwnedEnvironmentNames;

inline constexpr std::uint64_t kDefaultHeartbeatIntervalSeconds = 30;
inline constexpr std::uint64_t kMinHeartbeatIntervalSeconds = 5;
inline constexpr std::uint64_t kMaxHeartbeatIntervalSeconds = 300;

inline constexpr std::string_view kKeyDescriptorKind = "key_descriptor";

struct ServiceConfig {
  std::string control_endpoint;  // exactly as written
  std::string api_origin;        // origin part of the control endpoint
  std::string device_id;
  std::filesystem::path data_directory;
  std::string admin_signing_key_id;
  std::string admin_signing_public_key;
  std::string admin_hpke_key_id;
  std::string admin_hpke_public_key;
  std::optional<std::string> agent_id;  // validated (normalised) form
  std::optional<std::string> frame_control_endpoint;  // API base
  std::chrono::seconds heartbeat_interval{kDefaultHeartbeatIntervalSeconds};

  // Reads and checks the whole configuration; the first failure's text
  // otherwise. The descriptor's validity window is checked against `clock`.
  [[nodiscard]] static Result<ServiceConfig, std::string> from_environment();
  [[nodiscard]] static Result<ServiceConfig, std::string> from_environment(const core::WallClock& clock);
};

// A required variable exactly as written (not trimmed): "missing required
// machine environment variable {name}" when unset or not valid UTF-8,
// "machine environment variable {name} must not be empty" when blank.
[[nodiscard]] Result<std::string, std::string> required(std::string_view name);

// Checks that "device-identity.json" in the data directory belongs to exactly
// this configuration; the first failing check's text otherwise.
[[nodiscard]] Status<std::string> validate_v2_identity_record(const std::filesystem::path& data_directory,
                                                              std::string_view api_origin,
                                                              std::string_view device_id,
                                                              std::string_view admin_signing_key_id,
                                                              std::string_view admin_signing_public_key,
                                                              std::string_view admin_hpke_key_id);

}  // namespace ostrel::service
