// The remote-command channel: the worker that polls the Gateway for one
// Admin-signed command at a time, runs it in the system PowerShell or, for
// an inspection query, in the read-only inspection engine, and posts the
// sealed, bounded result.
//
// The agent loop builds one CommandControl per worker generation and runs
// run_command_worker on the thread it names "ostrel-remote-command"; the
// control is owned by that thread. The channel writes nothing to the event
// log: a refused order runs nothing, posts nothing and shows only in the
// poll cadence.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/polling.hpp"
#include "operations/agent_lookup/worker.hpp"
#include "operations/inspection/query.hpp"
#include "operations/remote_command/records.hpp"
#include "ostrel/platform/result.hpp"
#include "trust/admin_verifier.hpp"
#include "trust/credentials.hpp"

namespace ostrel::core::remote_command {

inline constexpr std::string_view kRemoteCommandKind = "remote_command";
inline constexpr std::size_t kMaxIdentifierBytes = 128;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 3600;
inline constexpr std::size_t kMaxCommandBytes = 8192;
inline constexpr std::uint64_t kIssueAllowanceMs = 30000;
inline constexpr std::uint64_t kExpiryGraceMs = 70000;
inline constexpr std::size_t kInspectionResultLimit = 49152;
inline constexpr std::chrono::milliseconds kRequestTimeout{5000};
inline constexpr int kResultAttempts = 3;
inline constexpr std::chrono::milliseconds kInitialPhaseSpan{5000};

inline constexpr std::string_view kUnsupportedInspectionVersion = "Unsupported read-only inspection protocol version";
inline constexpr std::string_view kInvalidInspection = "Invalid read-only inspection request";
inline constexpr std::string_view kInspectionCanceled = "Inspection canceled";
inline constexpr std::string_view kInspectionTooLarge = "Inspection result exceeded the response limit";

// 1 to 128 ASCII letters, digits, "-" and "_": the device id and the command
// id, both of which become URL path segments (so neither "." nor ".." can
// pass either).
bool valid_command_identifier(std::string_view text);

// The grant from the payload's "body" as it was written: an object whose
// seven members are each required and given once; other members are
// ignored; the three times are unsigned 64-bit integers.
[[nodiscard]] Result<CommandGrant, json::Error> read_command_grant(const json::Value& value);
// Parsed from text first (tests, fuzzing).
[[nodiscard]] Result<CommandGrant, json::Error> parse_command_grant(std::string_view text);

// Exactly the five members, `exit_code` a number or null.
json::Value command_result_value(const CommandResult& result);

// The checks of valid_grant in their order; the first that fails.
enum class GrantCheck : std::uint8_t {
  kPassed,
  kIdentifier,
  kDevice,
  kPollRequest,
  kTimeout,
  kCommand,
  kIssuedInFuture,
  kExpiresTooSoon,
  kExpiresTooLate,
};
std::string_view message(GrantCheck check);
GrantCheck check_grant(const CommandGrant& grant, std::string_view device_id, std::string_view poll_request_id,
                       std::uint64_t now_ms);
inline bool valid_grant(const CommandGrant& grant, std::string_view device_id, std::string_view poll_request_id,
                        std::uint64_t now_ms) {
  return check_grant(grant, device_id, poll_request_id, now_ms) == GrantCheck::kPassed;
}

// The fixed result of a refused inspection: "failed", exit code 1, `message`
// as standard error.
CommandResult inspection_failed(std::string_view message);

// The current Unix time in ms, 0 before 1970.
std::uint64_t now(const WallClock& clock = *system_clocks().wall);

// What runs a command: PowerShell, or the inspection engine. Tests replace them.
struct Executors {
  std::function<std::optional<CommandResult>(const CommandGrant&, const std::atomic<bool>&)> powershell;
  std::function<Result<json::Value, std::string>(const inspection::InspectionQuery&)> inspect;
};
Executors system_executors();

// Routes one command: a text beginning with "OSTREL_INSPECTION_" goes to the
// inspection engine and never to PowerShell; anything else runs as
// PowerShell under the grant's time-out and the stop flag.
CommandResult run_command(const CommandGrant& grant, const std::atomic<bool>& stop, const Executors& executors);

class CommandControl {
 public:
  // Nothing when the heartbeat endpoint does not split into origin and API
  // route, or the device id fails valid_command_identifier.
  static std::optional<CommandControl> create(std::string_view heartbeat_endpoint, std::string_view device_id,
                                              AgentCredentials credentials,
                                              std::shared_ptr<const AdminMessageVerifier> verifier);
  // The same with a given transport, clocks and executors (tests).
  static std::optional<CommandControl> create(std::string_view heartbeat_endpoint, std::string_view device_id,
                                              AgentCredentials credentials,
                                              std::shared_ptr<const AdminMessageVerifier> verifier,
                                              std::shared_ptr<agent_lookup::OperationTransport> transport,
                                              Clocks clocks, Executors executors);

  // One poll. A failure says which step refused (tests; nothing is logged).
  struct Polled {
    PollOutcome outcome = PollOutcome::Failure;
    std::optional<CommandGrant> grant;  // with Work
    std::string refusal;                // with Failure
  };
  Polled poll() const;

  // Posts the result to the grant's result URL: up to three sealed
  // attempts, 500 ms apart in 100 ms slices. True once one is accepted.
  bool deliver(const CommandGrant& grant, const CommandResult& result, const std::atomic<bool>& stop) const;

  const std::string& device_id() const { return device_id_; }
  const std::string& commands_url() const { return commands_url_; }
  const std::string& next_url() const { return next_url_; }
  std::string result_url(const CommandGrant& grant) const { return commands_url_ + "/" + grant.id + "/result"; }
  const Clocks& clocks() const { return clocks_; }
  const Executors& executors() const { return executors_; }

 private:
  explicit CommandControl(AgentCredentials credentials) : credentials_(std::move(credentials)) {}

  [[nodiscard]] Result<OpenedHttpResponse, std::string> sealed_post(std::string_view url, json::Value payload) const;

  std::string device_id_;
  std::string commands_url_;
  std::string next_url_;
  AgentCredentials credentials_;
  std::shared_ptr<const AdminMessageVerifier> verifier_;
  std::shared_ptr<agent_lookup::OperationTransport> transport_;
  Clocks clocks_ = system_clocks();
  Executors executors_;
};

// One poll and, for a valid grant, the command and its result delivery.
struct PassReport {
  CommandControl::Polled polled;
  std::optional<CommandResult> result;
  bool delivered = false;
};
PassReport run_command_pass(const CommandControl& control, const std::atomic<bool>& stop);

// The thread body: the device's initial phase, then passes on the adaptive
// cadence until `stop` is seen set; the control goes with it.
void run_command_worker(CommandControl control, const std::atomic<bool>& stop);

}  // namespace ostrel::core::remote_command
