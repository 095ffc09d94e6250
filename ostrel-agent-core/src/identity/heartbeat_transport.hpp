// The agent's one way of POSTing JSON to the Control Plane: a process-wide
// pooled HTTPS client and the transport interfaces written against it.
//
// Every call may come from any thread (agent loop, policy threads, update and
// performance workers); the shared client synchronises internally. Replies are
// returned as text with their status; failures as fixed English texts only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/platform/result.hpp"

namespace ostrel::core {

// A reply below status 400, its body read whole.
struct HeartbeatReply {
  std::string body;
  std::uint16_t status = 0;
};

// The publisher's transport. Implementations are called from one thread at a
// time per caller, but may be shared between callers.
class HeartbeatTransport {
 public:
  virtual ~HeartbeatTransport() = default;
  // POSTs the JSON text; the reply body, or an error text.
  virtual Result<std::string, std::string> enroll_json(std::string_view url,
                                                       std::string_view body) = 0;
  // POSTs the JSON text; the reply and its status, or an error text. The token
  // travels inside the sealed body; transports do not send it anywhere.
  virtual Result<HeartbeatReply, std::string> post_json(std::string_view url,
                                                        std::string_view body,
                                                        std::string_view agent_token) = 0;
};

// The performance sample publisher's transport; the third argument is ignored
// by the HTTP implementation.
class PerformanceSampleTransport {
 public:
  virtual ~PerformanceSampleTransport() = default;
  virtual Result<HeartbeatReply, std::string> post_json(std::string_view url,
                                                        std::string_view body,
                                                        std::string_view agent_token) = 0;
};

// Settings of one pooled client. The defaults are the production values.
struct HeartbeatHttpOptions {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
  std::chrono::milliseconds request_timeout{10000};
  std::size_t max_idle_connections = 8;
  std::size_t max_idle_per_host = 2;
  // An extra trust anchor file on top of the system store. When empty,
  // SSL_CERT_FILE from the environment is used, if set, at each new connection.
  std::string extra_ca_file;
  // Longest reply body taken; a longer one fails with `reply_too_large_text`.
  // A body that breaks off after the reply head fails with
  // `invalid_reply_text`.
  std::size_t max_reply_bytes = 32u * 1024u * 1024u;
  std::string reply_too_large_text = "invalid encrypted heartbeat/enrollment response";
  std::string invalid_reply_text = "invalid encrypted heartbeat/enrollment response";
  // Invalid UTF-8 in a reply body becomes U+FFFD instead of failing.
  bool replace_invalid_utf8 = false;
};

// A pooled HTTP(S) client: idle connections are kept per origin and reused;
// redirects are never followed. Thread-safe; lives as long as its owners.
class HeartbeatHttpAgent {
 public:
  explicit HeartbeatHttpAgent(HeartbeatHttpOptions options);
  ~HeartbeatHttpAgent();
  HeartbeatHttpAgent(const HeartbeatHttpAgent&) = delete;
  HeartbeatHttpAgent& operator=(const HeartbeatHttpAgent&) = delete;

  // POSTs `body` with "Content-Type: application/json". Status >= 400 yields
  // "HTTP status N"; other failures one of the fixed transport texts.
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body);
  // The same with all four time-outs `timeout` for this request alone, so
  // that callers with different bounds still share the pooled connections.
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::chrono::milliseconds timeout);

  const HeartbeatHttpOptions& options() const;
  // Connections currently parked in the pool (for tests and diagnostics).
  std::size_t idle_connection_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A client with the production pool limits and all four time-outs `timeout`.
std::shared_ptr<HeartbeatHttpAgent> heartbeat_http_agent(std::chrono::milliseconds timeout);
// The process-wide client (10 s), created on first use and never replaced.
std::shared_ptr<HeartbeatHttpAgent> shared_heartbeat_http_agent();

// The HTTP transport of heartbeat, enrollment, retirement, policy, update and
// performance posts. Uses the shared client unless given one (tests).
class HttpHeartbeatTransport final : public HeartbeatTransport, public PerformanceSampleTransport {
 public:
  HttpHeartbeatTransport();
  explicit HttpHeartbeatTransport(std::shared_ptr<HeartbeatHttpAgent> agent);

  Result<std::string, std::string> enroll_json(std::string_view url,
                                               std::string_view body) override;
  Result<HeartbeatReply, std::string> post_json(std::string_view url, std::string_view body,
                                                std::string_view agent_token) override;
  Result<HeartbeatReply, std::string> request_with_timeout(std::string_view url,
                                                           std::string_view body);

 private:
  std::shared_ptr<HeartbeatHttpAgent> agent_;
};

}  // namespace ostrel::core
