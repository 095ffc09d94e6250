// The Admin-signed Gateway policy and the two text rules the whole agent
// shares: which identifiers are acceptable and what a public HTTPS origin is.
//
// Everything here is a pure function or a plain value type without state:
// callable from any thread. Policy storage, signature checks and Gateway
// selection live in their own modules and call into this one; the selection
// (on the agent loop's thread) also takes its trial order and health check
// from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ostrel/platform/result.hpp"

namespace ostrel::core::gateway_policy {

// Why a policy was refused by GatewayPolicy::validate; texts via message().
enum class PolicyError : std::uint8_t {
  kUnsupportedSchemaOrRevision,
  kCandidateCount,
  kCandidateNotUnique,
  kCandidateNotPublicOrigin,
  kTurnProfileInvalid,
  kNoCandidateEnabled,
};
std::string_view message(PolicyError error);

// Why a control endpoint could not be split by heartbeat_endpoint_parts.
enum class EndpointError : std::uint8_t {
  kUnsupportedRoute,
  kInvalidOrigin,
};
std::string_view message(EndpointError error);

inline constexpr std::size_t kMaxCandidates = 8;
inline constexpr std::size_t kMaxCandidateIdLength = 64;
inline constexpr std::size_t kMaxOriginLength = 512;

// The two API routes a control endpoint can carry.
inline constexpr std::string_view kApiRouteV2 = "/api/v2";
inline constexpr std::string_view kApiRouteNone = "";

// One Gateway the agent may use.
struct GatewayCandidate {
  std::string id;
  std::string public_url;
  std::uint16_t priority = 0;
  bool enabled = false;
  std::optional<std::string> turn_profile_id;

  // All five fields; an absent profile equals only an absent one.
  friend bool operator==(const GatewayCandidate&, const GatewayCandidate&) = default;
};

struct GatewayPolicy {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::vector<GatewayCandidate> gateways;  // in the order received

  // Same schema, revision and candidates pairwise in the same order.
  friend bool operator==(const GatewayPolicy&, const GatewayPolicy&) = default;

  // The first failing check, in a fixed order (schema and revision, count,
  // then each candidate in list order, finally "one enabled").
  [[nodiscard]] Status<PolicyError> validate() const;

  // Enabled candidates in trial order: stably sorted by priority, then id
  // byte by byte. The references point into `gateways`.
  std::vector<std::reference_wrapper<const GatewayCandidate>> ordered_enabled() const;
};

// 1 to `max_length` bytes, each an ASCII letter, digit, "-" or "_".
bool valid_identifier(std::string_view text, std::size_t max_length);

// "https://" host or bracketed IPv6 literal, an optional port and at most one
// trailing "/"; no path, user info, query or fragment. Says nothing about the
// address range: loopback, private and single-label hosts pass.
bool valid_public_origin(std::string_view text);

// The control endpoint split into its origin and API route.
struct EndpointParts {
  std::string origin;
  std::string_view api_route;  // kApiRouteV2 or kApiRouteNone
};
[[nodiscard]] Result<EndpointParts, EndpointError> heartbeat_endpoint_parts(
    std::string_view control_endpoint);

// API base (trailing "/" removed) + route + "/agents/" + device id +
// "/gateway-policy". The device id goes in unchanged: callers have checked it
// with valid_identifier, whose alphabet has no "." or "/".
std::string policy_endpoint(std::string_view base, std::string_view api_route,
                            std::string_view device_id);

// Strict readers: every required key, no unknown or repeated key, exact
// types and widths. Each record may also be a JSON array of its values in
// key order. The count of candidates is left to validate().
[[nodiscard]] Result<GatewayCandidate, json::Error> read_gateway_candidate(const json::Value& value);
[[nodiscard]] Result<GatewayPolicy, json::Error> read_gateway_policy(const json::Value& value);
// Parses the text (repeated keys refused) and reads it as a policy.
[[nodiscard]] Result<GatewayPolicy, json::Error> parse_gateway_policy(std::string_view text);

// JSON objects with the keys in the fixed record order; a candidate without a
// TURN profile has no "turn_profile_id" member.
json::Value to_json(const GatewayCandidate& candidate);
json::Value to_json(const GatewayPolicy& policy);

// One origin the Gateway selection may try, in trial order.
struct CandidateToTry {
  std::string source;  // "local-override", "configured" or a candidate id
  std::string url;     // as its source gave it, not normalised
  bool local_override = false;

  friend bool operator==(const CandidateToTry&, const CandidateToTry&) = default;
};

inline constexpr std::string_view kLocalOverrideSource = "local-override";
inline constexpr std::string_view kConfiguredSource = "configured";

// The override first; then the stored policy's enabled candidates and nothing
// else, or, without a policy, the configured origin unless the override is
// that origin already (compared with every trailing "/" removed).
std::vector<CandidateToTry> candidate_order(const std::optional<GatewayPolicy>& policy,
                                            const std::optional<std::string>& override_url,
                                            std::string_view configured_origin);

inline constexpr std::chrono::milliseconds kHealthTimeout{4000};

// GET origin (trailing "/" removed) + "/health" on a client of its own, never
// following a redirect. True only for a status below 400 with a JSON object
// whose "status" is "ok" and "role" is "gateway"; every failure is false and
// silent. Blocks for at most the time-outs; `timeout` is for tests.
bool gateway_health(std::string_view origin);
bool gateway_health(std::string_view origin, std::chrono::milliseconds timeout);

}  // namespace ostrel::core::gateway_policy
