// The console policy: whether a remote operator may send input on the login
// screen and on the secure desktop.
//
// configured_policy is the console policy as the Agent policy gives it
// (revision and the two console flags while a policy is active, the closed
// defaults otherwise); it never fails and serves any thread of any process.
//
// Beside it, the console policy runtime: a refresh of the Admin-signed
// console policy into `console-policy.json` with its status report, and the
// delivery of desktop audit events. It runs in the process that streams the
// desktop, the capture helper, since report_event queues only for a runtime
// of its own process; elsewhere report_event finds no queue and does nothing.
// Input admission never reads the cache: it follows the Agent policy's
// console component, so the status report's effective values are those of
// the Agent policy, whatever the console policy says. The refresh and the
// delivery run one step at a time in a Runtime object, without the
// process-wide slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/named_thread.hpp"
#include "ostrel/platform/result.hpp"
#include "policy/remote_agent_policy_runtime.hpp"

namespace ostrel::core {
class AgentCredentials;
class HeartbeatTransport;
}  // namespace ostrel::core

namespace ostrel::core::remote_console_policy {

struct RemoteConsolePolicy {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 1;  // 1 when no Agent policy is in force
  bool allow_login_input = false;
  bool allow_secure_desktop_input = false;
  friend bool operator==(const RemoteConsolePolicy&, const RemoteConsolePolicy&) = default;

  // All four keys, nothing else; then validate().
  static Result<RemoteConsolePolicy, std::string> read(const json::Value& body);
  // "unsupported console policy version" for a schema other than 1 or a
  // revision outside 1..2^53-1.
  [[nodiscard]] Status<std::string> validate() const;
};

// From one answer of remote_agent_policy::configured_policy.
RemoteConsolePolicy from_configured(
    const Result<remote_agent_policy::ConfiguredPolicy, std::string>& configured);

RemoteConsolePolicy configured_policy();
RemoteConsolePolicy configured_policy(const WallClock& clock);

// ---- The runtime ------------------------------------------------------------------

inline constexpr std::string_view kCacheFileName = "console-policy.json";
inline constexpr std::string_view kConsolePolicyKind = "console_policy";
inline constexpr std::uint64_t kMaxCacheBytes = 16384;
inline constexpr std::uint64_t kMaxIdentifier = 9007199254740991;  // 2^53 - 1
inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr std::chrono::seconds kRefreshInterval{30};
inline constexpr std::chrono::milliseconds kEventWait{100};
inline constexpr std::chrono::milliseconds kRetryDelay{500};
inline constexpr std::uint64_t kEventExpiryMs = 300000;
inline constexpr std::string_view kConsentVariable = "OSTREL_ALLOW_SECURE_DESKTOP_INPUT";

struct VerifiedConsolePolicy {
  RemoteConsolePolicy policy;
  std::uint64_t expires_at_ms = 0;
};

// Signature, lease and body of a stored or fetched record as of `now_ms`.
[[nodiscard]] Result<VerifiedConsolePolicy, std::string> verify(const remote_agent_policy::Record& record,
                                                                std::string_view device_id,
                                                                std::string_view signing_key_id,
                                                                std::string_view signing_public_key,
                                                                std::uint64_t now_ms);

// One desktop audit event.
struct Event {
  std::string event_id;  // version-4 UUID, lowercase
  std::string session_id;
  std::uint64_t generation = 0;
  std::uint64_t operator_connection_id = 0;
  std::string state;
  bool input_available = false;
  std::uint64_t occurred_at_ms = 0;
  json::Value to_json() const;
  friend bool operator==(const Event&, const Event&) = default;
};

// The bounded multi-producer queue between report_event and the runtime:
// offers never wait. Thread-safe.
class EventQueue {
 public:
  enum class Offer { kAccepted, kFull, kClosed };
  explicit EventQueue(std::size_t capacity = kQueueCapacity) : capacity_(capacity) {}
  Offer offer(Event event);
  // The oldest event, waiting up to `timeout` for one.
  std::optional<Event> pop(std::chrono::milliseconds timeout);
  void close();
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> events_;
  bool closed_ = false;
};

using LogSink = std::function<void(std::string_view)>;

// report_event's work against one queue: the identifier rules, the
// repeat check and the event's making. Thread-safe.
class EventReporter {
 public:
  // `log` defaults to log_agent_event; the clock outlives the reporter.
  EventReporter(std::shared_ptr<EventQueue> queue, const WallClock& wall, LogSink log = {});
  void report(std::string_view session_id, std::uint64_t operator_connection_id, std::uint64_t generation,
              std::string_view state, bool input_available);

