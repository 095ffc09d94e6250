// The signed Agent policy as the rest of the agent sees it: the cache file
// written by the "ostrel-agent-policy" thread, re-verified at every call.
// configured_policy may be called from any thread at any rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/agent_logging.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy.hpp"
#include "policy/remote_agent_policy_markers.hpp"
#include "trust/secure_protocol.hpp"

namespace ostrel::core {
class AgentCredentials;
class HeartbeatTransport;
}  // namespace ostrel::core

namespace ostrel::core::remote_agent_policy {

enum class ConfiguredPolicyState : std::uint8_t { kAbsent, kActive, kLapsed, kRejected };

struct ConfiguredPolicy {
  ConfiguredPolicyState state = ConfiguredPolicyState::kAbsent;
  std::optional<ResolvedAgentPolicy> policy;   // only in kActive
  std::optional<std::uint64_t> expires_at_ms;  // only in kActive
};

// Reads OSTREL_DATA_DIRECTORY, OSTREL_DEVICE_ID, OSTREL_ADMIN_SIGNING_KEY_ID
// and OSTREL_ADMIN_SIGNING_PUBLIC_KEY of this process. A cache file that
// cannot be read (damaged, oversized, unreadable) counts as absent, as the
// runtime treats it: the next verified policy replaces it, and until then no
// consumer has a policy. Errors are left for the identity variables.
[[nodiscard]] Result<ConfiguredPolicy, std::string> configured_policy();
// The same as of a given wall clock (tests, benchmarks).
[[nodiscard]] Result<ConfiguredPolicy, std::string> configured_policy(const WallClock& clock);

inline constexpr std::string_view kCacheFileName = "agent-policy.json";
inline constexpr std::uint64_t kMaxCacheBytes = 65'536;
// A policy is usable this long after its acceptance at most.
inline constexpr std::uint64_t kLeaseMs = 120'000;
// How far in the future an acceptance time may lie.
inline constexpr std::uint64_t kAcceptedSkewMs = 30'000;
inline constexpr std::string_view kAgentPolicyKind = "agent_policy";
inline constexpr std::chrono::seconds kRefreshInterval{30};
inline constexpr std::chrono::milliseconds kRefreshSlice{250};
inline constexpr std::chrono::seconds kFailureLogInterval{60};

// The content of agent-policy.json.
struct Record {
  std::uint64_t accepted_at_ms = 0;
  SignedEnvelope envelope;
  friend bool operator==(const Record&, const Record&) = default;
};

struct VerifiedPolicy {
  ResolvedAgentPolicy policy;
  std::uint64_t expires_at_ms = 0;
};

// Checks a record as of now_ms with a fresh verifier without replay ledger:
// signature, lease rules, body and values. The error is one fixed text.
[[nodiscard]] Result<VerifiedPolicy, std::string> verify(const Record& record, std::string_view device_id,
                                                         std::string_view admin_signing_key_id,
                                                         std::string_view admin_signing_public_key,
                                                         std::uint64_t now_ms);

// Both keys required exactly once, nothing else.
[[nodiscard]] Result<Record, json::Error> parse_record(std::string_view text);
// Compact, accepted_at_ms first.
[[nodiscard]] Result<std::string, json::Error> write_record(const Record& record);

// The record, nothing when the file does not exist, or a fixed error text.
[[nodiscard]] Result<std::optional<Record>, std::string> read_record(const std::filesystem::path& path);
// The same for a cache of another size bound (the console policy's).
[[nodiscard]] Result<std::optional<Record>, std::string> read_record(const std::filesystem::path& path,
                                                                     std::uint64_t max_bytes);

// Moves source over target in one step with write-through; the error is
// "Agent policy cache replace failed".
[[nodiscard]] Status<std::string> atomic_replace(const std::filesystem::path& source,
                                                 const std::filesystem::path& target);

// Why a refresh pass failed; to_string gives the word of the log line.
enum class FailureCategory : std::uint8_t { kSeal, kOpen, kTransport, kValidation, kCache };
std::string_view to_string(FailureCategory category);

struct PostReply {
  std::uint16_t status = 0;  // the signed status of the opened response
  std::string body;          // UTF-8 text
};

// One sealed POST of `payload` and the opened reply.
[[nodiscard]] Result<PostReply, FailureCategory> post(HeartbeatTransport& transport, std::string_view url,
                                                      std::string_view device_id, json::Value payload,
                                                      const AgentCredentials& credentials);

// The endpoints built from the API base (trailing "/" removed); the device
// id is inserted unchanged.
std::string policy_url(std::string_view api_base, std::string_view device_id);
std::string policy_status_url(std::string_view api_base, std::string_view device_id);

// The status report for the stored policy and the markers read for it
// (nullptr: none could be read).
json::Value status_report(const ResolvedAgentPolicy& policy, const ApplicationMarkers* markers,
                          std::uint64_t reported_at_ms);

struct RuntimeSettings {
  std::string api_base;
  std::string device_id;
  std::filesystem::path data_directory;
  std::string admin_signing_key_id;
  std::string admin_signing_public_key;
};

// The refresh runtime, one pass at a time. Owned by the runtime thread.
class Runtime {
 public:
  using LogSink = std::function<void(std::string_view)>;

  // `log` defaults to log_agent_event. The transport, credentials and clocks
  // must outlive the runtime.
  Runtime(RuntimeSettings settings, const AgentCredentials& credentials, HeartbeatTransport& transport,
          Clocks clocks, LogSink log = {});

  // One refresh pass; nothing or the category it failed with. Logs a failure
  // under the once-a-minute rule. A cache that cannot be read or no longer
  // verifies counts as absent (logged once) and the pass's verified policy
  // replaces it.
  Status<FailureCategory> run_pass();
  // Runs passes every 30 s until `stop` is set, looking at it every 250 ms.
  void run(const std::atomic<bool>& stop);

  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  Status<FailureCategory> refresh();
  void note_failure(FailureCategory category);
  void note_unusable_cache(std::string line);

  RuntimeSettings settings_;
  const AgentCredentials& credentials_;
  HeartbeatTransport& transport_;
  Clocks clocks_;
  LogSink log_;
  std::string policy_url_;
  std::string status_url_;
  std::filesystem::path cache_path_;
  RepeatedLine failure_line_{kFailureLogInterval};
  // Why the cache on disk was last found unusable, logged once until a
  // verified policy replaces it.
  std::optional<std::string> unusable_cache_logged_;
};

// The thread body of "ostrel-agent-policy": system clocks and the shared
// HTTP transport. Returns once `stop` is set.
void run_runtime(std::string api_base, std::string device_id, std::string data_directory,
                 AgentCredentials credentials, std::string admin_signing_key_id,
                 std::string admin_signing_public_key, const std::atomic<bool>& stop);

}  // namespace ostrel::core::remote_agent_policy