 private:
  struct Last {
    std::string session_id;
    std::uint64_t operator_connection_id;
    std::uint64_t generation;
    std::string state;
    bool input_available;
    bool operator==(const Last&) const = default;
  };
  std::shared_ptr<EventQueue> queue_;
  const WallClock& wall_;
  LogSink log_;
  std::mutex mutex_;
  std::optional<Last> last_;
};

// Queues an event for the runtime of this process; nothing at all when none
// runs. Never blocks or fails.
void report_event(std::string_view session_id, std::uint64_t operator_connection_id, std::uint64_t generation,
                  std::string_view state, bool input_available);

struct RuntimeSettings {
  std::string api_base;
  std::string device_id;
  std::filesystem::path data_directory;
  std::string signing_key_id;
  std::string signing_public_key;
};

// The status report of an accepted console policy at `applied_at_ms`. The
// effective values and the reason are those that input admission applies:
// the console flags `enforced` (configured_policy) and local consent for the
// secure desktop as given.
json::Value status_report(const RemoteConsolePolicy& accepted, const RemoteConsolePolicy& enforced,
                          bool local_consent, std::uint64_t applied_at_ms);
// OSTREL_ALLOW_SECURE_DESKTOP_INPUT is exactly "1".
bool local_consent_present();

// The runtime's work, one step at a time, on one thread.
class Runtime {
 public:
  enum class Delivery { kDelivered, kExpired, kUnassociated, kRetry };

  // The console flags input admission applies now.
  using EnforcedPolicy = std::function<RemoteConsolePolicy()>;

  // `log` defaults to log_agent_event, `enforced` to configured_policy on
  // the runtime's wall clock. Credentials, transport and clocks outlive the
  // runtime.
  Runtime(RuntimeSettings settings, const AgentCredentials& credentials, HeartbeatTransport& transport,
          Clocks clocks, LogSink log = {}, EnforcedPolicy enforced = {});

  // One refresh: fetch, verify, compare with and replace the cache, report.
  // Logs its failure category.
  Status<remote_agent_policy::FailureCategory> refresh();
  // One delivery attempt of `event` (kRetry: keep it, try again later).
  Delivery deliver(const Event& event);
  // One pass of the loop: a due refresh, then the pending event or a wait
  // of up to 100 ms for one; a failed delivery waits 500 ms. A set `stop`
  // skips what is left of the pass and ends the retry wait at once.
  void step(EventQueue& queue, const std::atomic<bool>& stop);
  // Passes until `stop` is set. A request in flight then still runs to its
  // time-out; every wait ends at once when the flag is set with
  // request_stop and the queue closed.
  void run(EventQueue& queue, const std::atomic<bool>& stop);

  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  RuntimeSettings settings_;
  const AgentCredentials& credentials_;
  HeartbeatTransport& transport_;
  Clocks clocks_;
  LogSink log_;
  EnforcedPolicy enforced_;
  std::string policy_url_;
  std::string status_url_;
  std::string events_url_;
  std::filesystem::path cache_path_;
  std::optional<std::chrono::steady_clock::time_point> next_refresh_;
  std::optional<Event> pending_;
};

// One runtime at a time with the producer end of its queue: starts the
// thread "ostrel-console-policy-audit", stops and joins it, and hands it the
// reported events; a report never waits for a start or a stop. The process
// has one (start_runtime, stop_runtime, report_event); tests make their own.
// Thread-safe; stops its runtime when destroyed.
class RuntimeHost {
 public:
  // `transport` null: the shared HTTP transport. Transport and clocks
  // outlive the host; `log` and `enforced` as for Runtime.
  RuntimeHost(HeartbeatTransport* transport, Clocks clocks, LogSink log = {}, Runtime::EnforcedPolicy enforced = {});
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  [[nodiscard]] Status<std::string> start(RuntimeSettings settings, AgentCredentials credentials);
  bool stop();
  void report(std::string_view session_id, std::uint64_t operator_connection_id, std::uint64_t generation,
              std::string_view state, bool input_available);

 private:
  HeartbeatTransport* const transport_;
  const Clocks clocks_;
  const LogSink log_;
  const Runtime::EnforcedPolicy enforced_;
  // Orders the starts and stops; a stop holds it until its thread is joined.
  std::mutex lifecycle_;
  NamedThread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<EventQueue> queue_;
  // Guards only the producer end.
  std::mutex producer_;
  std::shared_ptr<EventReporter> reporter_;
};

// Fills the process-wide slot and starts "ostrel-console-policy-audit";
// "console management runtime already started" while one runs in this
// process, "could not start console management runtime" when no thread can
// be had (nothing runs then, and events are dropped).
[[nodiscard]] Status<std::string> start_runtime(RuntimeSettings settings, AgentCredentials credentials);
// Stops the runtime of this process and joins its thread; events still
// queued are dropped, and so is every report until the next start. A
// request in flight ends first, within the transport's time-out. True when
// a runtime was started; false (and nothing done) otherwise.
bool stop_runtime();

// Stops the runtime of this process when it goes out of scope, so that the
// thread is joined on every way out of its starter.
class RuntimeStopper {
 public:
  RuntimeStopper() = default;
  RuntimeStopper(const RuntimeStopper&) = delete;
  RuntimeStopper& operator=(const RuntimeStopper&) = delete;
  ~RuntimeStopper() { (void)stop_runtime(); }
};

}  // namespace ostrel::core::remote_console_policy
